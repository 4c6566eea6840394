/*
 * Runs a child program for its standard output under a time limit and an output size limit.
 * run_child creates a close-on-exec pipe and spawns the program with the pipe's write end as
 * standard output and with default signal handling. It closes its own copy of the write end, then
 * polls and reads until end of output, failing early when the deadline passes or the collected
 * bytes would exceed the limit. It then waits for the exit with wait_exit under the same deadline,
 * and only a zero exit status gives the output. Every early failure after the spawn goes through
 * kill_and_reap, so the child is killed and reaped.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace keyhooks {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction or when another is set in its place; -1 means
// none, and copying is forbidden so a descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Milliseconds left for poll, rounded up so a deadline 0.3 ms away gives 1 rather than an
// immediate timeout; a passed deadline gives 0, which makes poll return at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // sigabbrev_np gives the name without its prefix, "KILL" for 9, or null for an unknown number,
  // in which case only the number is shown.
  const char* name = sigabbrev_np(sig);
  return "signal: " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : "");
}

// Kills the child and reaps it; a child already reaped elsewhere is simply gone.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Retries only on EINTR; ECHILD ends the loop when the child was already reaped.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits until the child has exited, up to the deadline: on a pidfd where the kernel has them,
// else by checking again at growing intervals (never a busy loop).
enum class Exit { Exited, Gone, TimedOut };
Exit wait_exit(pid_t pid, Clock::time_point deadline, int& status) {
  // pidfd_open fails on kernels without it, leaving -1 and selecting the timed fallback below.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int pause_ms = 1;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Exit::Exited;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Exit::Gone;  // ECHILD: reaped by the server
    const int left = remaining_ms(deadline);
    if (left == 0) return Exit::TimedOut;
    if (pidfd.get() >= 0) {
      // The pidfd becomes readable when the process exits; poll's result is ignored because the
      // loop asks waitpid again either way.
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::poll(nullptr, 0, std::min(pause_ms, left));
      // Pauses grow 1, 2, 4, 8, 16, 32 ms, then stay at 50 ms.
      pause_ms = std::min(pause_ms * 2, 50);
    }
  }
}

}  // namespace

common::Result<std::string, ChildError> run_child(const std::vector<std::string>& argv,
                                                  const ChildLimits& limits) {
  const auto deadline = Clock::now() + limits.time;
  int pipe_fds[2];
  // A failing pipe means nothing was started, reported as the default NotStarted error.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return common::fail(ChildError{});
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 in the child gives standard output a copy without close-on-exec, so it survives the exec
  // while both original pipe ends are closed by it.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // The server may block or ignore signals; the child starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig :
       {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno; the actions and attributes are
  // destroyed before the result is checked, so every path releases them.
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return common::fail(ChildError{});
  // The parent's write end must be closed, or read would never see end of file and every run would
  // last until the deadline.
  write_end.reset();

  std::string output;
  char buffer[16384];
  while (true) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // poll timed out: the deadline passed while the child still held its output open.
    if (ready == 0) {
      kill_and_reap(pid);
      return common::fail(ChildError{ChildFailure::TimedOut, {}});
    }
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a broken pipe: the exit status tells)
    // Checked before appending, so the output never exceeds the limit: with the default 1,048,576
    // bytes, 1,040,000 collected plus a read of 16,384 is rejected.
    if (output.size() + static_cast<std::size_t>(n) > limits.output_bytes) {
      kill_and_reap(pid);
      return common::fail(ChildError{ChildFailure::TooMuchOutput, {}});
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }

  int status = 0;
  // The child may have closed its standard output without exiting, so the wait keeps the same
  // deadline.
  switch (wait_exit(pid, deadline, status)) {
    case Exit::Gone:
      return common::fail(ChildError{});
    case Exit::TimedOut:
      kill_and_reap(pid);
      return common::fail(ChildError{ChildFailure::TimedOut, {}});
    case Exit::Exited:
      break;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return common::fail(ChildError{ChildFailure::Failed, describe_status(status)});
  return output;
}

}  // namespace keyhooks
