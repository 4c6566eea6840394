/*
 * Exposes the link's control commands to the server. register_commands creates them, and every
 * handler goes through run, which replies with an error while no controller is set and turns
 * anything thrown into a logged error reply. The handlers reduce the controller's start and stop
 * results to "OK" or to the failure's text; set_controller must be called before any command does
 * real work.
 */
#include "commands.hpp"

#include <string>

#include "common/log/log.hpp"
#include "controller.hpp"

namespace corelink {

namespace {

constexpr logging::Target kLog{"corelink"};
constexpr const char* kNoController = "Corelink failed to initialize";

Corelink* g_controller = nullptr;

// An empty success becomes the simple string OK; a failure sends its own text as the error reply.
int reply_result(RedisModuleCtx* ctx, const Result<void, std::string>& result) {
  if (result) return RedisModule_ReplyWithSimpleString(ctx, "OK");
  return RedisModule_ReplyWithError(ctx, result.error().c_str());
}

// Runs `body(controller)` when there is one; nothing thrown leaves the command.
template <class Body>
int run(RedisModuleCtx* ctx, Body&& body) noexcept {
  // Without a controller, every command gets the same initialization error and the body never
  // runs.
  if (!g_controller) return RedisModule_ReplyWithError(ctx, kNoController);
  try {
    return body(*g_controller);
  } catch (...) {
    // The caught exception's text is written to the log and also returned to the client as the
    // command's error.
    const std::string text = logging::current_exception_text();
    kLog.error("Command failed", logging::field("err", text));
    return RedisModule_ReplyWithError(ctx, text.c_str());
  }
}

int start_m4(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return run(ctx, [&](Corelink& link) { return reply_result(ctx, link.start()); });
}

int restart_m4(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return run(ctx, [&](Corelink& link) {
    // RESTART_M4 stops the firmware as well, and starts again only when that stop succeeded;
    // otherwise the stop's failure is the reply.
    auto stopped = link.stop(true);
    if (!stopped) return reply_result(ctx, stopped);
    return reply_result(ctx, link.start());
  });
}

int stop_m4(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return run(ctx, [&](Corelink& link) { return reply_result(ctx, link.stop(true)); });
}

int stop_m4_comms(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  // Passing false ends the link's tasks but leaves the firmware as it is.
  return run(ctx, [&](Corelink& link) { return reply_result(ctx, link.stop(false)); });
}

int status_m4(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return run(ctx, [&](Corelink& link) {
    // A failure to read the firmware state becomes the error reply; otherwise the two parts are
    // joined, e.g. "M4 is running. A7 is not communicating with M4".
    auto running = firmware_state();
    if (!running) return RedisModule_ReplyWithError(ctx, running.error().c_str());
    std::string text = *running ? "M4 is running" : "M4 is not running";
    text += ". ";
    text +=
        link.is_communicating() ? "A7 is communicating with M4" : "A7 is not communicating with M4";
    return RedisModule_ReplyWithStringBuffer(ctx, text.data(), text.size());
  });
}

}  // namespace

bool register_commands(RedisModuleCtx* ctx) noexcept {
  const struct {
    const char* name;
    RedisModuleCmdFunc fn;
  } commands[] = {
      {"START_M4", start_m4},           {"RESTART_M4", restart_m4}, {"STOP_M4", stop_m4},
      {"STOP_M4_COMMS", stop_m4_comms}, {"STATUS_M4", status_m4},
  };
  // Registration stops at the first command the server refuses and returns false.
  for (const auto& c : commands)
    if (RedisModule_CreateCommand(ctx, c.name, c.fn, "readonly", 0, 0, 0) == REDISMODULE_ERR)
      return false;
  return true;
}

Corelink* controller() noexcept {
  return g_controller;
}

void set_controller(Corelink* link) noexcept {
  g_controller = link;
}

}  // namespace corelink
