#include "support/can_hub.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef CANHUB_PATH
#error "CANHUB_PATH must name the canhub program"
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits until `fd` is readable; false on timeout.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw system_error("poll");
  }
}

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

// Starts `argv` with stdout and stderr on one pipe, whose reading end is returned.
std::pair<pid_t, int> spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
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
    // The hub must not outlive a crashed test; SIGTERM lets it remove its sockets.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    static constexpr char kMsg[] = "exec of canhub failed\n";
    [[maybe_unused]] auto n = ::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (devnull >= 0) ::close(devnull);
  return {child, fds[0]};
}

// Reaps `pid`, sending SIGKILL when it has not ended by `deadline`.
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
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything left on `fd` up to end of file (the writer has ended).
void drain(int fd, std::string& out) {
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
}

}  // namespace

RawCanFrame RawCanFrame::make(std::uint32_t can_id, std::initializer_list<std::uint8_t> bytes) {
  if (bytes.size() > 8) throw std::invalid_argument("more than 8 data bytes");
  RawCanFrame frame;
  frame.can_id = can_id;
  frame.len = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), frame.data.begin());
  return frame;
}

std::string RawCanFrame::encode() const {
  std::string out(16, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(can_id >> (8 * i));
  out[4] = static_cast<char>(len);
  out[7] = static_cast<char>(len8_dlc);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<char>(data[i]);
  return out;
}

std::optional<RawCanFrame> RawCanFrame::decode(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  RawCanFrame frame;
  frame.can_id = byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
  frame.len = byte(4);
  frame.len8_dlc = byte(7);
  for (std::size_t i = 0; i < 8; ++i) frame.data[i] = byte(8 + i);
  return frame;
}

std::ostream& operator<<(std::ostream& out, const RawCanFrame& frame) {
  std::ostringstream text;
  text << "can_id=0x" << std::hex << std::uppercase << frame.can_id << std::dec
       << " len=" << int{frame.len} << " data=";
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    text << std::setw(2) << std::setfill('0') << std::hex << int{frame.data[i]};
  }
  return out << text.str();
}

SeqPacketSocket::SeqPacketSocket(const std::string& path)
    : fd_(connect_unix(path, SOCK_SEQPACKET)) {}

SeqPacketSocket::~SeqPacketSocket() {
  if (fd_ >= 0) ::close(fd_);
}

SeqPacketSocket::SeqPacketSocket(SeqPacketSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SeqPacketSocket& SeqPacketSocket::operator=(SeqPacketSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SeqPacketSocket::send_raw(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(bytes.size())) throw system_error("send");
}

std::optional<std::string> SeqPacketSocket::recv_raw(std::chrono::milliseconds timeout) {
  if (!wait_readable(fd_, Clock::now() + timeout)) return std::nullopt;
  std::string packet(64 * 1024, '\0');
  const ssize_t n = ::recv(fd_, packet.data(), packet.size(), 0);
  if (n < 0) throw system_error("recv");
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

std::optional<RawCanFrame> CanPeer::recv(std::chrono::milliseconds timeout) {
  const auto packet = recv_raw(timeout);
  if (!packet) return std::nullopt;
  return RawCanFrame::decode(*packet);
}

std::string canhub_path() {
  return CANHUB_PATH;
}

CanHub::CanHub(Options options) : options_(std::move(options)) {
  if (options_.dir.empty()) throw std::invalid_argument("CanHub: empty directory");
  std::filesystem::create_directories(options_.dir);
  std::vector<std::string> args{options_.executable, "--dir", options_.dir};
  for (const auto& bus : options_.buses) {
    args.emplace_back("--bus");
    args.push_back(bus);
  }
  std::tie(pid_, output_fd_) = spawn(args);
  const auto deadline = Clock::now() + options_.start_timeout;
  // Byte by byte up to the end of "ready": nothing after it is consumed here.
  while (!output_.ends_with("ready\n")) {
    char c = 0;
    if (!wait_readable(output_fd_, deadline) || ::read(output_fd_, &c, 1) != 1) {
      stop();
      throw std::runtime_error("canhub did not start: " + output_);
    }
    output_.push_back(c);
  }
}

CanHub::~CanHub() {
  stop();
}

int CanHub::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = reap(pid_, Clock::now() + 5s);
  pid_ = -1;
  drain(output_fd_, output_);
  ::close(output_fd_);
  output_fd_ = -1;
  return status;
}

std::vector<std::string> CanHub::admin(std::string_view line) const {
  return canhub_admin(admin_path(), line);
}

std::map<std::string, std::string> CanHub::state(std::string_view bus) const {
  const auto reply = admin("state " + std::string(bus));
  if (reply.size() != 2 || reply.back() != "ok") {
    throw std::runtime_error("state " + std::string(bus) + ": " + reply.back());
  }
  std::map<std::string, std::string> out;
  std::istringstream words(reply.front());
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> canhub_admin(const std::string& path, std::string_view line,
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

std::pair<int, std::string> run_canhub(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{canhub_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto [pid, fd] = spawn(argv);
  const auto deadline = Clock::now() + timeout;
  std::string output;
  char chunk[4096];
  bool ended = false;  // its output ended, so it is exiting
  while (!ended && wait_readable(fd, deadline)) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) ended = true;
    if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
  }
  const int status = reap(pid, ended ? Clock::now() + 5s : Clock::now());
  drain(fd, output);
  ::close(fd);
  return {status, output};
}

}  // namespace testsupport
