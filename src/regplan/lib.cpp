// libregplan: lets Modbus register and coil numbers stand for subindices of dictionary objects.
// A mapping key holds the maps built from its JSON document; the maps are rebuilt from the
// documents whenever the server finishes loading.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common/call_reply.hpp"
#include "common/log/log.hpp"
#include "common/mapping_key.hpp"
#include "common/module_entry.hpp"
#include "mapping_type.hpp"
#include "odstore/client/client.hpp"
#include "records.hpp"

namespace {

constexpr logging::Target kLog{"regplan::lib"};

// Why a reload of a mapping failed, or nothing when it succeeded.
std::optional<std::string> reload_failure(const CallReply& reply) {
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
    mapping_key::call_per_key(
        ctx, "MODBUS_RELOAD_MAPPING", mapping_key::keys_of_type(ctx, regplan::mapping_type()),
        [](const std::string& name, const CallReply& reply) {
          if (const auto failure = reload_failure(reply))
            kLog.warn("Failed to restore mapping", logging::field("key", std::string_view(name)),
                      logging::field("error", std::string_view(*failure)));
        });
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
