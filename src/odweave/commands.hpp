// The ten commands of the CANopen map module.
#pragma once

#include "redismodule.h"

namespace odweave {

// Registers CANOPEN_CREATE_MAPPING, CANOPEN_REMOVE_MAPPING, CANOPEN_RELOAD_MAPPING, CANOPEN_MAP,
// CANOPEN_UNMAP, CANOPEN_GET, CANOPEN_SET, ODSTORE_LIST, CANOPEN_GET_JSON_MAPPINGS and
// CANOPEN_SET_JSON_MAPPINGS, in that order.
bool register_commands(RedisModuleCtx* ctx) noexcept;

}  // namespace odweave
