/*
 * Counts the CAN traffic of one interface by kind and publishes the totals periodically. run
 * spawns publish detached on the same executor, then adds each received event through count until
 * the channel is closed. publish wakes every publish_period, builds the request from the counters,
 * writes it, and logs a failed query. Both coroutines share the counters through a shared_ptr.
 * debug_text renders a request for the failure message.
 */
#include "frame_counter.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "odstore/types.hpp"

namespace nodeherald {

namespace {

constexpr logging::Target log_target("nodeherald::frame_counter");

std::uint32_t load(const FrameCounters& counters, std::uint8_t kind) noexcept {
  // Relaxed: only each counter's own value matters, and no order with other memory is needed.
  return counters[kind].load(std::memory_order_relaxed);
}

}  // namespace

void FrameCounter::count(FrameCounters& counters, const FrameCountEvent& event) noexcept {
  // An unknown kind is ignored, for example kind 4 with four counters.
  if (event.kind >= counters.size()) return;
  // Unsigned atomic addition wraps at 2^32.
  counters[event.kind].fetch_add(event.count, std::memory_order_relaxed);
}

odstore::SetSubindicesRequest FrameCounter::publication(const FrameCounters& counters) {
  using namespace frame_count_kind;
  // Each counter is read on its own: no common snapshot.
  return odstore::SetSubindicesRequest{
      .key = kCanStatusKey,
      .check_access = false,
      .values = {{2, odstore::SubindexValue(load(counters, kHandedOver))},
                 {4, odstore::SubindexValue(load(counters, kWritten))},
                 {1, odstore::SubindexValue(load(counters, kReceived))},
                 {3, odstore::SubindexValue(load(counters, kNmtProcessed))}},
  };
}

std::string debug_text(const odstore::SetSubindicesRequest& request) {
  std::string text = "SetSubindicesRequest { key: \"";
  text += request.key;
  text += "\", check_access: ";
  text += request.check_access ? "true" : "false";
  text += ", values: [";
  bool first = true;
  for (const auto& [subindex, value] : request.values) {
    if (!first) text += ", ";
    first = false;
    // Each value is shown as "(subindex, debug string of the value)".
    text += "(" + std::to_string(subindex) + ", " + odstore::debug_string(value) + ")";
  }
  text += "] }";
  return text;
}

boost::asio::awaitable<void> FrameCounter::run(common::Receiver<FrameCountEvent> events,
                                               std::shared_ptr<FrameCounters> counters,
                                               Connection connection) {
  // Detached and not awaited, so publish goes on after run returns. Its loop has no exit except an
  // exception.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        publish(counters, std::move(connection)), boost::asio::detached);
  for (;;) {
    // Awaited in a statement of its own: GCC 12 miscompiles a co_await in a loop condition.
    const auto event = co_await events.receive();
    // An empty receive ends the counting; the counters keep their totals.
    if (!event) co_return;
    count(*counters, *event);
  }
}

boost::asio::awaitable<void> FrameCounter::publish(std::shared_ptr<FrameCounters> counters,
                                                   Connection connection) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Set again from now on each pass, so the period counts from the end of the previous write,
    // and a slow write pushes every later one back.
    timer.expires_after(publish_period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const odstore::SetSubindicesRequest request = publication(*counters);
    // The reply's content is not looked at: only a failed query is.
    const auto written = co_await RedisQueryTool::query<SetSubindicesHash>(connection, request);
    if (!written) {
      log_target.error(
          "Internal error occured while updating CAN 1 Status : invalid response from database. "
          "Request - " +
          debug_text(request) + " Error - " + written.error().message + ".");
    }
  }
}

}  // namespace nodeherald
