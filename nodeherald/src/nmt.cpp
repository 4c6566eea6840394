/*
 * Runs the NMT slave of one interface as three tasks sharing one Nmt object. run_commands takes
 * frames from the broker's NMT channel, applies commands meant for this node or for all nodes, and
 * records heartbeats of watched nodes. run_monitor periodically stores as lost every watched node
 * that has gone silent. run_republish writes the current state again each time followed_again_
 * changes. The state cell, the heartbeat-consumer cache and the state_writes_ lock are shared, and
 * the end of the command task, signalled through commands_ended_, stops the other two.
 */
#include "nmt.hpp"

#include "frame_counter.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "heartbeat.hpp"
#include "key_kind.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using canopen::NmtCommandSpecifier;

// Every awaited result goes into a local before it is tested: GCC 12 miscompiles a co_await in
// an if condition whose call takes a temporary (the coroutine is resumed twice).

constexpr logging::Target kLog("nodeherald::nmt");

// These are the state bytes that are stored and sent in heartbeats. commanded_state also uses 0x04
// and 0x7F inline.
constexpr std::uint8_t kBootUp = 0x00;
constexpr std::uint8_t kOperational = 0x05;
// Nodes 0 and above 127 are never watched; see is_watched.
constexpr std::uint8_t kHighestNode = 127;

// Renders a request for error lines only; fmt's doubled braces print as literal braces.
std::string debug_text(const odstore::SetSubindexRequest& request) {
  return fmt::format(
      "SetSubindexRequest {{ key: \"{}\", check_access: {}, subindex: {}, value: {} }}",
      request.key, request.check_access, request.subindex, odstore::debug_string(request.value));
}

// Writes a node's status; false when the query failed or the dictionary refused it (both logged
// after `message`, through `lines`: a report that failed is made again).
asio::awaitable<bool> write_node_status(const Connection& connection, std::uint8_t node,
                                        std::uint8_t status, std::string_view message,
                                        logging::RateLimit& lines) {
  // The node number is the subindex of the status object, so node 5's status goes to subindex 5.
  const odstore::SetSubindexRequest request{kNodesStatusKey, false, node, SubindexValue(status)};
  auto reply = co_await RedisQueryTool::query<SetSubindexHash>(connection, request);
  // Success needs both a reply and a true value inside it. A refusal counts as failure here,
  // unlike in write_node_state.
  if (reply && *reply) co_return true;
  if (const auto admitted = kLog.admit(logging::Level::Error, lines))
    kLog.error(std::string(message) + debug_text(request) + ".", admitted);
  co_return false;
}

}  // namespace

// Reset commands have no single target state. on_command runs a boot sequence for them instead.
std::optional<std::uint8_t> commanded_state(NmtCommandSpecifier command) noexcept {
  switch (command) {
    case NmtCommandSpecifier::Start:
      return kOperational;
    case NmtCommandSpecifier::Stop:
      return 0x04;
    case NmtCommandSpecifier::EnterPreOperational:
      return 0x7F;
    case NmtCommandSpecifier::ResetNode:
    case NmtCommandSpecifier::ResetCommunication:
      break;
  }
  return std::nullopt;
}

bool is_watched(std::uint8_t node, const HeartbeatConsumerRecord& record) noexcept {
  // A heartbeat time of zero or below turns watching off for that node.
  return node != 0 && node <= kHighestNode && record.heartbeat_time.count() > 0;
}

std::vector<std::uint8_t> nodes_due(
    const std::map<std::uint8_t, HeartbeatConsumerRecord>& consumers, Clock::time_point now) {
  std::vector<std::uint8_t> due;
  for (const auto& [node, record] : consumers) {
    // A node never heard since start has no last_heartbeat and is never due, and a node already
    // lost is not reported again. With a 1000 ms time and the last heartbeat 1000 ms ago, the node
    // is due, because the comparison includes equality.
    if (!is_watched(node, record) || record.lost || !record.last_heartbeat) continue;
    if (now - *record.last_heartbeat >= record.heartbeat_time) due.push_back(node);
  }
  return due;
}

Nmt::Nmt(Connection connection, std::shared_ptr<std::atomic<std::uint8_t>> node_id,
         std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state, SharedCache cache,
         common::Sender<FrameCountEvent> frame_counts, common::Receiver<canopen::CanFrame> frames,
         common::Sender<TxBatch> tx, common::WatchReceiver followed_again)
    : connection_(std::move(connection)),
      node_id_(std::move(node_id)),
      nmt_state_(std::move(nmt_state)),
      cache_(std::move(cache)),
      frame_counts_(std::move(frame_counts)),
      frames_(std::move(frames)),
      tx_(std::move(tx)),
      followed_again_(std::move(followed_again)) {}

// Each spawned lambda copies the shared_ptr, so the Nmt lives until the last of the three tasks
// ends. The completion handler logs an exception with the task's name, and a normal end logs
// nothing.
void Nmt::start(Nmt nmt, const common::Executor& executor) {
  auto shared = std::make_shared<Nmt>(std::move(nmt));
  const auto report = [](std::string_view task) {
    return [task](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        kLog.error(
            fmt::format("The NMT {} task failed: {}", task, logging::current_exception_text()));
      }
    };
  };
  asio::co_spawn(
      executor, [shared] { return shared->run_monitor(); }, report("monitor"));
  asio::co_spawn(
      executor, [shared] { return shared->run_commands(); }, report("command"));
  asio::co_spawn(
      executor, [shared] { return shared->run_republish(); }, report("republish"));
}

asio::awaitable<void> Nmt::run_commands() {
  // The guard cancels commands_ended_ however this coroutine ends, whether by break, exception or
  // destruction. This stops the monitor and the republish task.
  struct EndMonitor {
    common::CancellationToken& token;
    ~EndMonitor() { token.cancel(); }
  } end_monitor{commands_ended_};

  for (;;) {
    const std::optional<canopen::CanFrame> frame = co_await frames_.receive();
    if (!frame) break;
    auto decoded = canopen::NmtFrame::decode(*frame);
    if (!decoded) {
      if (const auto admitted = kLog.admit(logging::Level::Error, bad_frame_lines_))
        kLog.error("Error when processing received NMT frame. Frame - " + frame->debug_text() + ".",
                   admitted);
      continue;
    }
    bool processed = false;
    if (const canopen::NmtCommand* command = decoded->command()) {
      // Addressed to another node: not ours, not counted.
      if (command->node != 0 && command->node != node_id_->load(std::memory_order_relaxed))
        continue;
      processed = co_await on_command(command->command);
    } else {
      processed = co_await on_heartbeat(decoded->heartbeat()->node);
    }
    // A frame counts as processed only when the stored result of its handling succeeded. A failed
    // write leaves the frame uncounted.
    if (processed) co_await count_frame();
  }
  kLog.error("The NMT channel is closed: NMT commands and heartbeats are no longer served.");
}

asio::awaitable<bool> Nmt::on_command(NmtCommandSpecifier command) {
  // Start, Stop and EnterPreOperational each set one state, and that one write decides the result.
  if (const auto state = commanded_state(command)) {
    const bool written = co_await set_and_write_state(*state);
    co_return written;
  }
  // A reset: the node boots again as at start. It announces itself and ends up operational,
  // so that a master waiting for the boot-up finds it.
  const bool booting_written = co_await set_and_write_state(kBootUp);
  co_await announce();
  const bool operational_written = co_await set_and_write_state(kOperational);
  const bool written = booting_written && operational_written;
  co_return written;
}

asio::awaitable<bool> Nmt::on_heartbeat(std::uint8_t node) {
  // Whether the node had been reported lost; the state byte itself plays no part.
  const bool was_lost = cache_->write([&](CacheStorage& cache) {
    const auto found = cache.heartbeat_consumers.find(node);
    if (found == cache.heartbeat_consumers.end() || !is_watched(node, found->second)) return false;
    HeartbeatConsumerRecord& record = found->second;
    record.last_heartbeat = Clock::now();
    return std::exchange(record.lost, false);
  });
  if (!was_lost) co_return true;
  const bool written = co_await write_node_status(
      connection_, node, kNodeBack,
      "Internal error occured while processing NMT frame: invalid response from database. "
      "Request - ",
      back_report_lines_);
  // The monitor skips lost records, so restoring the flag does not cause a second lost report.
  if (!written) {
    // The dictionary still says lost: the node's next heartbeat reports it back again.
    cache_->write([&](CacheStorage& cache) {
      const auto found = cache.heartbeat_consumers.find(node);
      if (found != cache.heartbeat_consumers.end()) found->second.lost = true;
    });
  }
  co_return written;
}

asio::awaitable<bool> Nmt::write_node_state(std::uint8_t state) {
  const odstore::SetSubindexRequest request{kNodeStateKey, false, 1, SubindexValue(state)};
  auto reply = co_await RedisQueryTool::query<SetSubindexHash>(connection_, request);
  // A refusal by the dictionary is an answer, not a failure.
  if (reply) co_return true;
  if (const auto admitted = kLog.admit(logging::Level::Error, state_write_lines_))
    kLog.error(
        "Internal error occured while processing NMT frame : invalid response from database.",
        admitted);
  co_return false;
}

asio::awaitable<bool> Nmt::set_and_write_state(std::uint8_t state) {
  // The state changes at once; its write waits for one of the republish that may be under way,
  // and lands after it. Only the command task changes the cell, so `state` is still its value.
  co_await set_state(state);
  const auto writing = co_await state_writes_->lock();
  const bool written = co_await write_node_state(state);
  co_return written;
}

asio::awaitable<void> Nmt::set_state(std::uint8_t state) {
  // The heartbeat producer reads this same cell, so its next frame carries the new state.
  const auto guard = co_await nmt_state_->write();
  *guard = state;
}

asio::awaitable<void> Nmt::announce() {
  const std::uint8_t node_id = node_id_->load(std::memory_order_relaxed);
  // The frames carry the node id of this moment, the same one the next heartbeat will use.
  TxBatch batch = announcement_batch(node_id);
  const bool sent = co_await tx_.send(std::move(batch));
  if (sent) co_return;
  if (const auto admitted = kLog.admit(logging::Level::Error, announce_lines_))
    kLog.error("Internal error occured while sending CAN frames - channel closed.", admitted);
}

asio::awaitable<void> Nmt::count_frame() {
  const FrameCountEvent event{frame_count_kind::kNmtProcessed, 1};
  const bool sent = co_await frame_counts_.send(event);
  if (sent) co_return;
  if (const auto admitted = kLog.admit(logging::Level::Error, count_lines_))
    kLog.error("Internal error occured while counting RX frames. channel closed", admitted);
}

asio::awaitable<void> Nmt::run_monitor() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kMonitorPeriod);
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // The end of the command task is seen only after a period has passed, so the monitor may
    // outlive that task by up to kMonitorPeriod.
    if (error || commands_ended_.is_cancelled()) co_return;

    // The due list is built under the read lock. The database writes happen after the lock is
    // released, so heartbeats are not held up by them.
    const std::vector<std::uint8_t> due = cache_->read([](const CacheStorage& cache) {
      return nodes_due(cache.heartbeat_consumers, Clock::now());
    });
    if (due.empty()) continue;
    // A node counts as reported once its report is stored; one that failed is due again on the
    // next pass.
    std::vector<std::uint8_t> reported;
    for (const std::uint8_t node : due) {
      const bool stored = co_await write_node_status(
          connection_, node, kNodeLost,
          "Internal error occured while processing NMT : invalid response from database. "
          "Request - ",
          lost_report_lines_);
      if (stored) reported.push_back(node);
    }
    if (reported.empty()) continue;
    cache_->write([&](CacheStorage& cache) {
      for (const std::uint8_t node : reported) {
        const auto found = cache.heartbeat_consumers.find(node);
        // A node removed from the cache during the writes is passed over by the find.
        if (found != cache.heartbeat_consumers.end()) found->second.lost = true;
      }
    });
  }
}

asio::awaitable<void> Nmt::run_republish() {
  for (bool first = true;; first = false) {
    if (!first) {
      // Waits for whichever comes first: a change on the watch, or the end of the command task
      // (index 1). A closed watch ends the task as well.
      auto event = co_await (followed_again_.changed() || commands_ended_.fired());
      if (event.index() == 1 || std::get<0>(event) == common::WatchOutcome::Closed) co_return;
      // The server may have come back without the reports: the monitor makes them again.
      cache_->write([](CacheStorage& cache) {
        // With every flag cleared, the monitor reports each silent watched node again on its next
        // pass.
        for (auto& [node, record] : cache.heartbeat_consumers) record.lost = false;
      });
    }
    // The first pass writes the state once at start; each later pass writes after a signal.
    if (commands_ended_.is_cancelled()) co_return;
    // The lock is held through both the read and the write, so a command's set_and_write_state
    // lands after this write and never before it with an older value.
    const auto writing = co_await state_writes_->lock();
    std::uint8_t state = 0;
    {
      const auto guard = co_await nmt_state_->read();
      state = *guard;
    }
    // The result is ignored: write_node_state has already logged a failure, and the next signal
    // writes again.
    co_await write_node_state(state);
  }
}

}  // namespace nodeherald
