/*
 * Helpers both server workers call around a run. At its start, reset_for_run installs fresh status
 * records, zeroes both counter blocks and swaps in a new watchdog, and set_running then writes
 * state 1 to both records. While running, take_server_updates copies the counters and watchdog
 * figures into the records and collects their changes. The records and the timer slot are touched
 * only under their async locks.
 */
#include "workers/server/server_worker_common.hpp"

namespace regrelay {

namespace asio = boost::asio;

asio::awaitable<void> set_running(ServerWorkerFrame& frame, bool running) {
  // Stored before either record is written; each set_state also flags the worker's status as
  // changed.
  frame.running.store(running);
  const std::uint8_t state = running ? 1 : 0;
  co_await set_state(frame, frame.slave_status, state);
  co_await set_state(frame, frame.gateway_status, state);
}

asio::awaitable<std::shared_ptr<PollTimer>> reset_for_run(ServerWorkerFrame& frame,
                                                          StatusRecord slave, StatusRecord gateway,
                                                          std::uint16_t poll_timeout_s) {
  {
    auto status = co_await frame.slave_status.lock();
    *status = std::move(slave);
  }
  {
    auto status = co_await frame.gateway_status.lock();
    *status = std::move(gateway);
  }
  // Counters restart at 0, so the status figures count this run only.
  frame.server_counters->write([](auto& counters) { counters.fill(0); });
  frame.gateway_counters->write([](auto& counters) { counters.fill(0); });
  auto timer = PollTimer::create(poll_timeout_s);
  {
    // Held only for the swap; take_server_updates later reads the watchdog through this slot.
    auto slot = co_await frame.poll_timer.lock();
    *slot = timer;
  }
  co_return timer;
}

std::shared_ptr<ModbusGateway> make_gateway(const ServerWorkerFrame& frame, bool wanted,
                                            const std::string& name, GatewayProtocol protocol,
                                            const std::vector<std::string>& routes,
                                            const ClientMap& clients) {
  if (!wanted) return nullptr;
  auto gateway = std::make_shared<ModbusGateway>(name, protocol, frame.gateway_counters);
  gateway->apply_routes(routes, clients);
  return gateway;
}

asio::awaitable<void> take_server_updates(ServerWorkerFrame& frame, const SlaveStatusLayout& layout,
                                          std::vector<StatusUpdate>& updates) {
  {
    auto status = co_await frame.slave_status.lock();
    const auto counters = frame.server_counters->snapshot();
    for (const auto& [subindex, counter] : layout.counters)
      status->update(subindex, counters[counter]);
    // Taken while the slave record's lock is still held: slave status first, then the poll timer.
    auto timer = co_await frame.poll_timer.lock();
    const std::uint32_t expirations = co_await (*timer)->expirations();
    const std::uint32_t elapsed = co_await (*timer)->elapsed_secs();
    const bool expired = co_await (*timer)->is_expired();
    status->update(layout.poll_timeouts, expirations);
    status->update(layout.seconds_since_poll, elapsed);
    status->update(layout.poll_timed_out,
                   std::uint8_t{expired ? std::uint8_t{1} : std::uint8_t{0}});
    updates.push_back(status->take_changes());
  }
  auto status = co_await frame.gateway_status.lock();
  const auto counters = frame.gateway_counters->snapshot();
  // Gateway counters 0 to 3 land in subindices 2 to 5, since subindex 1 holds the state.
  for (std::uint8_t i = 0; i < 4; ++i)
    status->update(static_cast<std::uint8_t>(2 + i), counters[i]);
  updates.push_back(status->take_changes());
}

}  // namespace regrelay
