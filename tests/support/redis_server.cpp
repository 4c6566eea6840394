/*
 * Runs a redis-server child process for tests. start() empties the directory on the first start
 * only, spawn() forks and execs the server with arguments and an environment built from the
 * options, and wait_ready() polls PING over the unix socket until PONG. alive() polls the child
 * with a non-blocking waitpid, and record_exit() turns the wait status into exit_description_,
 * which keeps running_ and the reported ending in step. stop() and kill() escalate to SIGKILL and
 * a blocking reap. Logs, captured stdout and the append-only file are read back from the directory
 * for assertions and failure messages.
 */
#include "support/redis_server.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

// Declared here so build_environment() can copy the test's own environment.
extern char** environ;

#ifndef PROJECT_SOURCE_DIR_PATH
#error "PROJECT_SOURCE_DIR_PATH must name the repository root"
#endif

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Returns "" when the file cannot be opened, so a missing log or manifest reads as empty instead
// of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_words(const std::string& value) {
  std::vector<std::string> words;
  std::istringstream in(value);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) words.emplace_back();  // "save ''" and the like
  return words;
}

// Strips one pair of surrounding double quotes, as manifest file names may be quoted; anything
// shorter than two characters is returned unchanged.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Directory and default socket come from the name: "redis" gives /tmp/redis and /tmp/redis.sock.
// An empty name is rejected, as dir_ would otherwise be plain "/tmp/".
RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  if (options_.name.empty()) throw std::invalid_argument("RedisServer: empty name");
  dir_ = "/tmp/" + options_.name;
  socket_path_ = options_.unix_socket.empty() ? dir_ + ".sock" : options_.unix_socket;
}

// A destructor must not throw, so any exception from stop() is swallowed here.
RedisServer::~RedisServer() {
  try {
    stop();
  } catch (...) {
  }
}

// Case-insensitive, and the last matching directive wins, which matches the order build_args()
// passes them in, where later directives override earlier ones.
std::string RedisServer::config_value(const std::string& key, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& [k, v] : options_.config) {
    if (::strcasecmp(k.c_str(), key.c_str()) == 0) value = v;
  }
  return value;
}

// First module whose path contains `name` as a substring. The path is made absolute because the
// server's working directory is dir_, where a relative path would resolve differently. Erasing it
// from options_ keeps later start() calls from loading it.
std::optional<std::vector<std::string>> RedisServer::leave_out_module(std::string_view name) {
  auto& modules = options_.modules;
  const auto found = std::find_if(modules.begin(), modules.end(), [&](const ModuleLoad& m) {
    return m.path.find(name) != std::string::npos;
  });
  if (found == modules.end()) return std::nullopt;
  std::vector<std::string> load{"MODULE", "LOAD", std::filesystem::absolute(found->path)};
  load.insert(load.end(), found->args.begin(), found->args.end());
  modules.erase(found);
  return load;
}

// Keeps every inherited variable whose name is not overridden, then appends the overrides; an
// entry without '=' uses the whole entry as its key. A name given twice in the overrides is
// appended twice.
std::vector<std::string> RedisServer::build_environment() const {
  std::vector<std::pair<std::string, std::string>> extra = options_.environment;
  if (!options_.platform_root.empty()) extra.emplace_back("PLATFORM_ROOT", options_.platform_root);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [name, value] : extra) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Order: executable, optional project config file, fixed directives, module loads, then user
// directives last so they override the rest. Port 0 passes "--port 0", which leaves TCP off.
std::vector<std::string> RedisServer::build_args() const {
  std::vector<std::string> args{options_.executable};
  if (options_.use_project_config) args.emplace_back(PROJECT_SOURCE_DIR_PATH "/config/redis.conf");
  auto add = [&](std::string name, std::vector<std::string> values) {
    args.push_back("--" + std::move(name));
    for (auto& v : values) args.push_back(std::move(v));
  };
  add("daemonize", {"no"});
  add("enable-module-command", {"yes"});
  add("dir", {dir_});
  add("logfile", {log_path()});
  add("port", {std::to_string(options_.port)});
  add("unixsocket", {socket_path_});
  for (const auto& m : options_.modules) {
    std::vector<std::string> values{fs::absolute(m.path).string()};
    values.insert(values.end(), m.args.begin(), m.args.end());
    add("loadmodule", std::move(values));
  }
  for (const auto& [name, value] : options_.config) add(name, split_words(value));
  return args;
}

// Only a still-live process blocks a start, so a crashed server can be started again. The
// directory is removed only on the first start, so restart() keeps the append-only file for
// replay.
void RedisServer::start() {
  if (running_ && alive())
    throw std::runtime_error("redis-server '" + options_.name + "' is already running");
  std::error_code ec;
  if (!started_once_) fs::remove_all(dir_, ec);
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_ + ": " + ec.message());
  started_once_ = true;
  spawn();
  wait_ready();
}

void RedisServer::spawn() {
  // Everything the child needs is prepared before fork(): after it only async-signal-safe calls.
  std::vector<std::string> args = build_args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = dir_ + "/stdout.log";
  // Append mode lets output of successive starts accumulate. O_CLOEXEC keeps the parent's
  // descriptor out of the exec, while dup2 onto 1 and 2 clears the flag on the copies.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + out_path + ": " + std::strerror(errno));
  // A failed open is tolerated: the child then keeps the inherited stdin.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* workdir = dir_.c_str();
  const char* exe = options_.executable.c_str();
  // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = ::getpid();
  std::vector<std::string> env = build_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool drop_sys_time = options_.drop_sys_time;

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(out);
    if (devnull >= 0) ::close(devnull);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(err));
  }
  if (child == 0) {
    // The server must not outlive a crashed test binary.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent already exited, so no death signal would ever arrive.
    if (::getppid() != parent) ::_exit(127);
    // The blocked mask and ignored dispositions of the test process survive exec, so both are
    // reset to defaults for the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Client sockets of the test must not be shared with the server.
    if (::close_range(3, ~0U, 0) != 0) {
      // Fallback when close_range fails: closes descriptors 3 to 4095 one by one.
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    }
    // Exit status 126 lets wait_ready() report a failed chdir distinctly from a failed exec (127).
    if (::chdir(workdir) != 0) ::_exit(126);
    // Without CAP_SETPCAP (not root) the bounding set cannot shrink, and the capability is
    // not held anyway.
    if (drop_sys_time) ::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    ::execve(exe, argv.data(), envp.data());
    // A static message and write() only, since nothing else is safe between fork and exec; the
    // length excludes the terminating NUL.
    static constexpr char kMsg[] = "exec of redis-server failed\n";
    [[maybe_unused]] auto n = ::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(127);
  }
  ::close(out);
  if (devnull >= 0) ::close(devnull);
  // Cleared so an earlier run's ending is not reported for this one.
  pid_ = child;
  running_ = true;
  exit_description_.reset();
}

// Each attempt connects once (zero connect timeout) and bounds PING to 1 s, retrying every 20 ms
// until start_timeout. alive() is checked first so a crash is reported with its exit description.
// The log tail is captured before SIGKILL and included in the error.
void RedisServer::wait_ready() {
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  std::string last = "no answer yet";
  for (;;) {
    if (!alive()) {
      throw std::runtime_error("redis-server '" + options_.name + "' " +
                               exit_description_.value_or("exited") +
                               " during startup\n--- log tail ---\n" + log_tail());
    }
    try {
      RedisClient c(socket_path_, std::chrono::milliseconds(0));
      c.set_command_timeout(std::chrono::milliseconds(1000));
      Reply r = c.command({"PING"});
      if (r.is_status() && r.str == "PONG") return;
      // Non-PONG replies, such as LOADING, are kept for the timeout message and retried.
      last = r.to_string();  // -LOADING while the append-only file is replayed
    } catch (const std::exception& e) {
      last = e.what();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string tail = log_tail();
  kill(SIGKILL);
  throw std::runtime_error("redis-server '" + options_.name +
                           "' did not answer PING with PONG within " +
                           std::to_string(options_.start_timeout.count()) + " ms (last: " + last +
                           ")\n--- log tail ---\n" + tail);
}

// Decodes a waitpid status, e.g. a segfault becomes "killed by signal 11 (...)".
void RedisServer::record_exit(int status) {
  running_ = false;
  if (WIFEXITED(status)) {
    exit_description_ = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit_description_ = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                        ::strsignal(WTERMSIG(status)) + ")";
  } else {
    exit_description_ = "ended with wait status " + std::to_string(status);
  }
}

// waitpid with WNOHANG returns 0 while the child runs. ECHILD means no such child remains; other
// failures count as still alive.
bool RedisServer::alive() {
  if (!running_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    record_exit(status);
    return false;
  }
  if (r < 0 && errno == ECHILD) {
    running_ = false;
    exit_description_ = "ended (already reaped)";
    return false;
  }
  return true;
}

// The main thread's task id equals the pid. The file's first field is a syscall number or the word
// "running", which fails to parse and gives false, as does an unreadable file.
bool RedisServer::main_thread_sleeping() const {
  if (!running_) return false;
  // The number of the system call the thread is blocked in, or "running".
  const std::string pid = std::to_string(pid_);
  std::istringstream call(read_file("/proc/" + pid + "/task/" + pid + "/syscall"));
  long number = -1;
  return call >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// Polls every 5 ms; alive() reaps the child as soon as it exits.
bool RedisServer::wait_exit(std::chrono::milliseconds timeout) {
  return wait_until([this] { return !alive(); }, timeout, std::chrono::milliseconds(5));
}

void RedisServer::stop() {
  if (!alive()) return;
  bool shutdown_sent = false;
  try {
    RedisClient c(socket_path_, std::chrono::milliseconds(500));
    c.set_command_timeout(std::chrono::milliseconds(2000));
    // NOSAVE skips the RDB snapshot only; the append-only file is still flushed and fsynced.
    Reply r = c.command({"SHUTDOWN", "NOSAVE", "NOW", "FORCE"});
    // A "connection lost" reply counts as sent, since the server may close the socket without
    // replying; other errors fall through to SIGTERM.
    shutdown_sent = !r.is_error() || r.is_error("connection lost");
  } catch (const std::exception&) {
  }
  // Each step waits up to stop_timeout, so a stuck server takes about twice stop_timeout before
  // SIGKILL and a blocking reap retried on EINTR.
  if (shutdown_sent && wait_exit(options_.stop_timeout)) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(options_.stop_timeout)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  record_exit(status);
}

void RedisServer::restart() {
  stop();
  start();
}

// With a signal other than SIGKILL, a process still alive after stop_timeout is killed with
// SIGKILL and reaped, so it never outlives the call.
void RedisServer::kill(int signal) {
  if (!alive()) return;
  ::kill(pid_, signal);
  if (wait_exit(options_.stop_timeout)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  record_exit(status);
}

// started_once_ stays set, but the directory is gone, so the next start() recreates it empty.
void RedisServer::wipe() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) throw std::runtime_error("cannot remove " + dir_ + ": " + ec.message());
}

std::string RedisServer::log_text() const {
  return read_file(log_path());
}

std::string RedisServer::output_text() const {
  return read_file(dir_ + "/stdout.log");
}

// Joins server.log and captured stdout/stderr, keeping only the end: 5000 bytes with max_bytes
// 4000 gives "..." plus the last 4000.
std::string RedisServer::log_tail(std::size_t max_bytes) const {
  std::string text = read_file(log_path());
  const std::string out = output_text();
  if (!out.empty()) text += "\n--- stdout/stderr ---\n" + out;
  if (text.empty()) return "(log is empty)";
  if (text.size() > max_bytes) text = "..." + text.substr(text.size() - max_bytes);
  return text;
}

// The directory name comes from an appenddirname directive if one was given, relative to dir_.
std::string RedisServer::aof_dir() const {
  return dir_ + "/" + config_value("appenddirname", "appendonlydir");
}

// Reads the manifest line by line as word pairs and concatenates only base ("b") and incr ("i")
// files in manifest order. Lines without a file name are skipped, and a missing file adds nothing.
std::string RedisServer::aof_contents() const {
  const std::string dir = aof_dir();
  const std::string manifest =
      read_file(dir + "/" + config_value("appendfilename", "appendonly.aof") + ".manifest");
  std::string out;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    // file <name> seq <n> type <b|h|i>
    std::istringstream words(line);
    std::string key, value, file, type;
    // A trailing word without a value is ignored.
    while (words >> key >> value) {
      if (key == "file") file = unquote(value);
      if (key == "type") type = value;
    }
    if (file.empty() || (type != "b" && type != "i")) continue;  // history files are no longer live
    out += read_file(dir + "/" + file);
  }
  return out;
}

// Uses the default connect timeout, so a server that is still starting gets retried for up to five
// seconds.
RedisClient RedisServer::client() const {
  return RedisClient(socket_path_);
}

}  // namespace testsupport
