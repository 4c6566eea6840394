// JSON.GET, JSON.SET and JSON.DEL.
#pragma once

#include "redismodule.h"

namespace jsonmodule {

bool register_commands(RedisModuleCtx* ctx) noexcept;

}  // namespace jsonmodule
