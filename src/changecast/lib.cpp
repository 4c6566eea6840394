// libchangecast: serves the change-notification socket. Clients name dictionary objects and
// receive every accepted write of them as it happens.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>

#include "changecast/protocol.hpp"
#include "changecast/server.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"

namespace {

int on_load(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  // Fails when a module named Changecast is loaded already; that one keeps serving.
  if (RedisModule_Init(ctx, "Changecast", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  try {
    if (!changecast::start_server(ctx, changecast::kSocketPath)) return REDISMODULE_ERR;
    // Last: a refused load could not take this subscription back.
    return changecast::follow_new_keys(ctx) ? REDISMODULE_OK : REDISMODULE_ERR;
  } catch (...) {
    return REDISMODULE_ERR;
  }
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
