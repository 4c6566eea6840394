#include "support/m4sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/can_hub.hpp"  // canhub_admin: the same line protocol

#ifndef M4SIM_PATH
#error "M4SIM_PATH must name the m4sim program"
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Starts `args` with stdout and stderr on one pipe, whose reading end is returned.
std::pair<pid_t, int> spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw system_error("pipe");
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const auto error = system_error("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    throw error;
  }
  if (child == 0) {
    // The simulator must not outlive a crashed test; SIGTERM lets it remove its socket.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    static constexpr char kMsg[] = "exec of m4sim failed\n";
    [[maybe_unused]] auto n = ::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {child, fds[0]};
}

bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw system_error("poll");
  }
}

}  // namespace

PlatformPaths lay_out_platform_tree(const std::string& root, PlatformTreeOptions options) {
  namespace fs = std::filesystem;
  const PlatformPaths paths{root};
  fs::create_directories(paths.remoteproc_dir());
  fs::create_directories(fs::path(paths.search_path_file()).parent_path());
  fs::create_directories(fs::path(paths.firmware_file()).parent_path());
  fs::create_directories(fs::path(paths.device()).parent_path());
  write_text(paths.state_file(), options.state);
  write_text(paths.firmware_name_file(), "");
  write_text(paths.search_path_file(), "");
  std::error_code ec;
  fs::remove(paths.device(), ec);
  if (options.firmware) {
    write_text(paths.firmware_file(), "firmware image\n");
  } else {
    fs::remove(paths.firmware_file(), ec);
  }
  return paths;
}

std::string m4sim_path() {
  return M4SIM_PATH;
}

std::string encode_m4_frame(std::uint16_t index, std::uint8_t subindex, std::string_view value) {
  std::string out(7, '\0');
  const auto length = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * i));
  out[4] = static_cast<char>(index & 0xff);
  out[5] = static_cast<char>(index >> 8);
  out[6] = static_cast<char>(subindex);
  out.append(value);
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  const auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex: " + std::string(hex));
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex: " + std::string(hex));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

M4Sim::M4Sim(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) throw std::invalid_argument("M4Sim: empty root");
  if (options_.control.empty()) options_.control = options_.root + "/m4sim.sock";
  std::filesystem::create_directories(options_.root);
  std::tie(pid_, output_fd_) =
      spawn({options_.executable, "--root", options_.root, "--control", options_.control});
  const auto deadline = Clock::now() + options_.start_timeout;
  while (!output_.ends_with("ready\n")) {
    char c = 0;
    if (!wait_readable(output_fd_, deadline) || ::read(output_fd_, &c, 1) != 1) {
      stop();
      throw std::runtime_error("m4sim did not start: " + output_);
    }
    output_.push_back(c);
  }
}

M4Sim::~M4Sim() {
  stop();
}

int M4Sim::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  pid_ = -1;
  char chunk[4096];
  for (ssize_t n; (n = ::read(output_fd_, chunk, sizeof chunk)) > 0;) output_.append(chunk, n);
  ::close(output_fd_);
  output_fd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> M4Sim::command(std::string_view line) const {
  return canhub_admin(options_.control, line);
}

std::vector<std::string> M4Sim::checked(std::string_view line) const {
  auto reply = command(line);
  if (reply.empty() || reply.back() != "ok") {
    throw std::runtime_error("m4sim " + std::string(line) + ": " +
                             (reply.empty() ? std::string("no reply") : reply.back()));
  }
  reply.pop_back();
  return reply;
}

std::map<std::string, std::string> M4Sim::state() const {
  const auto lines = checked("state");
  std::map<std::string, std::string> out;
  std::istringstream words(lines.empty() ? std::string() : lines.front());
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

std::vector<M4Entry> M4Sim::frames(std::size_t from) const {
  std::vector<M4Entry> out;
  for (const auto& line : checked("frames " + std::to_string(from))) {
    std::istringstream words(line);
    std::string number;
    std::string hex;
    words >> number >> hex;
    M4Entry entry;
    if (hex == "bad") {
      entry.bad = true;
      words >> hex;
    }
    entry.bytes = from_hex(hex);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<M4Entry> M4Sim::wait_frames(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::vector<M4Entry> all = frames();
  while (all.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    auto more = frames(all.size());
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return all;
}

bool M4Sim::wait_state(std::string_view key, std::string_view value,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto now = state();
    const auto it = now.find(std::string(key));
    if (it != now.end() && it->second == value) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<std::string> M4Sim::events() const {
  std::vector<std::string> out;
  for (const auto& line : checked("events")) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

void M4Sim::send(std::string_view bytes, std::uint64_t times) const {
  if (bytes.empty() || times == 0) return;
  checked("send " + to_hex(bytes) + " " + std::to_string(times));
}

void M4Sim::pause_on(std::uint32_t value) const {
  std::ostringstream line;
  line << "pause-on " << std::hex << value;
  checked(line.str());
}

}  // namespace testsupport
