// libjsonmodule: JSON documents under Redis keys, served by JSON.GET, JSON.SET and JSON.DEL
// with their own native type. The mapping modules keep their maps here, so it loads before them.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>

#include "commands.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"
#include "document_type.hpp"

namespace {

int on_load(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  if (RedisModule_Init(ctx, "jsonstore", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  if (!jsonmodule::create_document_type(ctx)) return REDISMODULE_ERR;
  if (!jsonmodule::register_commands(ctx)) return REDISMODULE_ERR;
  return REDISMODULE_OK;
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
