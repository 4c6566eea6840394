// The state writes every worker kind makes into its status records.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "database/records.hpp"
#include "workers/common/async_mutex.hpp"
#include "workers/common/worker.hpp"

namespace regrelay {

// Stores a code in a Uint8 field of one of the worker's status records (flagged even when it is
// the same) and flags the worker's status as changed.
boost::asio::awaitable<void> set_status_code(WorkerFrame& frame, AsyncLocked<StatusRecord>& record,
                                             std::uint8_t subindex, std::uint8_t code);
// The state code, in subindex 1.
inline boost::asio::awaitable<void> set_state(WorkerFrame& frame, AsyncLocked<StatusRecord>& record,
                                              std::uint8_t state) {
  return set_status_code(frame, record, 1, state);
}

}  // namespace regrelay
