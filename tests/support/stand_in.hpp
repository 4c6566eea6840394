// What the tests' platform stand-ins (canhub, m4sim) have in common: a child process that prints
// "ready" once it serves, with its stdout and stderr read back through one pipe, and the line
// protocol of their control sockets (a request line; reply lines up to "ok" or "error ...").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Starts `args` (args[0] the program's path) with stdout and stderr on one pipe, whose reading
// end is returned with the pid; stdin is /dev/null. The child gets SIGTERM when this process
// dies. `name` goes into the message the child prints when the program cannot be run. Throws
// std::runtime_error when the pipe or the fork fails.
std::pair<pid_t, int> spawn_with_output(const std::vector<std::string>& args,
                                        std::string_view name);

// A socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) connected to the Unix socket at `path`, close
// on exec. Throws std::runtime_error when it cannot connect.
int connect_unix(const std::string& path, int type);

// Waits until `fd` is readable; false on timeout. Throws std::runtime_error when poll fails.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

// Reaps `pid`, sending SIGKILL when it has not ended by `deadline`: its exit status (128 +
// signal when killed), -1 when it cannot be waited for.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Everything left on `fd` up to end of file (the writer has ended), appended to `out`.
void drain(int fd, std::string& out);

// A stand-in program running for a test. Dropping it stops it.
class StandIn {
 public:
  StandIn() = default;
  ~StandIn();  // stop()
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // SIGTERM (SIGKILL after 5 s), then reaps it; returns the exit status (128 + signal when
  // killed). -1 when it was not running.
  int stop();

  pid_t pid() const { return pid_; }
  // What the program printed (stdout and stderr), as far as read: all of it after stop().
  const std::string& output() const { return output_; }

 protected:
  // Starts `args` and waits until the program prints "ready"; throws std::runtime_error
  // ("<name> did not start: <its output>") when it does not within `timeout`.
  void start(const std::vector<std::string>& args, std::string_view name,
             std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// Sends `line` to the control socket at `path`; returns the reply lines up to and including the
// final "ok" or "error ...". Throws std::runtime_error on a socket failure or timeout.
std::vector<std::string> control_request(const std::string& path, std::string_view line,
                                         std::chrono::milliseconds timeout);

// The words "key=value" of a reply line as key -> value; other words are left out.
std::map<std::string, std::string> key_values(std::string_view line);

}  // namespace testsupport
