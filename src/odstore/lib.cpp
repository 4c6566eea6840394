// libodstore: the Redis module that owns the object dictionary. It creates the "IndexType" data
// type, registers the eighteen dictionary commands and the six forms the CANopen daemon sends, and
// exports the key registry to the other modules of the server.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>

#include "commands/frame.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"
#include "store.hpp"

namespace {

void info_callback(RedisModuleInfoCtx*, int) noexcept {}

int on_load(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  if (RedisModule_Init(ctx, "Odstore", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!odstore::store::create_index_type(ctx)) return REDISMODULE_ERR;
  try {
    if (!odstore::commands::register_index_commands(ctx) ||
        !odstore::commands::register_subindex_commands(ctx) ||
        !odstore::commands::register_value_commands(ctx))
      return REDISMODULE_ERR;
    if (!odstore::commands::register_hash_commands(ctx)) return REDISMODULE_ERR;
  } catch (...) {
    return REDISMODULE_ERR;
  }
  if (RedisModule_RegisterInfoFunc(ctx, info_callback) == REDISMODULE_ERR) return REDISMODULE_ERR;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  if (!odstore::store::init_shared_state(ctx)) return REDISMODULE_ERR;
  return REDISMODULE_OK;
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
