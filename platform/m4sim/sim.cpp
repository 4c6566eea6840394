/*
 * Simulates a coprocessor under a platform root. It seeds the remoteproc and firmware-parameter
 * files and watches them with inotify; a start or stop written into the state file opens or closes
 * a raw pty, whose slave is symlinked as the RPMsg device. run() polls the stop signal, inotify,
 * the control listener, the pty master and each control connection, always in that slot order.
 * Device reads feed input_, which split_frames turns into received_ entries, while write_device
 * drains output_. Each remoteproc reaction is logged through event(). open() must succeed before
 * run().
 */
#include "sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame.hpp"

namespace m4sim {

namespace {

constexpr std::string_view kRemoteproc = "/sys/class/remoteproc/remoteproc0";
constexpr std::string_view kParameters = "/sys/module/firmware_class/parameters";
constexpr std::string_view kDefaultFirmwareDir = "/lib/firmware";
constexpr std::string_view kDevice = "/dev/ttyRPMSG0";
constexpr std::string_view kStateTemp = ".state.m4sim";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxReadPerTurn = 1024 * 1024;  // then the control clients get their turn
// stop_firmware keeps reading while data keeps arriving within 20 ms of the last read, and gives
// up after 500 ms in total.
constexpr auto kStopQuiet = std::chrono::milliseconds(20);
constexpr auto kStopDrainLimit = std::chrono::milliseconds(500);

using platform::errno_text;

// Reads the whole file in binary; nullopt only when it cannot be opened, so an empty file gives an
// empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips spaces, tabs, CR and LF at both ends, e.g. "m4.elf\n" becomes "m4.elf"; an all-blank text
// becomes empty.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Uses stat rather than lstat, so a symlink to a regular file also counts.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Keeps printable ASCII except the single quote and backslash; every other byte becomes a
// lowercase \xNN escape, e.g. a'b followed by a newline gives 'a\x27b\x0a'.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\'' && c != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  out.push_back('\'');
  return out;
}

// close_pty runs first so a partial frame still in input_ is recorded; the device link is removed
// only if this simulator made it, and the socket file only once listen_fd_ was set by a successful
// bind.
Simulator::~Simulator() {
  close_pty();
  unlink_device();
  for (auto& [id, conn] : connections_) {
    if (conn.fd >= 0) ::close(conn.fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(options_.control.c_str());
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

// Directory failures are reported through the error_code overloads, so nothing here throws for
// them.
std::optional<std::string> Simulator::open(const Options& options) {
  options_ = options;
  std::error_code ec;
  for (const auto dir : {kRemoteproc, kParameters, kDefaultFirmwareDir, std::string_view("/dev")}) {
    std::filesystem::create_directories(path(dir), ec);
    if (ec) return "cannot create " + path(dir) + ": " + ec.message();
  }
  // Files a real kernel always shows; the firmware's name and search path stay as the tree has
  // them.
  for (const auto file : {"/firmware", "/state"}) {
    const std::string name = path(kRemoteproc) + file;
    // Only missing files are created, so a firmware name or search path already in the tree is
    // kept.
    if (!std::filesystem::exists(name, ec)) {
      std::ofstream(name, std::ios::binary)
          << (std::string_view(file) == "/state" ? "offline" : "");
    }
  }
  if (const std::string name = path(kParameters) + "/path"; !std::filesystem::exists(name, ec)) {
    std::ofstream(name, std::ios::binary) << "";
  }
  // Nothing runs yet, whatever an earlier run left behind.
  if (auto error = write_state("offline")) return error;
  struct stat st {};
  // Only a leftover symlink is removed; a regular file at the device path is left alone.
  if (::lstat(path(kDevice).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::unlink(path(kDevice).c_str());
  }

  // Non-blocking, so run's read loop over inotify events ends on EAGAIN instead of blocking.
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return "inotify_init1: " + errno_text(errno);
  // Only IN_CLOSE_WRITE is watched: write_state's rename raises IN_MOVED_TO, and closing its temp
  // file reports the name .state.m4sim, which run ignores.
  watch_remoteproc_ = ::inotify_add_watch(inotify_fd_, path(kRemoteproc).c_str(), IN_CLOSE_WRITE);
  if (watch_remoteproc_ < 0) return "cannot watch " + path(kRemoteproc) + ": " + errno_text(errno);
  watch_parameters_ = ::inotify_add_watch(inotify_fd_, path(kParameters).c_str(), IN_CLOSE_WRITE);
  if (watch_parameters_ < 0) return "cannot watch " + path(kParameters) + ": " + errno_text(errno);

  // From when it is bound on, the socket file is removed by the destructor.
  if (auto error =
          platform::bind_unix(options_.control, SOCK_STREAM, "control socket path", listen_fd_))
    return error;
  if (auto error = platform::listen_unix(listen_fd_, options_.control, 16)) return error;

  return platform::open_stop_signals(signal_fd_);
}

// The poll set is rebuilt on every turn because device and connection interest changes; slots 0 to
// 3 are fixed, and ids runs parallel to fds.
int Simulator::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;  // control connection per entry of fds; 0 for the others
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    fds.push_back({inotify_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    short device_events = 0;
    if (master_fd_ >= 0) {
      if (!stalled_) device_events |= POLLIN;
      if (!output_.empty()) device_events |= POLLOUT;
    }
    // An fd of -1 makes poll ignore the entry while keeping the device in slot 3.
    fds.push_back({device_events == 0 ? -1 : master_fd_, device_events, 0});
    // Pads ids with zeros for the four fixed slots, so connection entries line up from index 4.
    ids.resize(fds.size(), 0);
    for (const auto& [id, conn] : connections_) {
      const short events = platform::poll_events(conn, kMaxControlLine);
      fds.push_back({events == 0 ? -1 : conn.fd, events, 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "m4sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0 && platform::stop_signal_read(signal_fd_)) return 0;
    if (fds[1].revents != 0) {
      alignas(inotify_event) char buffer[4096];
      // Drains every queued event; the read ends on EAGAIN or 0.
      for (ssize_t n; (n = ::read(inotify_fd_, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          // The offset advances before any filtering, so skipped events still move past their name
          // bytes.
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->len == 0) continue;
          const std::string_view name(ev->name);
          if (ev->wd == watch_remoteproc_ && name == "state") {
            on_state_written();
          } else if (ev->wd == watch_remoteproc_ && name == "firmware") {
            on_file_written("firmware");
          } else if (ev->wd == watch_parameters_ && name == "path") {
            on_file_written("path");
          }
        }
      }
    }
    if (fds[2].revents != 0) accept_control();
    // A stop handled above in this turn may already have closed the pty, so master_fd_ is checked
    // again.
    if (fds[3].revents != 0 && master_fd_ >= 0) {
      if ((fds[3].revents & POLLOUT) != 0) write_device();
      if (master_fd_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_device();
    }
    for (std::size_t i = 4; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Connections are looked up by id, since entries are only erased after the whole loop.
      const auto it = connections_.find(ids[i]);
      if (it == connections_.end() || it->second.closed) continue;
      if ((fds[i].revents & POLLOUT) != 0) write_control(it->second);
      // write_control may have closed the connection, and then it is not read.
      if (!it->second.closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_control(it->second);
      }
    }
    // Closed connections are erased only here, after this turn has finished with its ids.
    platform::erase_closed(connections_);
  }
}

// ---- remoteproc -------------------------------------------------------------------------------

void Simulator::event(std::string text) {
  // Numbers events from 1 by position, e.g. the third event logged starts with "3 ".
  events_.push_back(std::to_string(events_.size() + 1) + " " + std::move(text));
}

void Simulator::on_file_written(std::string_view name) {
  const std::string file =
      name == "path" ? path(kParameters) + "/path" : path(kRemoteproc) + "/firmware";
  // An unreadable file is logged as ''.
  event(std::string(name) + " " + quote(read_file(file).value_or("")));
}

void Simulator::on_state_written() {
  const auto text = read_file(path(kRemoteproc) + "/state");
  if (!text) {
    event("state unreadable");
    return;
  }
  // Commands are matched by prefix: "stop" lands on "running" without truncation.
  if (text->starts_with("start")) {
    start_firmware(*text);
  } else if (text->starts_with("stop")) {
    stop_firmware(*text);
  } else {
    event("state " + quote(*text) + " -> ignored");
  }
}

// The name is trimmed and must be non-empty without '/'. The search path, if set, is tried before
// /lib/firmware, and each candidate is checked under the root but returned without it. Example:
// path "/opt/fw" and firmware "m4.elf\n" check ROOT/opt/fw/m4.elf and return "/opt/fw/m4.elf".
std::optional<std::string> Simulator::firmware_file() const {
  const auto name = read_file(path(kRemoteproc) + "/firmware");
  if (!name) return std::nullopt;
  const std::string_view file = trim(*name);
  if (file.empty() || file.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> dirs;
  if (const auto search = read_file(path(kParameters) + "/path")) {
    const std::string_view dir = trim(*search);
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  dirs.emplace_back(kDefaultFirmwareDir);
  for (const auto& dir : dirs) {
    std::string candidate = dir;
    if (!candidate.ends_with('/')) candidate.push_back('/');
    candidate.append(file);
    // A relative search path never matches and falls through to the next directory.
    if (candidate.starts_with('/') && is_regular_file(path(candidate))) return candidate;
  }
  return std::nullopt;
}

void Simulator::start_firmware(std::string_view text) {
  const std::string what = "state " + quote(text) + " -> ";
  if (running_) {
    // The kernel refuses to boot a running processor; the file shows its state again.
    (void)write_state("running");
    event(what + "already running");
    return;
  }
  // Each refusal below rewrites "offline", so the command text does not stay in the state file.
  const auto firmware = firmware_file();
  if (!firmware) {
    (void)write_state("offline");
    event(what + "no firmware");
    return;
  }
  if (auto error = open_pty()) {
    (void)write_state("offline");
    event(what + "pty failed: " + *error);
    return;
  }
  running_ = true;
  // starts_ counts only successful starts.
  ++starts_;
  // "running" first: whoever sees the device may already ask for the state.
  (void)write_state("running");
  // With the device off, the pty is still opened and read, just not linked.
  if (device_on_) link_device();
  event(what + "running " + *firmware + (device_on_ ? "" : " (no device)"));
}

void Simulator::stop_firmware(std::string_view text) {
  const std::string what = "state " + quote(text) + " -> ";
  if (!running_) {
    (void)write_state("offline");
    event(what + "already offline");
    return;
  }
  // Take what the link wrote before it asked for the stop (its last frame), unless stalled.
  if (master_fd_ >= 0 && !stalled_) {
    // Each poll waits at most 20 ms. The loop ends on quiet, a closed pty, a read that adds
    // nothing, a stall, or after 500 ms in total.
    const auto limit = Clock::now() + kStopDrainLimit;
    while (Clock::now() < limit) {
      pollfd p{master_fd_, POLLIN, 0};
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(kStopQuiet);
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const auto before = bytes_read_;
      read_device();
      // An unchanged bytes_read_ means read_device found nothing this time.
      if (master_fd_ < 0 || bytes_read_ == before || stalled_) break;
    }
  }
  // close_pty records any half-read frame as bad before the descriptors go.
  close_pty();
  unlink_device();
  running_ = false;
  (void)write_state("offline");
  event(what + "offline");
}

// The master is made non-blocking, and the slave is opened here and kept open in raw mode, so the
// link's bytes pass unchanged. The buffers are reset so nothing from an earlier run carries over.
std::optional<std::string> Simulator::open_pty() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return "posix_openpt: " + errno_text(errno);
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(master);
    return "pty: " + errno_text(err);
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    ::close(master);
    return "open " + std::string(name) + ": " + errno_text(err);
  }
  termios tio{};
  // If tcgetattr fails, the slave keeps its default mode.
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  master_fd_ = master;
  slave_fd_ = slave;
  slave_name_ = name;
  input_.clear();
  output_.clear();
  output_at_ = 0;
  return std::nullopt;
}

void Simulator::close_pty() {
  if (!input_.empty()) {
    // A frame cut short: the link stopped in the middle of one.
    received_.push_back({std::move(input_), true});
    ++bad_;
  }
  input_.clear();
  output_.clear();
  output_at_ = 0;
  if (master_fd_ >= 0) ::close(master_fd_);
  if (slave_fd_ >= 0) ::close(slave_fd_);
  master_fd_ = -1;
  slave_fd_ = -1;
  slave_name_.clear();
}

// Writes a temp file and renames it over state. fchmod sets 0666 whatever the umask is, and a
// short write counts as failure.
std::optional<std::string> Simulator::write_state(std::string_view text) {
  const std::string dir = path(kRemoteproc);
  const std::string temp = dir + "/" + std::string(kStateTemp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "cannot write " + temp + ": " + errno_text(errno);
  ::fchmod(fd, 0666);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), (dir + "/state").c_str()) != 0) {
    return "cannot replace " + dir + "/state: " + errno_text(errno);
  }
  return std::nullopt;
}

// Whatever sits at the device path is removed first; a failed symlink is only logged, and linked_
// stays false.
void Simulator::link_device() {
  if (slave_name_.empty()) return;
  const std::string link = path(kDevice);
  ::unlink(link.c_str());
  if (::symlink(slave_name_.c_str(), link.c_str()) == 0) {
    linked_ = true;
  } else {
    event("cannot link " + link + ": " + errno_text(errno));
  }
}

void Simulator::unlink_device() {
  if (linked_) ::unlink(path(kDevice).c_str());
  linked_ = false;
}

// ---- the device -------------------------------------------------------------------------------

void Simulator::read_device() {
  char chunk[kReadChunk];
  std::size_t taken = 0;
  // Each call reads at most 1 MiB, and stops early on a stall or a closed pty.
  while (master_fd_ >= 0 && !stalled_ && taken < kMaxReadPerTurn) {
    const ssize_t n = ::read(master_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EIO comes only with no slave open, which our own slave descriptor rules out.
      return;
    }
    // Any other error, EAGAIN included, ends the read without closing the pty.
    if (n == 0) return;
    taken += static_cast<std::size_t>(n);
    bytes_read_ += static_cast<std::uint64_t>(n);
    input_.append(chunk, static_cast<std::size_t>(n));
    // Splitting after every chunk lets a pause frame stall reading before the next chunk is taken.
    split_frames();
  }
}

std::size_t Simulator::unread_bytes() const {
  if (master_fd_ < 0) return 0;
  // The kernel moves what the link wrote into the readable queue from a worker of its own: poll()
  // waits for that move before it answers, FIONREAD alone does not.
  pollfd p{master_fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return 0;
  int n = 0;
  // Readable but FIONREAD failing or reporting 0 gives 1, so a readable device is never reported
  // as empty.
  if (::ioctl(master_fd_, FIONREAD, &n) != 0 || n < 1) return 1;
  return static_cast<std::size_t>(n);
}

// Whole frames are taken from the front, with `at` tracking the consumed offset; the erase happens
// once at the end. A bad split records all remaining input as one bad entry and drops it. After a
// pause frame, the bytes that follow stay in input_.
void Simulator::split_frames() {
  std::size_t at = 0;
  while (!stalled_) {
    const std::string_view rest = std::string_view(input_).substr(at);
    const auto split = split_frame(rest);
    if (split.kind == SplitKind::incomplete) break;
    if (split.kind == SplitKind::bad) {
      received_.push_back({std::string(rest), true});
      ++bad_;
      at = input_.size();
      break;
    }
    const std::string_view frame = rest.substr(0, split.size);
    received_.push_back({std::string(frame), false});
    at += split.size;
    // pause_on_ fires once and is then cleared.
    if (pause_on_ && device_control_value(frame) == pause_on_) {
      event("paused on " + hex32(*pause_on_));
      pause_on_.reset();
      stalled_ = true;
    }
  }
  input_.erase(0, at);
}

// On EAGAIN the offset is kept, and the rest goes out on a later POLLOUT; the buffer is cleared
// only once everything has been written.
void Simulator::write_device() {
  while (master_fd_ >= 0 && output_at_ < output_.size()) {
    const ssize_t n = ::write(master_fd_, output_.data() + output_at_, output_.size() - output_at_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: the link has not read yet
    }
    bytes_written_ += static_cast<std::uint64_t>(n);
    output_at_ += static_cast<std::size_t>(n);
  }
  if (output_at_ == output_.size()) {
    output_.clear();
    output_at_ = 0;
  }
}

}  // namespace m4sim
