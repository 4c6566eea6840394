// libkeyhooks: makes device, network and I/O-module objects live by installing read and write
// callbacks in their subindices. RELOAD_CALLBACKS installs them; the module runs it itself once
// the server has finished loading its data.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <cstdio>

#include "common/call_reply.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"
#include "odstore/client/client.hpp"
#include "registration.hpp"

namespace {

constexpr logging::Target kLog{"keyhooks"};

// Replies OK whether or not installing succeeded: a failure, which arrives as an exception, is
// only logged, so the reply cannot tell the caller about it.
int reload_callbacks_command(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  try {
    keyhooks::reload_callbacks();
  } catch (...) {
    kLog.error("Installing the callbacks failed",
               logging::field("err", logging::current_exception_text()));
  }
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

// Acts only at the end of loading and runs RELOAD_CALLBACKS through RedisModule_Call, so
// installing follows the same path as a client's command; an error reply or a refusal is logged,
// not passed on.
void on_loading_event(RedisModuleCtx* ctx, RedisModuleEvent, std::uint64_t subevent,
                      void*) noexcept {
  if (subevent != REDISMODULE_SUBEVENT_LOADING_ENDED) return;
  try {
    const CallReply reply(RedisModule_Call(ctx, "RELOAD_CALLBACKS", ""));
    if (const auto error = reply.error())
      kLog.error("Failed to reload callbacks", logging::field("err", *error));
    else if (!reply.succeeded())
      kLog.error("Failed to reload callbacks", logging::field("err", "the call was refused"));
  } catch (...) {
    kLog.error("Failed to reload callbacks",
               logging::field("err", logging::current_exception_text()));
  }
}

// The order matters: Init comes first because the other API calls need it, then logging so later
// failures can be logged, then the command that the loading event calls, then the shared registry
// the callbacks use.
int on_load(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  if (RedisModule_Init(ctx, "Keyhooks", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  if (RedisModule_CreateCommand(ctx, "RELOAD_CALLBACKS", reload_callbacks_command, "readonly", 0, 0,
                                0) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  try {
    // Without a registry the module returns REDISMODULE_ERR and does not load.
    auto registry = odstore::client::shared_key_registry(ctx);
    if (!registry) {
      kLog.error("Failed to load module", logging::field("err", registry.error()));
      return REDISMODULE_ERR;
    }
    keyhooks::set_registry(std::move(*registry));
  } catch (...) {
    kLog.error("Failed to load module", logging::field("err", logging::current_exception_text()));
    return REDISMODULE_ERR;
  }
  // Last: a module whose load fails must leave no subscription behind.
  if (RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Loading, on_loading_event) !=
      REDISMODULE_OK)
    return REDISMODULE_ERR;
  return REDISMODULE_OK;
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
