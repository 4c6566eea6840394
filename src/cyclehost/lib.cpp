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
// by name: this module opens itself again, with its symbols global. The handle keeps the module
// in memory; closing it lets a refused load unload the module as usual.
void* make_symbols_global() noexcept {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&make_symbols_global), &info) == 0 || !info.dli_fname) {
    kLog.error("Could not find the module's own file");
    return nullptr;
  }
  // glibc refuses a mode without RTLD_NOW or RTLD_LAZY.
  void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  if (!handle) {
    const char* error = ::dlerror();
    kLog.error("Could not export the database functions",
               logging::field("error", std::string_view(error ? error : "")));
  }
  return handle;
}

// What a load has set up so far. Unless it is kept, it is taken down again, so that a refused load
// leaves nothing behind (no stored service, no thread, no bound port) and the next load starts
// afresh.
class LoadSteps {
 public:
  LoadSteps() = default;
  LoadSteps(const LoadSteps&) = delete;
  LoadSteps& operator=(const LoadSteps&) = delete;
  ~LoadSteps() {
    if (kept_) return;
    if (ide_) {
      ide_->stop();
      delete ide_;  // closes the listener
    } else if (listener_ >= 0) {
      ::close(listener_);
    }
    if (stored_) cyclehost::withdraw_plc_service(service_);
    if (registry_set_) cyclehost::clear_registry();
    delete service_;
    if (self_) ::dlclose(self_);
  }
  void keep() noexcept { kept_ = true; }

  int listener_ = -1;
  cyclehost::PlcService* service_ = nullptr;
  bool stored_ = false;
  bool registry_set_ = false;
  cyclehost::IdeServer* ide_ = nullptr;
  void* self_ = nullptr;

 private:
  bool kept_ = false;
};

// The host's initialisation. The port is bound before the service is stored, and the loading
// handler is subscribed last, once nothing can fail any more: the server cannot take back a
// refused module's subscriptions.
int init_plc_host(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return REDISMODULE_ERR;
  }
  auto registry = odstore::client::shared_key_registry(ctx);
  if (!registry) {
    kLog.error("Could not start the PLC host", logging::field("err", registry.error()));
    return REDISMODULE_ERR;
  }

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

  LoadSteps steps;
  auto listener = cyclehost::bind_listener(port);
  if (!listener) {
    kLog.error("Failed to create transport: " + listener.error());
    return REDISMODULE_ERR;
  }
  steps.listener_ = *listener;

  // Never destroyed once stored: the program's threads and the IDE thread may run until the
  // process ends.
  steps.service_ = new cyclehost::PlcService(workdir);
  steps.self_ = make_symbols_global();
  if (!steps.self_) return REDISMODULE_ERR;
  if (!cyclehost::set_plc_service(steps.service_)) {
    kLog.error("Failed to set PLC_SERVICE");
    return REDISMODULE_ERR;
  }
  steps.stored_ = true;
  cyclehost::set_registry(std::move(*registry));
  steps.registry_set_ = true;
  // Uploads and writes that a crash interrupted are of no use any more.
  steps.service_->plc.remove_stale_files();

  steps.ide_ = new cyclehost::IdeServer(*listener, *steps.service_);
  if (!steps.ide_->start()) return REDISMODULE_ERR;
  if (RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Loading, cyclehost::on_loading) !=
      REDISMODULE_OK)
    return REDISMODULE_ERR;
  steps.keep();
  return REDISMODULE_OK;
}

int on_load(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  try {
    if (RedisModule_Init(ctx, "Cyclehost", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
      return REDISMODULE_ERR;
    if (!cyclehost::register_commands(ctx)) return REDISMODULE_ERR;
    return init_plc_host(ctx, argv, argc);
  } catch (...) {
    kLog.error("Loading the PLC host failed",
               logging::field("error", logging::current_exception_text()));
    return REDISMODULE_ERR;
  }
}

}  // namespace

DEFINE_MODULE_ENTRY_POINTS(on_load)
