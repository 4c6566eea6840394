// What the regrelay benchmarks share: libmodbus's own TCP servers in child processes, the
// dictionary objects regrelay reads (the register map and the settings and status objects of its
// ports), regrelay itself in a working directory of its own, and libmodbus clients.
//
// Every helper ends the program through die() when something it needs fails; die() shows the
// tail of regrelay's output, which stays in that working directory.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <modbus.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "regplan/records.hpp"
#include "support/redis_server.hpp"

extern char** environ;

namespace bench {

// Registers 0-124 of every server hold 1-125.
constexpr int kTableSize = 125;

// Where regrelay writes its output, shown when the bench gives up.
inline std::string regrelay_output;

inline std::string regrelay_output_tail(std::size_t bytes = 4000) {
  if (regrelay_output.empty()) return {};
  std::ifstream in(regrelay_output);
  std::stringstream text;
  text << in.rdbuf();
  std::string tail = text.str();
  if (tail.size() > bytes) tail = "..." + tail.substr(tail.size() - bytes);
  return tail;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  if (!regrelay_output.empty())
    std::fprintf(stderr, "--- regrelay output ---\n%s\n", regrelay_output_tail().c_str());
  std::exit(1);
}

// ---- the libmodbus servers -----------------------------------------------------------------

inline modbus_mapping_t* new_register_table() {
  modbus_mapping_t* table = modbus_mapping_new(0, 0, kTableSize, 0);
  if (!table) die("modbus_mapping_new failed");
  for (int r = 0; r < kTableSize; ++r) table->tab_registers[r] = static_cast<std::uint16_t>(r + 1);
  return table;
}

// One connection at a time: the next is accepted when the current one ends.
[[noreturn]] inline void serve_one_at_a_time(modbus_t* ctx, int listener) {
  modbus_mapping_t* table = new_register_table();
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) continue;
    for (;;) {
      const int length = modbus_receive(ctx, query);
      if (length > 0) {
        modbus_reply(ctx, query, length, table);
      } else if (length < 0) {
        break;
      }
    }
    modbus_close(ctx);
  }
}

// The sockets one select() loop serves: the listener and the clients it accepted. Each turn waits
// until some are readable, accepts new connections and hands each readable client to `serve`,
// which returns false when the client is to be closed.
class SelectLoop {
 public:
  explicit SelectLoop(int listener) : listener_(listener), highest_(listener) {
    FD_ZERO(&all_);
    FD_SET(listener, &all_);
  }

  template <class Serve>
  void turn(Serve&& serve) {
    fd_set readable = all_;
    if (select(highest_ + 1, &readable, nullptr, nullptr, nullptr) < 0) return;
    for (int fd = 0; fd <= highest_; ++fd) {
      if (!FD_ISSET(fd, &readable)) continue;
      if (fd == listener_) {
        accept_client();
      } else if (!serve(fd)) {
        drop(fd);
      }
    }
  }

  void drop(int fd) {
    close(fd);
    FD_CLR(fd, &all_);
  }

 private:
  void accept_client() {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0 || client >= FD_SETSIZE) {
      if (client >= 0) close(client);
      return;
    }
    FD_SET(client, &all_);
    highest_ = std::max(highest_, client);
  }

  int listener_;
  int highest_;
  fd_set all_;
};

// Every connection from one select() loop over the listener and the clients.
[[noreturn]] inline void serve_many(modbus_t* ctx, int listener) {
  modbus_mapping_t* table = new_register_table();
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  SelectLoop loop(listener);
  for (;;) {
    loop.turn([&](int fd) {
      modbus_set_socket(ctx, fd);
      const int length = modbus_receive(ctx, query);
      if (length > 0) modbus_reply(ctx, query, length, table);
      return length >= 0;
    });
  }
}

// A child process serving `port` on the loopback, on `cores` when given. The listener is opened
// before the fork, so clients can connect as soon as this returns.
inline pid_t start_baseline(int port, void (*serve)(modbus_t*, int),
                            std::optional<cpu_set_t> cores = std::nullopt) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx) die("modbus_new_tcp failed");
  const int listener = modbus_tcp_listen(ctx, 64);
  if (listener < 0)
    die("cannot listen on port " + std::to_string(port) + ": " + modbus_strerror(errno));
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (cores && sched_setaffinity(0, sizeof *cores, &*cores) != 0) _exit(1);
    serve(ctx, listener);
  }
  close(listener);
  modbus_free(ctx);
  return child;
}

inline void end_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- the dictionary --------------------------------------------------------------------------

// A redis-server with every module regrelay talks to, its main thread on the core set aside for
// it (call keep_off_server_core() first).
inline std::unique_ptr<testsupport::RedisServer> start_redis(std::string name) {
  testsupport::RedisServer::Options options;
  options.name = std::move(name);
  options.modules = {{ODSTORE_MODULE_PATH, {}},
                     {CHANGECAST_MODULE_PATH, {}},
                     {JSONMODULE_PATH, {}},
                     {ODWEAVE_MODULE_PATH, {}},
                     {REGPLAN_MODULE_PATH, {}}};
  auto server = std::make_unique<testsupport::RedisServer>(options);
  server->start();
  give_core_to(server->pid());
  describe_placement();
  return server;
}

// A command whose reply starts with the success byte.
inline void must_succeed(redisContext* c, std::initializer_list<std::string_view> args) {
  redisReply* r = command(c, args);
  const bool ok = r && succeeded(r);
  freeReplyObject(r);
  if (!ok) die(std::string("setup command refused: ") + std::string(*args.begin()));
}

// The register map: registers 1-125 (protocol addresses 0-124) on 125 retained UNSIGNED16
// values holding 1-125.
inline void create_register_map(redisContext* c) {
  std::vector<odstore::SubindexDef> words;
  for (int s = 1; s <= kTableSize; ++s)
    words.push_back(def(static_cast<std::uint8_t>(s), static_cast<std::uint16_t>(s),
                        odstore::Access::ReadWrite, 1));
  create_record(c, "Bench/Words", words);
  const std::string mapping = "REGPLAN";
  must_succeed(
      c, {"MODBUS_CREATE_MAPPING", odstore::encode_to_string(regplan::MappingKeyRequest{mapping})});
  must_succeed(c, {"MODBUS_SET_JSON_MAPPINGS",
                   odstore::encode_to_string(regplan::MappingJsonRequest{
                       mapping, R"({"1":{"key":"Bench/Words","start":1,"count":125}})"})});
  must_succeed(
      c, {"MODBUS_RELOAD_MAPPING", odstore::encode_to_string(regplan::MappingKeyRequest{mapping})});
}

struct ServerPort {
  std::string name;
  bool enabled = true;
  bool gateway = false;
  std::uint8_t unit = 1;
  std::uint16_t port = 502;
  std::vector<std::string> routes{std::string()};  // one per subindex of Gateway Settings
};

// What the TCP server of an Ethernet port reads and reports into: its settings (a poll timeout
// of 60 s, no gaps), its gateway routes, and its slave and gateway status.
inline void create_server_port(redisContext* c, const ServerPort& p) {
  using odstore::Access;
  const std::string base = "Modbus/TCP/" + p.name;
  create_record(
      c, base + "/Slave Settings",
      {def(1, p.enabled, Access::ReadWrite, 1), def(2, p.gateway, Access::ReadWrite, 1),
       def(3, p.unit, Access::ReadWrite, 1), def(4, p.port, Access::ReadWrite, 1),
       def(5, std::uint16_t{60}, Access::ReadWrite, 1), def(6, false, Access::ReadWrite, 1)});
  std::vector<odstore::SubindexDef> routes;
  for (std::size_t i = 0; i < p.routes.size(); ++i)
    routes.push_back(def(static_cast<std::uint8_t>(i + 1), p.routes[i], Access::ReadWrite, 1));
  create_record(c, base + "/Gateway Settings", routes);
  std::vector<odstore::SubindexDef> slave_status{def(1, std::uint8_t{0}, Access::ReadOnly, 0)};
  for (std::uint8_t s = 2; s <= 6; ++s)
    slave_status.push_back(def(s, std::uint32_t{0}, Access::ReadOnly, 0));
  slave_status.push_back(def(7, std::uint8_t{0}, Access::ReadOnly, 0));
  create_record(c, base + "/Slave Status", slave_status);
  std::vector<odstore::SubindexDef> gateway_status{def(1, std::uint8_t{0}, Access::ReadOnly, 0)};
  for (std::uint8_t s = 2; s <= 5; ++s)
    gateway_status.push_back(def(s, std::uint32_t{0}, Access::ReadOnly, 0));
  create_record(c, base + "/Gateway Status", gateway_status);
}

// What the TCP client of an Ethernet port reads and reports into.
inline void create_client_port(redisContext* c, const std::string& name, bool enabled,
                               std::uint16_t response_timeout_ms) {
  using odstore::Access;
  const std::string base = "Modbus/TCP/" + name;
  create_record(
      c, base + "/Master Settings",
      {def(1, enabled, Access::ReadWrite, 1), def(2, response_timeout_ms, Access::ReadWrite, 1)});
  std::vector<odstore::SubindexDef> status{def(1, std::uint8_t{0}, Access::ReadOnly, 0)};
  for (std::uint8_t s = 2; s <= 5; ++s)
    status.push_back(def(s, std::uint32_t{0}, Access::ReadOnly, 0));
  create_record(c, base + "/Master Status", status);
}

// ---- regrelay --------------------------------------------------------------------------------

struct RegrelayConfig {
  std::string redis_socket;
  std::vector<std::string> ethernet_ports;  // each on every interface
  int client_request_count = 0;
  std::string log_level = "error";
  std::optional<cpu_set_t> cores = std::nullopt;  // where it runs; by default where the bench does
};

// regrelay in a working directory of its own that holds its configuration and its output.
inline pid_t start_regrelay(const RegrelayConfig& config) {
  namespace fs = std::filesystem;
  std::string pattern = "/tmp/regrelay-bench.XXXXXX";
  if (!mkdtemp(pattern.data())) die("mkdtemp failed");
  const fs::path dir = pattern;
  {
    std::ofstream toml(dir / "modbus_config.toml");
    toml << "[general]\nredis_socket = \"" << config.redis_socket
         << "\"\nclient_request_count = " << config.client_request_count << "\nlog_level = \""
         << config.log_level << "\"\n";
    for (const auto& name : config.ethernet_ports)
      toml << "\n[[ethernet_ports]]\nname = \"" << name << "\"\ninterface = \"*\"\n";
  }
  regrelay_output = dir / "output.log";

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env_text{"NO_COLOR=1"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NO_COLOR=", 9) != 0) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = REGRELAY_PATH;
  char* argv[] = {exe.data(), nullptr};
  const std::string cwd = dir;
  const int out = open(regrelay_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("cannot open " + regrelay_output);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (config.cores && sched_setaffinity(0, sizeof *config.cores, &*config.cores) != 0) _exit(127);
    if (dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(cwd.c_str()) < 0) _exit(127);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out);
  return child;
}

inline void check_still_running(pid_t pid, const char* when) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) die(std::string("regrelay ended ") + when);
}

// ---- the clients -----------------------------------------------------------------------------

inline modbus_t* connect_client(int port, int unit) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx) die("modbus_new_tcp failed");
  modbus_set_slave(ctx, unit);
  modbus_set_response_timeout(ctx, 5, 0);
  if (modbus_connect(ctx) < 0) {
    const std::string reason = modbus_strerror(errno);
    modbus_free(ctx);
    die("cannot connect to port " + std::to_string(port) + ": " + reason);
  }
  return ctx;
}

inline void disconnect(modbus_t* ctx) {
  modbus_close(ctx);
  modbus_free(ctx);
}

// Polls until the server on `port` answers a read of the whole range for `unit`, or `pid` ends.
inline void wait_until_serving(int port, int unit, pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::uint16_t> regs(kTableSize);
  for (;;) {
    check_still_running(pid, "during start-up");
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    modbus_set_response_timeout(ctx, 1, 0);
    const bool answered = modbus_connect(ctx) == 0 &&
                          modbus_read_registers(ctx, 0, kTableSize, regs.data()) == kTableSize;
    modbus_close(ctx);
    modbus_free(ctx);
    if (answered) return;
    if (std::chrono::steady_clock::now() > give_up)
      die("regrelay does not serve port " + std::to_string(port) + " after 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline double percentile(const std::vector<double>& sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace bench
