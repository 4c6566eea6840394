// The five control commands of the coprocessor link.
#pragma once

#include "redismodule.h"

namespace corelink {

class Corelink;

// Registers START_M4, RESTART_M4, STOP_M4, STOP_M4_COMMS and STATUS_M4 ("readonly", no keys).
bool register_commands(RedisModuleCtx* ctx) noexcept;

// The controller the commands act on; null until the server has finished loading with a map.
Corelink* controller() noexcept;
void set_controller(Corelink* link) noexcept;

}  // namespace corelink
