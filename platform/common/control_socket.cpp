#include "control_socket.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string errno_text(int err) {
  return std::strerror(err);
}

std::optional<std::string> bind_unix(const std::string& path, int type, std::string_view what,
                                     int& fd) {
  // The zeroed address supplies the terminating zero byte, so a path of exactly sizeof(sun_path)
  // bytes is refused.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::string(what) + " '" + path + "' is too long";
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat st {};
  // lstat does not follow links, so a symlink at the path is refused as not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return "'" + path + "' exists and is not a socket";
    const int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    // Any failure here, even failing to create the probe, counts as stale and the file is
    // unlinked.
    const bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                               sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (alive) return "'" + path + "' is served by another process";
    ::unlink(path.c_str());
  }
  const int bound = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (bound < 0) return "socket: " + errno_text(errno);
  // On failure the socket is closed and fd left untouched; fd is written only on success.
  if (::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(bound);
    return "cannot bind '" + path + "': " + errno_text(err);
  }
  fd = bound;
  return std::nullopt;
}

std::optional<std::string> listen_unix(int fd, const std::string& path, int backlog) {
  if (::listen(fd, backlog) != 0) return "cannot listen on '" + path + "': " + errno_text(errno);
  return std::nullopt;
}

namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  // The mask is per thread and inherited, so threads started later keep these signals blocked too.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // A write to a departed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> open_stop_signals(int& fd) {
  const sigset_t signals = stop_signals();
  fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return "signalfd: " + errno_text(errno);
  return std::nullopt;
}

bool stop_signal_read(int fd) {
  signalfd_siginfo info{};
  // A short or failed read, such as EAGAIN with nothing pending, answers false.
  return ::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

// Example: " a\t b " gives "a" and "b"; an empty or blank line gives no words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

short poll_events(const LineConnection& conn, std::size_t max_line) {
  short events = 0;
  // Reading stops once unsent replies reach max_line, so a client that never reads is not read any
  // further.
  if (!conn.input_closed && conn.output.size() < max_line) events |= POLLIN;
  if (!conn.output.empty()) events |= POLLOUT;
  return events;
}

void read_lines(LineConnection& conn, std::size_t max_line,
                const std::function<std::string(std::string_view)>& execute) {
  char chunk[4096];
  // One recv per call; bytes beyond 4096 are left for the next readiness.
  const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) {
    // EAGAIN and EINTR leave the connection as it is; any other error marks it closed.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) conn.closed = true;
    return;
  }
  if (n == 0) {
    conn.input_closed = true;
    // The added newline lets the loop below answer the unfinished last line.
    if (!conn.input.empty()) conn.input.push_back('\n');  // a last line without its newline
  } else {
    conn.input.append(chunk, static_cast<std::size_t>(n));
  }
  for (std::size_t end; (end = conn.input.find('\n')) != std::string::npos;) {
    std::string line = conn.input.substr(0, end);
    conn.input.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    conn.output += execute(line);
  }
  // Checked after whole lines are taken, so only the unfinished remainder counts: with max_line
  // 1024, 1025 bytes without a newline are refused.
  if (conn.input.size() > max_line) {
    conn.output += "error line too long\n";
    conn.input.clear();
    conn.input_closed = true;
  }
  write_replies(conn);
}

void write_replies(LineConnection& conn) {
  while (!conn.output.empty()) {
    const ssize_t n =
        ::send(conn.fd, conn.output.data(), conn.output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) conn.closed = true;
      // The early return on EAGAIN keeps a connection that still has unsent replies open.
      return;
    }
    conn.output.erase(0, static_cast<std::size_t>(n));
  }
  if (conn.input_closed) conn.closed = true;
}

}  // namespace platform
