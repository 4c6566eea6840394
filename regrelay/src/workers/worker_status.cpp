/*
 * Writes one code into a status record under its lock, then flags the worker's status as changed.
 */
#include "workers/worker_status.hpp"

namespace regrelay {

boost::asio::awaitable<void> set_status_code(WorkerFrame& frame, AsyncLocked<StatusRecord>& record,
                                             std::uint8_t subindex, std::uint8_t code) {
  {
    auto status = co_await record.lock();
    status->set(subindex, code);
  }
  frame.status_changed.store(true);
}

}  // namespace regrelay
