// libcyclehost: hosts the PLC program. It loads the program from its work directory, starts,
// stops and queries it through seven commands, gives it the database functions, and listens for
// the PLC IDE on a TCP port.
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "common/log/log.hpp"
#include "common/module_entry.hpp"
#include "common/utf8/utf8.hpp"
#include "db_access.hpp"
#include "listener.hpp"
#include "odstore/client/client.hpp"
#include "text.hpp"

namespace {

constexpr logging::Target kLog{"cyclehost"};

std::optional<std::string> text_argument(RedisModuleString** argv, int argc, int i) {
  if (i >= argc) return std::nullopt;
  std::size_t len = 0;
  const char* p = RedisModule_StringPtrLen(argv[i], &len);
  return common::utf8_lossy(std::string_view(p, len));
}

// The server opens modules with RTLD_LOCAL, where a program could not find the database functions
// by name: this module opens itself again, with its symbols global.
bool make_symbols_global() noexcept {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&make_symbols_global), &info) == 0 || !info.dli_fname) {
    kLog.error("Could not find the module's own file");
    return false;
  }
  // glibc refuses a mode without RTLD_NOW or RTLD_LAZY.
  if (!::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
    const char* error = ::dlerror();
    kLog.error("Could not export the database functions",
               logging::field("error", std::string_view(error ? error : "")));
    return false;
  }
  return true;
}

int init_plc_host(RedisModuleCtx* ctx, RedisModuleString** argv, int argc,
                  std::uint16_t* port_out) {
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  auto registry = odstore::client::shared_key_registry(ctx);
  if (!registry) {
    kLog.error("Could not start the PLC host", logging::field("err", registry.error()));
    return REDISMODULE_ERR;
  }
  cyclehost::set_registry(std::move(*registry));

  const std::string workdir =
      text_argument(argv, argc, 0).value_or(std::string(cyclehost::kDefaultWorkdir));
  const auto port_text = text_argument(argv, argc, 1);
  const std::uint16_t port = cyclehost::erpc_port_from(
      port_text ? std::optional<std::string_view>(*port_text) : std::nullopt);

  if (!workdir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(workdir, error);
    if (error) return REDISMODULE_ERR;
  }
  if (!make_symbols_global()) return REDISMODULE_ERR;

  // Never destroyed: the program's threads and the IDE thread may run until the process ends.
  auto* service = new cyclehost::PlcService(workdir);
  if (!cyclehost::set_plc_service(service)) {
    kLog.error("Failed to set PLC_SERVICE");
    delete service;
    return REDISMODULE_ERR;
  }
  // Uploads and writes that a crash interrupted are of no use any more.
  service->plc.remove_stale_files();
  *port_out = port;
  return REDISMODULE_OK;
}

// The IDE's port, bound last: every step before it can still refuse the module without leaving a
// listener behind.
int open_ide_port(RedisModuleCtx* ctx, std::uint16_t port) {
  auto listener = cyclehost::bind_listener(port);
  if (!listener) {
    kLog.error("Failed to create transport: " + listener.error());
    return REDISMODULE_ERR;
  }
  // Last of the registrations, once everything above stands: a refused load leaves no handler
  // behind.
  if (RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Loading, cyclehost::on_loading) !=
      REDISMODULE_OK) {
    ::close(*listener);
    return REDISMODULE_ERR;
  }
  if (!cyclehost::start_ide_thread(*listener, *cyclehost::plc_service())) {
    ::close(*listener);
    return REDISMODULE_ERR;
  }
  return REDISMODULE_OK;
}

int on_load(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  try {
    if (RedisModule_Init(ctx, "Cyclehost", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
      return REDISMODULE_ERR;
    if (!cyclehost::register_commands(ctx)) return REDISMODULE_ERR;
    std::uint16_t port = 0;
    if (init_plc_host(ctx, argv, argc, &port) != REDISMODULE_OK) return REDISMODULE_ERR;
    return open_ide_port(ctx, port);
  } catch (...) {
    kLog.error("Loading the PLC host failed",
               logging::field("error", logging::current_exception_text()));
    return REDISMODULE_ERR;
  }
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
