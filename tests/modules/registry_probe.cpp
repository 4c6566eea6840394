// A test-only module that takes libodstore's exported key registry the way the consuming
// modules do, so tests can see what another module sees: whether the registry finds a key, and
// what a handle kept across a removal holds.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "odstore/registry.hpp"

namespace {

odstore::KeyRegistryPtr g_registry;
std::map<std::string, odstore::ObjectHandlePtr> g_kept;

std::string arg(RedisModuleString* s) {
  std::size_t len = 0;
  const char* p = RedisModule_StringPtrLen(s, &len);
  return {p, len};
}

// PROBE.FIND key: "found" or "missing".
int probe_find(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  std::shared_lock lock(g_registry->lock);
  return RedisModule_ReplyWithSimpleString(ctx,
                                           g_registry->find(arg(argv[1])) ? "found" : "missing");
}

// PROBE.KEEP key: keeps a reference to the key's handle.
int probe_keep(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  const std::string key = arg(argv[1]);
  std::shared_lock lock(g_registry->lock);
  auto handle = g_registry->find(key);
  if (!handle) return RedisModule_ReplyWithSimpleString(ctx, "missing");
  g_kept[key] = std::move(handle);
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

// PROBE.KEPT key: the kept object's key, or "UnexpectedFailure" once the handle is empty.
int probe_kept(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  auto it = g_kept.find(arg(argv[1]));
  if (it == g_kept.end()) return RedisModule_ReplyWithError(ctx, "ERR nothing kept");
  std::lock_guard lock(it->second->mutex);
  if (!it->second->object) return RedisModule_ReplyWithSimpleString(ctx, "UnexpectedFailure");
  const std::string_view key = it->second->object->key();
  return RedisModule_ReplyWithStringBuffer(ctx, key.data(), key.size());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int RedisModule_OnLoad(RedisModuleCtx* ctx,
                                                                         RedisModuleString**, int) {
  if (RedisModule_Init(ctx, "RegistryProbe", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  auto* exported = static_cast<odstore::KeyRegistryPtr*>(
      RedisModule_GetSharedAPI(ctx, odstore::kSharedRegistryApi));
  if (!exported) {
    RedisModule_Log(ctx, "warning", "Failed to access CANOPEN_KEYS: Shared API is not registered");
    return REDISMODULE_ERR;
  }
  g_registry = *exported;
  if (RedisModule_CreateCommand(ctx, "PROBE.FIND", probe_find, "readonly", 0, 0, 0) ||
      RedisModule_CreateCommand(ctx, "PROBE.KEEP", probe_keep, "readonly", 0, 0, 0) ||
      RedisModule_CreateCommand(ctx, "PROBE.KEPT", probe_kept, "readonly", 0, 0, 0))
    return REDISMODULE_ERR;
  return REDISMODULE_OK;
}
