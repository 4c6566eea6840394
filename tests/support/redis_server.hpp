// A redis-server child process for integration tests. Each server lives in /tmp/<name> (data,
// append-only file, server.log) and listens on a unix socket, optionally also on a TCP port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/redis_client.hpp"

namespace testsupport {

struct ModuleLoad {
  std::string path{};               // made absolute before the server starts
  std::vector<std::string> args{};  // module arguments, each passed as one word
};

struct RedisServerOptions {
  std::string name = "redis";  // directory /tmp/<name>
  int port = 0;                // TCP port; 0 = no TCP listener
  std::string unix_socket{};   // empty = /tmp/<name>.sock
  std::vector<ModuleLoad> modules{};
  // Extra directives, passed as "--name value" after everything else (so they win). A value with
  // spaces becomes several words ("replicaof", "127.0.0.1 16379"); an empty value passes "".
  std::vector<std::pair<std::string, std::string>> config{};
  bool use_project_config = true;  // start from config/redis.conf of this repository
  std::string executable = "/usr/bin/redis-server";
  std::chrono::milliseconds start_timeout{10000};  // until PING answers PONG (AOF loading included)
  std::chrono::milliseconds stop_timeout{10000};   // per shutdown step before escalating
  // Variables added to (or replacing those of) the test's environment, e.g. PATH with the
  // platform stand-ins first, or LD_PRELOAD of the clock shim.
  std::vector<std::pair<std::string, std::string>> environment{};
  // PLATFORM_ROOT of the server (empty: not set). Modules prefix fixed platform paths with it.
  std::string platform_root{};
  // The server runs without CAP_SYS_TIME, so nothing it loads can change the host clock.
  bool drop_sys_time = true;
};

class RedisServer {
 public:
  using Options = RedisServerOptions;

  explicit RedisServer(Options options);
  ~RedisServer();  // stops the server
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Spawns the server and waits until it answers PING with PONG. The first start of this object
  // begins with an empty directory. Throws std::runtime_error (with the log tail) on failure.
  void start();
  // SHUTDOWN NOSAVE (the append-only file is still flushed), else SIGTERM, else SIGKILL; reaps
  // the process. No-op when not running.
  void stop();
  // stop() + start() keeping the directory, so the append-only file is replayed.
  void restart();
  // Sends `signal` and reaps the process (crash simulation); the directory is kept.
  void kill(int signal = SIGKILL);
  // Stops the server and deletes its directory; the next start() begins empty.
  void wipe();

  // Whether the process still runs (reaps it if it has exited, e.g. after a crash).
  bool alive();
  // How the last process ended ("exited with status 0", "killed by signal 11"), if it has.
  std::optional<std::string> exit_description() const { return exit_description_; }

  // Whether the main thread sleeps inside a command (DEBUG SLEEP, a module's sleep), rather than
  // running or waiting for events: what a test waits for before acting while the lock is held.
  bool main_thread_sleeping() const;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return options_.name; }
  const std::string& dir() const { return dir_; }
  const std::string& socket_path() const { return socket_path_; }
  int port() const { return options_.port; }
  const Options& options() const { return options_; }
  // The options of the next start (modules, directives, environment); the directory is kept.
  Options& next_options() { return options_; }
  // Takes the module whose path contains `name` out of the next starts, and returns the
  // MODULE LOAD command that loads it into a running server; nothing when no module matches.
  std::optional<std::vector<std::string>> leave_out_module(std::string_view name);

  std::string log_path() const { return dir_ + "/server.log"; }
  std::string log_text() const;     // contents of server.log
  std::string output_text() const;  // what the server and its modules wrote to stdout/stderr
  std::string aof_dir() const;      // dir + "/appendonlydir" (or the configured appenddirname)
  // Base file then incr files in manifest order; "" when there is no manifest yet.
  std::string aof_contents() const;

  // A new client on the unix socket.
  RedisClient client() const;

 private:
  std::vector<std::string> build_args() const;
  std::vector<std::string> build_environment() const;
  std::string config_value(const std::string& key, const std::string& fallback) const;
  void spawn();
  void wait_ready();
  bool wait_exit(std::chrono::milliseconds timeout);
  void record_exit(int status);
  std::string log_tail(std::size_t max_bytes = 4000) const;

  Options options_;
  std::string dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
  bool running_ = false;
  bool started_once_ = false;
  std::optional<std::string> exit_description_;
};

}  // namespace testsupport
