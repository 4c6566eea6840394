// libcorelink: links the dictionary to the coprocessor's firmware. Every write of an object of
// the system index map is mirrored to the firmware as a value frame on its serial device, and the
// values the firmware sends are written into their objects.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>
#include <string_view>

#include "commands.hpp"
#include "common/call_reply.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"
#include "controller.hpp"
#include "odstore/client/client.hpp"
#include "odweave/services.hpp"

namespace {

constexpr logging::Target kLog{"corelink"};

// Set once per process, at load.
bool g_start_on_load = false;
bool g_initialised = false;

// The map under CANOPEN_SYSTEM_MAPPINGS, when the key holds one.
odweave::ObjDictPtr system_map(RedisModuleCtx* ctx) {
  auto* services = static_cast<const odweave::MapServices*>(
      RedisModule_GetSharedAPI(ctx, odweave::kMapServicesApi));
  RedisModuleString* name = RedisModule_CreateString(
      ctx, corelink::kSystemMapKey, std::string_view(corelink::kSystemMapKey).size());
  auto* key = static_cast<RedisModuleKey*>(RedisModule_OpenKey(ctx, name, REDISMODULE_READ));
  odweave::ObjDictPtr map;
  if (key && services && RedisModule_KeyType(key) == REDISMODULE_KEYTYPE_MODULE &&
      RedisModule_ModuleTypeGetType(key) == services->map_type) {
    if (auto* cell = static_cast<odweave::MapCell*>(RedisModule_ModuleTypeGetValue(key)))
      map = cell->dict;
  }
  if (key) RedisModule_CloseKey(key);
  RedisModule_FreeString(ctx, name);
  return map;
}

void on_loading(RedisModuleCtx* ctx, RedisModuleEvent, std::uint64_t subevent, void*) noexcept {
  if (subevent != REDISMODULE_SUBEVENT_LOADING_ENDED) return;
  try {
    odstore::client::bind_store_services(ctx);
    odweave::ObjDictPtr map = system_map(ctx);
    if (corelink::Corelink* link = corelink::controller()) {
      // Loaded again (a reload, a replica's full sync): the next start uses the new map.
      if (map) {
        link->rebind(std::move(map));
        kLog.info("The coprocessor link takes the reloaded system map at its next start");
      } else {
        kLog.warn("The system map is gone after loading; the coprocessor link keeps its map");
      }
      return;
    }
    if (!map) return;
    corelink::set_controller(new corelink::Corelink(std::move(map)));
    if (!g_start_on_load) return;
    CallReply reply(RedisModule_Call(ctx, "START_M4", ""));
    if (const auto error = reply.error())
      kLog.error("Failed to start the coprocessor link", logging::field("err", *error));
  } catch (...) {
    kLog.error("Failed to set up the coprocessor link",
               logging::field("err", logging::current_exception_text()));
  }
}

void on_shutdown(RedisModuleCtx*, RedisModuleEvent, std::uint64_t, void*) noexcept {
  corelink::Corelink* link = corelink::controller();
  if (!link) return;
  try {
    if (auto stopped = link->stop(false); !stopped)
      kLog.error("Failed to stop the coprocessor link", logging::field("err", stopped.error()));
  } catch (...) {
    kLog.error("Failed to stop the coprocessor link",
               logging::field("err", logging::current_exception_text()));
  }
}

bool module_init(RedisModuleString** argv, int argc) noexcept {
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return false;
  }
  if (g_initialised) {
    kLog.warn("The module was initialised before; its first arguments stay");
    return true;
  }
  g_initialised = true;
  if (argc == 1) {
    std::size_t len = 0;
    const char* arg = RedisModule_StringPtrLen(argv[0], &len);
    g_start_on_load = std::string_view(arg, len) == "start";
  }
  return true;
}

int on_load(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  if (RedisModule_Init(ctx, "Corelink", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!corelink::register_commands(ctx)) return REDISMODULE_ERR;
  if (RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Loading, on_loading) !=
          REDISMODULE_OK ||
      RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Shutdown, on_shutdown) !=
          REDISMODULE_OK)
    return REDISMODULE_ERR;
  if (!module_init(argv, argc)) return REDISMODULE_ERR;
  // The dictionary store loads first; its services are bound again when loading ends.
  odstore::client::bind_store_services(ctx);
  return REDISMODULE_OK;
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
