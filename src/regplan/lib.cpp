// libregplan: lets Modbus register and coil numbers stand for subindices of dictionary objects.
// A mapping key holds the maps built from its JSON document; the maps are rebuilt from the
// documents whenever the server finishes loading.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>
#include <string>
#include <vector>

#include "call_reply.hpp"
#include "commands.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"
#include "mapping_type.hpp"
#include "odstore/client/client.hpp"
#include "records.hpp"

namespace {

constexpr logging::Target kLog{"regplan::lib"};

// Keeps the names of the keys holding a mapping.
void collect_mapping_keys(RedisModuleCtx*, RedisModuleString* name, RedisModuleKey* key,
                          void* names) noexcept {
  try {
    if (!key || RedisModule_KeyType(key) != REDISMODULE_KEYTYPE_MODULE ||
        RedisModule_ModuleTypeGetType(key) != regplan::mapping_type())
      return;
    std::size_t len = 0;
    const char* bytes = RedisModule_StringPtrLen(name, &len);
    static_cast<std::vector<std::string>*>(names)->emplace_back(bytes, len);
  } catch (...) {
    // Out of memory while collecting: that key keeps empty maps.
  }
}

// Why a reload of a mapping failed, or nothing when it succeeded.
std::optional<std::string> reload_failure(const regplan::CallReply& reply) {
  if (const auto bytes = reply.string()) {
    odstore::Decoder d(*bytes);
    std::uint32_t result = 0;
    regplan::MappingError error;
    if (!d.tag(result, 2)) return std::string("unreadable reply");
    if (result == 0) return std::nullopt;
    if (!decode(d, error)) return std::string("unreadable reply");
    return regplan::debug_string(error);
  }
  if (const auto text = reply.error()) return std::string(*text);
  return std::string(reply.type() == REDISMODULE_REPLY_UNKNOWN ? "the call was refused"
                                                               : "unexpected reply");
}

// Rebuilds every mapping from its document when the server has finished loading.
void reload_all_mappings(RedisModuleCtx* ctx, RedisModuleEvent, std::uint64_t subevent,
                         void*) noexcept {
  if (subevent != REDISMODULE_SUBEVENT_LOADING_ENDED) return;
  try {
    std::vector<std::string> names;
    RedisModuleScanCursor* cursor = RedisModule_ScanCursorCreate();
    while (RedisModule_Scan(ctx, cursor, collect_mapping_keys, &names)) {
    }
    RedisModule_ScanCursorDestroy(cursor);

    for (const auto& name : names) {
      std::string request;
      odstore::Encoder e(request);
      encode(e, regplan::MappingKeyRequest{name});
      const regplan::CallReply reply(
          RedisModule_Call(ctx, "MODBUS_RELOAD_MAPPING", "b", request.data(), request.size()));
      if (const auto failure = reload_failure(reply))
        kLog.warn("Failed to restore mapping", logging::field("key", std::string_view(name)),
                  logging::field("error", std::string_view(*failure)));
    }
  } catch (...) {
    kLog.error("Restoring the mappings failed",
               logging::field("error", logging::current_exception_text()));
  }
}

int on_load(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  if (RedisModule_Init(ctx, "Regplan", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!regplan::create_mapping_type(ctx)) return REDISMODULE_ERR;
  if (!regplan::register_commands(ctx)) return REDISMODULE_ERR;
  if (RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Loading, reload_all_mappings) !=
      REDISMODULE_OK)
    return REDISMODULE_ERR;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  // Without libodstore there is nothing to map: the load fails without a word.
  auto registry = odstore::client::shared_key_registry(ctx);
  if (!registry) return REDISMODULE_ERR;
  return regplan::set_registry(std::move(*registry)) ? REDISMODULE_OK : REDISMODULE_ERR;
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
