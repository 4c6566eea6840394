/*
 * Routes received CAN frames by identifier and writes queued frame batches. find_route
 * binary-searches a sorted constant table of identifier ranges, and destination_of turns the route
 * into a destination, dropping some remote requests. run_receive reads the socket, counts each
 * frame and hands it to the matching bounded channel, the SYNC broadcast or the EMCY handler.
 * run_transmit writes each TX batch and counts frames handed over and frames written. Read errors
 * pause with ReadBackoff, and every channel failure is logged through its own rate limit, so one
 * closed channel cannot flood the log.
 */
#include "message_broker.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "frame_counter.hpp"
#include "io_error_kind.hpp"

namespace nodeherald {

namespace {

constexpr logging::Target log_target("nodeherald::message_broker");

// Every co_await below stands in a statement of its own, never in a condition: GCC 12 builds
// coroutines that crash when an awaited value is tested in an if or a loop condition.

// What a send on a channel without a receiver reports.
constexpr std::string_view kChannelClosed = "channel closed";

// One half-open identifier range [start, end) and its route.
struct RouteRange {
  // The start is included and the end excluded: {0x081, 0x100} covers 0x081 through 0x0FF.
  std::uint32_t start;
  std::uint32_t end;
  CobIdRoute route;
};

// The ranges are sorted by start and disjoint, which the static_assert below checks. Gaps such as
// 0x001 to 0x07F, and 0x700 on its own, have no route.
constexpr std::array<RouteRange, 8> kRouteTable{{
    {0x000, 0x001, CobIdRoute::Nmt},
    {0x080, 0x081, CobIdRoute::Sync},
    {0x081, 0x100, CobIdRoute::Emcy},
    {0x100, 0x101, CobIdRoute::Time},
    {0x180, 0x580, CobIdRoute::Pdo},
    {0x580, 0x700, CobIdRoute::Sdo},
    {0x701, 0x7E4, CobIdRoute::NmtErrorControl},
    {0x7E4, 0x7E6, CobIdRoute::Lss},
}};

// Every range must be non-empty and start no earlier than the previous one ends. An edit to the
// table that breaks either rule stops the build at the static_assert.
constexpr bool ordered_without_overlap() {
  for (std::size_t i = 0; i < kRouteTable.size(); ++i) {
    if (kRouteTable[i].start >= kRouteTable[i].end) return false;
    if (i > 0 && kRouteTable[i - 1].end > kRouteTable[i].start) return false;
  }
  return true;
}
static_assert(ordered_without_overlap(), "the lookup needs sorted, disjoint ranges");

// The system's message followed by the kind phrase from io_error_kind_description, separated by
// one space.
std::string error_text(const std::error_code& error) {
  return error.message() + " " + std::string(io_error_kind_description(error));
}

// `what` carries its own trailing separator, because kChannelClosed is appended directly after it.
// The callers pass "RX frames - " and "TX frames. ".
void log_counting_failure(std::string_view what, logging::RateLimit& limit) {
  if (const auto admitted = log_target.admit(logging::Level::Error, limit))
    log_target.error(std::string("Internal error occured while counting ") + std::string(what) +
                         std::string(kChannelClosed),
                     admitted);
}

}  // namespace

// upper_bound finds the first range that starts above the identifier, and the range before it is
// the candidate. For 0x205, the first start above it is 0x580, so the candidate is {0x180, 0x580};
// 0x205 is below 0x580, giving Pdo. For 0x050, the candidate is {0x000, 0x001}, but 0x050 is not
// below 0x001, so there is no route.
std::optional<CobIdRoute> find_route(std::uint32_t identifier) noexcept {
  // The last range that starts at or before the identifier, if it reaches it.
  const auto after =
      std::upper_bound(kRouteTable.begin(), kRouteTable.end(), identifier,
                       [](std::uint32_t id, const RouteRange& range) { return id < range.start; });
  // The first range starts at 0x000, so every identifier has a candidate. This branch only guards
  // the table's shape.
  if (after == kRouteTable.begin()) return std::nullopt;
  const RouteRange& range = *(after - 1);
  if (identifier >= range.end) return std::nullopt;
  return range.route;
}

FrameDestination destination_of(const canopen::CanFrame& frame) noexcept {
  const auto route = find_route(frame.id().raw());
  if (!route) return FrameDestination::Dropped;
  switch (*route) {
    case CobIdRoute::Nmt:
      return FrameDestination::NmtChannel;
    case CobIdRoute::NmtErrorControl:
      // A remote request on an error-control identifier is dropped. A frame at 0x000 goes to the
      // NMT channel whether it is remote or not.
      return frame.is_rtr() ? FrameDestination::Dropped : FrameDestination::NmtChannel;
    case CobIdRoute::Sync:
      return FrameDestination::SyncChannel;
    case CobIdRoute::Emcy:
      return FrameDestination::EmcyHandler;
    case CobIdRoute::Pdo:
      return frame.is_rtr() ? FrameDestination::Dropped : FrameDestination::PdoChannel;
    case CobIdRoute::Sdo:
      return frame.is_rtr() ? FrameDestination::Dropped : FrameDestination::SdoChannel;
    // Time and LSS identifiers have a route but nothing here serves them. They end as Dropped,
    // just like identifiers without a route.
    case CobIdRoute::Time:
    case CobIdRoute::Lss:
      break;
  }
  return FrameDestination::Dropped;
}

std::chrono::milliseconds ReadBackoff::failed() noexcept {
  // Trace: on the first failure next_ is 0, so failing() is false and the pause is 1 ms. Later
  // failures give 2, 4, ..., 64 ms, then min(128, 100) = 100 ms, and 100 ms from then on.
  next_ = failing() ? std::min(next_ * 2, longest_pause) : first_pause;
  return next_;
}

// The NMT, PDO and SDO senders stay in the broker, and their receivers go back to the caller. The
// SYNC channel is broadcast, and readers join it later through subscribe_sync.
std::pair<MessageBroker, MessageBroker::Receivers> MessageBroker::create(
    const common::Executor& executor, common::Sender<FrameCountEvent> frame_counts) {
  auto [nmt_sender, nmt_receiver] =
      common::make_channel<canopen::CanFrame>(executor, kChannelCapacity);
  auto [pdo_sender, pdo_receiver] =
      common::make_channel<canopen::CanFrame>(executor, kChannelCapacity);
  auto [sdo_sender, sdo_receiver] =
      common::make_channel<canopen::CanFrame>(executor, kChannelCapacity);
  MessageBroker broker;
  broker.nmt_ = std::move(nmt_sender);
  broker.pdo_ = std::move(pdo_sender);
  broker.sdo_ = std::move(sdo_sender);
  broker.sync_ = common::make_broadcast_channel<canopen::CanFrame>(kChannelCapacity);
  broker.frame_counts_ = std::move(frame_counts);
  return {std::move(broker),
          Receivers{std::move(nmt_receiver), std::move(pdo_receiver), std::move(sdo_receiver)}};
}

boost::asio::awaitable<void> MessageBroker::run_receive(
    std::shared_ptr<const MessageBroker> broker, std::shared_ptr<canopen::CanSocket> socket) {
  // The shared_ptr parameter keeps the broker alive across every suspension of the loop. `self` is
  // only a reference into it.
  const MessageBroker& self = *broker;
  ReadBackoff backoff;
  // A line per frame at most once a second, per kind.
  logging::RateLimit count_lines;
  // Each kind has its own limit, so a burst of failures on one channel does not silence the report
  // of another.
  logging::RateLimit sync_lines;
  logging::RateLimit nmt_lines;
  logging::RateLimit pdo_lines;
  logging::RateLimit sdo_lines;
  for (;;) {
    auto received = co_await socket->recv();
    if (!received) {
      const std::error_code error = received.error();
      // A packet that is no frame: the socket itself is fine.
      if (error == canopen::CanFrameError::BadFrame) continue;
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      // An error that comes with cancellation ends the loop instead of being logged and paused on.
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
      // Only the first failure of a run is logged. failed() is called after this check, so
      // failing() still reflects the state before this error.
      if (!backoff.failing()) {
        log_target.error("Error occurred while reading frames from the CAN bus - " +
                         error_text(error) + ". Reading goes on after growing pauses.");
      }
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, backoff.failed());
      co_await pause.async_wait(boost::asio::use_awaitable);
      continue;
    }
    // A good read resets the backoff, so the next error is logged again and pauses for 1 ms.
    backoff.succeeded();
    const canopen::CanFrame frame = *received;

    // A send that finds room completes without a trip through the runtime's queue; only a full
    // channel makes the loop wait.
    const FrameCountEvent received_one{frame_count_kind::kReceived, 1};
    // try_send returns at once. A false result can mean a full channel or a closed one, and the
    // awaited send tells which: it waits for room or returns false.
    bool counted = self.frame_counts_.try_send(received_one);
    if (!counted) counted = co_await self.frame_counts_.send(received_one);
    // A lost count never drops the frame; routing goes on regardless.
    if (!counted) log_counting_failure("RX frames - ", count_lines);
    // The bounded channel the frame waits for, if any.
    const common::Sender<canopen::CanFrame>* channel = nullptr;
    std::string_view channel_name;
    logging::RateLimit* channel_lines = nullptr;
    switch (destination_of(frame)) {
      case FrameDestination::NmtChannel:
        channel = &self.nmt_;
        channel_name = "NMT";
        channel_lines = &nmt_lines;
        break;
      case FrameDestination::PdoChannel:
        channel = &self.pdo_;
        channel_name = "PDO";
        channel_lines = &pdo_lines;
        break;
      case FrameDestination::SdoChannel:
        channel = &self.sdo_;
        channel_name = "SDO";
        channel_lines = &sdo_lines;
        break;
      case FrameDestination::SyncChannel:
        // A nonzero result counts as delivered. Zero is logged as a closed channel and the frame
        // is lost.
        if (self.sync_.send(frame) != 0) break;
        if (const auto admitted = log_target.admit(logging::Level::Error, sync_lines))
          log_target.error("Internal error occured while sending frame to SYNC channel - " +
                               std::string(kChannelClosed) + ".",
                           admitted);
        break;
      case FrameDestination::EmcyHandler:
        // The handler runs inline in this loop, so a slow handler delays every read. Without a
        // handler, EMCY frames vanish without a log line.
        if (self.on_emcy_) self.on_emcy_(frame);
        break;
      case FrameDestination::Dropped:
        break;
    }
    // SYNC, EMCY and dropped frames are finished by this point; only the bounded channels are
    // left.
    if (channel == nullptr) continue;
    bool queued = channel->try_send(frame);
    // A full channel suspends the loop, and with it all reading of the socket, until the consumer
    // takes a frame.
    if (!queued) queued = co_await channel->send(frame);
    if (queued) continue;
    if (const auto admitted = log_target.admit(logging::Level::Error, *channel_lines))
      log_target.error("Internal error occured while sending frames to " +
                           std::string(channel_name) + " channel - " + std::string(kChannelClosed) +
                           ".",
                       admitted);
  }
}

boost::asio::awaitable<void> MessageBroker::run_transmit(
    common::Receiver<TxBatch> batches, std::shared_ptr<canopen::CanSocket> socket,
    common::Sender<FrameCountEvent> frame_counts) {
  // A line per batch at most once a second, per kind.
  logging::RateLimit count_lines;
  logging::RateLimit write_lines;
  for (;;) {
    auto batch = co_await batches.receive();
    // An empty receive means the TX channel is closed, which ends the task.
    if (!batch) co_return;
    const auto taken = static_cast<std::uint32_t>(batch->size());
    // Frames are counted as handed over before the write. The handed-over and written counts
    // therefore differ by the frames lost to failed or short writes.
    const bool counted =
        co_await frame_counts.send(FrameCountEvent{frame_count_kind::kHandedOver, taken});
    if (!counted) log_counting_failure("TX frames. ", count_lines);
    const auto written = co_await socket->send_frames(*batch);
    if (!written) {
      if (const auto admitted = log_target.admit(logging::Level::Error, write_lines))
        log_target.error("Error occurred while writing frames to the CAN bus - " +
                             error_text(written.error()) + ". Frames will be dropped.",
                         admitted);
      // A failed write loses this batch but not the loop, and no written count is sent for it.
      continue;
    }
    // `written` is a byte count. The division counts whole frames only, and a remainder shorter
    // than raw_size is not counted.
    const auto frames = static_cast<std::uint32_t>(*written / canopen::CanFrame::raw_size);
    const bool counted_written =
        co_await frame_counts.send(FrameCountEvent{frame_count_kind::kWritten, frames});
    if (!counted_written) log_counting_failure("TX frames. ", count_lines);
  }
}

}  // namespace nodeherald
