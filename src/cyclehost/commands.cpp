/*
 * Implements the PLC host's Redis commands and the autostart at the end of loading, all around one
 * PlcService held in an atomic pointer. Every handler runs inside guarded, which turns an escaping
 * exception into a logged error and the reply "ERR internal error". Handlers that touch the
 * program go through with_service, which publishes the command's context and holds the service
 * mutex for the whole call. The log commands parse their arguments before the service is locked.
 */
#include "commands.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "db_access.hpp"
#include "iec.hpp"
#include "odstore/client/client.hpp"
#include "odstore/codec.hpp"
#include "text.hpp"

namespace cyclehost {

namespace {

constexpr logging::Target kLog{"cyclehost"};
constexpr std::string_view kControlObject = "User Application/Control";

// Set once by set_plc_service. Readers load it with acquire, which pairs with the acq_rel exchange
// that published it.
std::atomic<PlcService*> g_service{nullptr};

int reply_error(RedisModuleCtx* ctx, std::string_view text) {
  const std::string line = one_line(text);
  return RedisModule_ReplyWithError(ctx, line.c_str());
}

int reply_simple(RedisModuleCtx* ctx, std::string_view text) {
  const std::string line = one_line(text);
  return RedisModule_ReplyWithSimpleString(ctx, line.c_str());
}

// Runs a handler body that may throw, so that nothing leaves the module.
template <class F>
int guarded(RedisModuleCtx* ctx, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    kLog.error("A command failed", logging::field("error", logging::current_exception_text()));
    return RedisModule_ReplyWithError(ctx, "ERR internal error");
  }
}

// Runs fn(plc) with the service locked and the command's context published, so that what the
// program writes from inside startPLC or stopPLC replicates through it.
template <class F>
int with_service(RedisModuleCtx* ctx, F&& fn) noexcept {
  return guarded(ctx, [&] {
    // Until set_plc_service succeeds, every program command replies with this error and locks
    // nothing.
    PlcService* service = plc_service();
    if (!service) return reply_error(ctx, "ERR the PLC host is not initialised");
    // The scope is built before the lock, so it is torn down only after the mutex is released.
    odstore::client::ContextScope scope(ctx);
    std::lock_guard guard(service->mutex);
    return fn(service->plc);
  });
}

// The START_USERAPP steps on the locked service: the error to reply, or none for "OK".
std::optional<std::string> start_steps(PlcObject& plc) {
  auto report = plc.get_plc_status();
  if (!report) return std::move(report).error();
  // Paused counts as started, so START_USERAPP on a paused program is refused rather than resuming
  // it.
  if (report->status == PlcStatus::Started || report->status == PlcStatus::Paused)
    return std::string("Userapp is already started");
  if (plc.start_plc() != 0) return std::string("Could not start userapp");
  return std::nullopt;
}

// The STOP_USERAPP steps on the locked service.
std::optional<std::string> stop_steps(PlcObject& plc) {
  auto report = plc.get_plc_status();
  if (!report) return std::move(report).error();
  // Only Stopped counts as stopped, so a paused program is stopped too.
  if (report->status == PlcStatus::Stopped) return std::string("Userapp is already stopped");
  bool success = false;
  auto stopped = plc.stop_plc(success);
  if (!stopped) return std::move(stopped).error();
  if (*stopped != 0) return std::string("Could not stop userapp");
  return std::nullopt;
}

int reply_steps(RedisModuleCtx* ctx, const std::optional<std::string>& error) {
  return error ? reply_error(ctx, *error) : RedisModule_ReplyWithSimpleString(ctx, "OK");
}

int handle_start_userapp(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return with_service(ctx, [&](PlcObject& plc) { return reply_steps(ctx, start_steps(plc)); });
}

int handle_stop_userapp(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return with_service(ctx, [&](PlcObject& plc) { return reply_steps(ctx, stop_steps(plc)); });
}

// One hold of the service for both halves: nothing runs between the stop and the start.
int handle_restart_userapp(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return with_service(ctx, [&](PlcObject& plc) {
    // A failed stop replies its error and starts nothing, and an already stopped program counts as
    // a failed stop. For example, RESTART_USERAPP on a stopped program replies "Userapp is already
    // stopped".
    if (auto error = stop_steps(plc)) return reply_error(ctx, *error);
    return reply_steps(ctx, start_steps(plc));
  });
}

int handle_status_userapp(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return with_service(ctx, [&](PlcObject& plc) {
    auto report = plc.get_plc_status();
    if (!report) return reply_error(ctx, report.error());
    return reply_simple(ctx, status_name(report->status));
  });
}

// An argument as UTF-8 text, or none.
std::optional<std::string_view> text_argument(RedisModuleString* argument) {
  std::size_t len = 0;
  const char* p = RedisModule_StringPtrLen(argument, &len);
  // The view points into the argument's buffer and is valid only while the argument lives.
  const std::string_view text(p, len);
  // Bytes that are not valid UTF-8 yield none, and the caller then replies kNotUtf8.
  if (!odstore::is_valid_utf8(text)) return std::nullopt;
  return text;
}

constexpr std::string_view kNotUtf8 = "Couldn't parse as UTF-8 string";

// The level argument, or the error to reply.
common::Result<std::uint8_t, std::string_view> level_argument(RedisModuleString* argument) {
  const auto text = text_argument(argument);
  if (!text) return common::fail(kNotUtf8);
  // parse_unsigned bounds the number by 255, and the next check narrows the accepted levels to 0
  // through 3. For example, 4 parses but is refused. This keeps the log_counts index within 0..3.
  const auto level = parse_unsigned(*text, 255);
  if (!level) return common::fail(std::string_view("ERR invalid level, must be integer"));
  if (*level > 3) return common::fail(std::string_view("ERR invalid level, must be in 0..4"));
  return static_cast<std::uint8_t>(*level);
}

int get_log_userapp(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 3) return RedisModule_WrongArity(ctx);
  const auto level = level_argument(argv[1]);
  if (!level) return reply_error(ctx, level.error());
  const auto id_text = text_argument(argv[2]);
  if (!id_text) return reply_error(ctx, kNotUtf8);
  // The id is bounded to the 32-bit range, so the cast below keeps it whole.
  const auto id = parse_unsigned(*id_text, 0xFFFFFFFFu);
  if (!id) return reply_error(ctx, "ERR invalid message_id, must be an integer");
  return with_service(ctx, [&](PlcObject& plc) {
    const LogEntry entry = plc.get_log_message(*level, static_cast<std::uint32_t>(*id));
    if (entry.code != 0) return reply_error(ctx, "Error reading log message");
    // Nanoseconds at or above one second carry into the seconds. For example, 0 s with 1500000000
    // ns counts as 1 s and is not taken for an empty entry.
    const std::uint64_t whole_seconds =
        std::uint64_t{entry.seconds} + entry.nanoseconds / 1000000000u;
    // A zero time with empty text means no message is stored for this id.
    if (whole_seconds == 0 && entry.text.empty()) return reply_error(ctx, "No log is present");
    return reply_simple(ctx, rfc3339(entry.seconds, entry.nanoseconds) + " " + entry.text);
  });
}

int handle_get_log_userapp(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return guarded(ctx, [&] { return get_log_userapp(ctx, argv, argc); });
}

int get_log_cnt_userapp(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  const auto level = level_argument(argv[1]);
  if (!level) return reply_error(ctx, level.error());
  return with_service(ctx, [&](PlcObject& plc) {
    auto report = plc.get_plc_status();
    if (!report) return reply_error(ctx, report.error());
    return reply_simple(ctx, std::to_string(report->log_counts[*level]));
  });
}

int handle_get_log_cnt_userapp(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return guarded(ctx, [&] { return get_log_cnt_userapp(ctx, argv, argc); });
}

int handle_reset_log_userapp(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return with_service(ctx, [&](PlcObject& plc) {
    plc.reset_log_count();
    return RedisModule_ReplyWithSimpleString(ctx, "OK");
  });
}

}  // namespace

PlcService* plc_service() noexcept {
  return g_service.load(std::memory_order_acquire);
}

bool set_plc_service(PlcService* service) noexcept {
  PlcService* expected = nullptr;
  // Only the first call, made while the pointer is still null, stores its service.
  return g_service.compare_exchange_strong(expected, service, std::memory_order_acq_rel);
}

void withdraw_plc_service(PlcService* service) noexcept {
  // Clears the pointer only while `service` is still the one stored. The exchange's update of the
  // parameter on failure is discarded.
  g_service.compare_exchange_strong(service, nullptr, std::memory_order_acq_rel);
}

bool register_commands(RedisModuleCtx* ctx) noexcept {
  struct Command {
    const char* name;
    RedisModuleCmdFunc handler;
    int first_key;
  };
  const Command commands[] = {
      {"START_USERAPP", handle_start_userapp, 0},
      {"RESTART_USERAPP", handle_restart_userapp, 0},
      {"STOP_USERAPP", handle_stop_userapp, 0},
      {"STATUS_USERAPP", handle_status_userapp, 0},
      {"GET_LOG_USERAPP", handle_get_log_userapp, 1},
      {"GET_LOG_CNT_USERAPP", handle_get_log_cnt_userapp, 1},
      {"RESET_LOG_USERAPP", handle_reset_log_userapp, 0},
  };
  for (const Command& c : commands) {
    // Each command is declared readonly, and first_key gives its first, last and step key
    // positions: 0 for none, or 1 for the level argument of the log commands. The loop returns
    // false on the first failure without undoing earlier registrations.
    if (RedisModule_CreateCommand(ctx, c.name, c.handler, "readonly", c.first_key, c.first_key,
                                  c.first_key) == REDISMODULE_ERR)
      return false;
  }
  return true;
}

void on_loading(RedisModuleCtx* ctx, RedisModuleEvent, std::uint64_t subevent, void*) noexcept {
  if (subevent != REDISMODULE_SUBEVENT_LOADING_ENDED) return;
  try {
    PlcService* service = plc_service();
    if (!service) return;
    odstore::client::ContextScope scope(ctx);
    // Subindex 1 of the control object is read before the service mutex is taken.
    auto control = get_db_value(kControlObject, 1, access_check_for(kControlObject));
    if (!control) {
      kLog.error("Failed to get control command: " + std::to_string(control.error()));
      return;
    }
    // The control value must be stored as uint8_t. Any other type is logged, and no start happens.
    const std::uint8_t* command = std::get_if<std::uint8_t>(&*control);
    if (!command) {
      kLog.error("Wrong data type for control command");
      return;
    }
    if (*command == 0) return;
    std::lock_guard guard(service->mutex);
    // Loading ends again after DEBUG RELOAD or a full sync: a running program stays as it is.
    const PlcStatus status = service->plc.status();
    if (status == PlcStatus::Started || status == PlcStatus::Paused) return;
    // A failed start is only logged, because this event has no reply.
    if (service->plc.start_plc() != 0) kLog.error("Could not start userapp");
  } catch (...) {
    kLog.error("Starting the program at the end of loading failed",
               logging::field("error", logging::current_exception_text()));
  }
}

}  // namespace cyclehost
