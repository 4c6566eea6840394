// libodweave: ties CANopen object indices to dictionary objects. An index map key holds the map
// built from its JSON document; every map is refilled from its document whenever the server
// finishes loading.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common/call_reply.hpp"
#include "common/log/log.hpp"
#include "common/mapping_key.hpp"
#include "common/module_entry.hpp"
#include "map_type.hpp"
#include "odstore/client/client.hpp"
#include "records.hpp"

namespace {

// Refills every index map from its document when the server has finished loading. A map whose
// document is missing or unusable stays empty, silently: CANOPEN_RELOAD_MAPPING tells why.
void reload_all_mappings(RedisModuleCtx* ctx, RedisModuleEvent, std::uint64_t subevent,
                         void*) noexcept {
  if (subevent != REDISMODULE_SUBEVENT_LOADING_ENDED) return;
  try {
    mapping_key::call_per_key(ctx, "CANOPEN_RELOAD_MAPPING",
                              mapping_key::keys_of_type(ctx, odweave::map_type()),
                              [](const std::string&, const CallReply&) {});
  } catch (...) {
    // Nothing to report with: the maps not reached stay empty.
  }
}

// Adds the module's call stack to a crash report; nothing otherwise.
void info_callback(RedisModuleInfoCtx* ctx, int for_crash_report) noexcept {
  if (!for_crash_report) return;
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string text;
  try {
    for (int i = 0; symbols && i < count; ++i) {
      if (i) text += " | ";
      text += symbols[i];
    }
  } catch (...) {
    // Out of memory in a crash report: what was gathered is given.
  }
  std::free(symbols);
  RedisModule_InfoAddSection(ctx, "trace");
  RedisModule_InfoAddFieldCString(ctx, "backtrace", text.c_str());
}

int on_load(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  if (RedisModule_Init(ctx, "Odweave", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!odweave::create_map_type(ctx)) return REDISMODULE_ERR;
  if (!odweave::register_commands(ctx)) return REDISMODULE_ERR;
  if (RedisModule_RegisterInfoFunc(ctx, info_callback) == REDISMODULE_ERR) return REDISMODULE_ERR;
  if (RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Loading, reload_all_mappings) !=
      REDISMODULE_OK)
    return REDISMODULE_ERR;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  // The dictionary store may load later: its services are bound by the first command.
  odstore::client::bind_store_services(ctx);
  return REDISMODULE_OK;
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
