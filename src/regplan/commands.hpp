// The twelve mapping commands.
#pragma once

#include "redismodule.h"

namespace regplan {

bool register_commands(RedisModuleCtx* ctx) noexcept;

}  // namespace regplan
