/*
 * Implements the run reset and status collection the client workers share. The master record is
 * touched only while its async lock is held, and the counters come from the block shared with the
 * Modbus client.
 */
#include "workers/client/client_worker_common.hpp"

#include <boost/asio/this_coro.hpp>

namespace regrelay {

namespace asio = boost::asio;

asio::awaitable<void> set_running(ClientWorkerFrame& frame, bool running) {
  // The flag is stored before the coroutine waits on the status lock, so it changes before the
  // reported state does.
  frame.running.store(running);
  co_await set_state(frame, frame.master_status, running ? 1 : 0);
}

asio::awaitable<common::Receiver<ClientMessage>> reset_for_run(ClientWorkerFrame& frame,
                                                               StatusRecord master) {
  {
    auto status = co_await frame.master_status.lock();
    *status = std::move(master);
  }
  // The counters are zeroed before the new queue exists, so every request of the new run is
  // counted from 0.
  frame.client_counters->write([](auto& counters) { counters.fill(0); });
  co_return co_await frame.request_slot->renew(co_await asio::this_coro::executor);
}

asio::awaitable<StatusUpdate> take_master_update(
    ClientWorkerFrame& frame, const std::vector<std::pair<std::uint8_t, std::size_t>>& layout) {
  auto status = co_await frame.master_status.lock();
  // The snapshot is taken while the master lock is held, so two collections cannot interleave
  // their updates.
  const auto counters = frame.client_counters->snapshot();
  for (const auto& [subindex, counter] : layout) status->update(subindex, counters[counter]);
  co_return status->take_changes();
}

}  // namespace regrelay
