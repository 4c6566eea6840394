/*
 * Runs a helper program as a child whose stdout and stderr go to a pipe, and talks to it over unix
 * sockets with line-based requests. StandIn::start() spawns it through spawn_with_output() and
 * reads the pipe until the output ends with "ready\n". StandIn::stop() sends SIGTERM, reaps with a
 * five-second deadline through reap(), then drains what is left in the pipe into output_.
 * control_request() sends one line and collects reply lines until a terminal one, and key_values()
 * parses the "k=v" words of such a line.
 */
#include "support/stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads errno when called, so it must follow the failing call directly.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Clamped at 0 because a negative poll timeout would wait forever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

std::pair<pid_t, int> spawn_with_output(const std::vector<std::string>& args,
                                        std::string_view name) {
  // Copied so argv can point at writable strings. argv[0] is the path given to execv, with no PATH
  // search.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Written by the child when exec fails: made before the fork, which leaves it nothing to
  // allocate.
  const std::string exec_failed = "exec of " + std::string(name) + " failed\n";
  int fds[2];
  // Both ends close on exec; dup2 onto 1 and 2 gives the child inheritable copies of the write
  // end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw system_error("pipe");
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const auto error = system_error("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    if (devnull >= 0) ::close(devnull);
    throw error;
  }
  if (child == 0) {
    // The program must not outlive a crashed test; SIGTERM lets it remove its sockets.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    [[maybe_unused]] auto n = ::write(2, exec_failed.data(), exec_failed.size());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (devnull >= 0) ::close(devnull);
  return {child, fds[0]};
}

// The path must fit sun_path with room for a NUL; the zeroed address supplies it.
int connect_unix(const std::string& path, int type) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw system_error("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const auto error = system_error("connect " + path);
    ::close(fd);
    throw error;
  }
  return fd;
}

// poll also reports hangup as ready, after which read returns 0. EINTR retries with the remaining
// time recomputed.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw system_error("poll");
  }
}

// Returns the exit code, or 128 plus the signal number (SIGTERM gives 143), or -1 when waitpid
// fails. At the deadline the child is killed with SIGKILL and waited for without WNOHANG.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Blocking reads until end-of-file or an error, appending everything to `out`.
void drain(int fd, std::string& out) {
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
}

StandIn::~StandIn() {
  stop();
}

// Reads one byte at a time so nothing after "ready\n" is consumed here and stop() drains it later.
// End-of-file or timeout stops the child and throws with the output so far.
void StandIn::start(const std::vector<std::string>& args, std::string_view name,
                    std::chrono::milliseconds timeout) {
  std::tie(pid_, output_fd_) = spawn_with_output(args, name);
  const auto deadline = Clock::now() + timeout;
  // Byte by byte up to the end of "ready": nothing after it is consumed here.
  while (!output_.ends_with("ready\n")) {
    char c = 0;
    if (!wait_readable(output_fd_, deadline) || ::read(output_fd_, &c, 1) != 1) {
      stop();
      throw std::runtime_error(std::string(name) + " did not start: " + output_);
    }
    output_.push_back(c);
  }
}

// Returns -1 when nothing is running; otherwise the code from reap(). output_ keeps all output,
// including what start() read.
int StandIn::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = reap(pid_, Clock::now() + 5s);
  pid_ = -1;
  drain(output_fd_, output_);
  ::close(output_fd_);
  output_fd_ = -1;
  return status;
}

// MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE. One deadline bounds the
// whole reply. The result includes the terminal line, "ok" or one starting with "error"; anything
// after it in the same chunk is dropped.
std::vector<std::string> control_request(const std::string& path, std::string_view line,
                                         std::chrono::milliseconds timeout) {
  const int fd = connect_unix(path, SOCK_STREAM);
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  std::string pending;
  try {
    std::string request(line);
    request.push_back('\n');
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw system_error("admin send");
    }
    for (;;) {
      if (!wait_readable(fd, deadline)) throw std::runtime_error("admin: no reply to " + request);
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("admin: connection ended before the reply's end");
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (lines.back() == "ok" || lines.back().starts_with("error")) {
          ::close(fd);
          return lines;
        }
      }
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Splits each word at its first '=': "ok n=3 a=b=c" gives n→3 and a→b=c. Words without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> key_values(std::string_view line) {
  std::map<std::string, std::string> out;
  std::istringstream words{std::string(line)};
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

}  // namespace testsupport
