// The subindices that drive workers: enable switches (object key, subindex) -> the worker they
// start and stop, and triggers (object key, subindex) -> the slot of the worker they wake.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/redis/connection.hpp"
#include "workers/common/trigger_slot.hpp"
#include "workers/common/worker_control.hpp"

namespace regrelay {

using SubindexKey = std::pair<std::string, std::uint8_t>;
using EnableMap = std::map<SubindexKey, WorkerControlPtr>;
using TriggerMap = std::map<SubindexKey, std::shared_ptr<TriggerSlot>>;

}  // namespace regrelay
