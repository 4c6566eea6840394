// The two entry points every module of ours exports. Loading runs `load` (a noexcept function
// taking the server context and the module arguments); unloading is always refused, since other
// modules and the objects hold pointers into every one of them.
#pragma once

#include "redismodule.h"

#define DEFINE_MODULE_ENTRY_POINTS(load)                                              \
  extern "C" __attribute__((visibility("default"))) int RedisModule_OnLoad(          \
      RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {                      \
    return load(ctx, argv, argc);                                                     \
  }                                                                                   \
  extern "C" __attribute__((visibility("default"))) int RedisModule_OnUnload(        \
      RedisModuleCtx*) {                                                              \
    return REDISMODULE_ERR;                                                           \
  }
