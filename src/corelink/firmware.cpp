/*
 * Controls the coprocessor's firmware through the remoteproc sysfs files and prepares its serial
 * channel. start_firmware writes the loader's search path, the firmware name and then "start", and
 * afterwards waits for the serial node. That wait uses an inotify watch on the node's directory,
 * with 10 ms polling as a fallback. stop_firmware writes "stop" and sleeps. firmware_state reads
 * and trims the state file. open_vuart opens the device twice and puts both descriptors into raw
 * mode, with Fd closing each descriptor on destruction or move assignment.
 */
#include "firmware.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/platform_root.hpp"
#include "odstore/codec.hpp"

namespace corelink {

namespace {

// The firmware's channel appears within 200 checks 10 ms apart, or not at all.
constexpr auto kDeviceWait = std::chrono::milliseconds(200 * 10);
constexpr auto kStopPause = std::chrono::milliseconds(500);

// The default argument reads errno at call time, so this must be called straight after the failing
// system call, before anything else can change errno.
common::Failure<std::string> system_failure(int error = errno) {
  return common::fail(system_error_text(error));
}

// Writes `text` alone (no line end) into `path` under the platform root.
Result<void, std::string> write_file(const char* path, std::string_view text, int flags) {
  // The 0666 mode only applies when the flags include O_CREAT; the stop write passes 0, so the
  // state file must already exist for it.
  const int fd = ::open(common::platform_path(path).c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return system_failure();
  Fd owner(fd);
  // A write may take fewer bytes than offered; the loop writes the remainder and retries after
  // EINTR, so the whole text lands.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until `path` exists (links followed), at most `limit`: asleep until its directory
// changes, and checking again after each change. Where the directory cannot be watched, it is
// checked every 10 ms instead.
bool wait_for_device(const std::string& path, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so waking on directory changes or interrupts never lengthens the
  // total wait.
  const auto deadline = Clock::now() + limit;
  const std::size_t slash = path.rfind('/');
  // The directory keeps its trailing slash, e.g. "/dev/ttyRPMSG0" gives "/dev/"; a path without a
  // slash watches the current directory.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The node (or the link to it) is made in this directory once the firmware's channel is up;
  // any change there leads to a new look.
  const bool watching =
      watch && ::inotify_add_watch(watch.get(), dir.c_str(),
                                   IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF) >= 0;
  // The path is checked before any wait, so a device that already exists returns at once.
  for (;;) {
    if (exists(path)) return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Rounding up turns a remaining 0.3 ms into 1 ms, so poll never gets a zero timeout while time
    // is left.
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (!watching) {
      timeout = std::min(timeout, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      continue;
    }
    pollfd fd{watch.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout);
    // Any poll failure other than an interrupt ends the wait with one last look at the path.
    if (ready < 0 && errno != EINTR) return exists(path);
    if (ready > 0) {
      // The events are only drained, never inspected. The non-blocking descriptor makes read fail
      // once the queue is empty, and the loop then checks the path again.
      alignas(inotify_event) char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

std::string system_error_text(int error) {
  // For example, ENOENT gives "No such file or directory (os error 2)".
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without the self check, moving onto itself would close the descriptor and then keep the closed
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool, std::string> firmware_state() {
  const int fd = ::open(common::platform_path(kStateFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_failure();
  Fd owner(fd);
  std::string text;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Past 4096 bytes the rest is ignored, and such text then matches neither state.
    if (text.size() > 4096) break;  // a state is one word
  }
  if (!odstore::is_valid_utf8(text))
    return common::fail(std::string("stream did not contain valid UTF-8"));
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::string_view state = text;
  // For all-white text, find_first_not_of gives npos, which is clamped to the size, leaving state
  // empty. Then npos + 1 wraps to 0 and nothing more is removed. "running\n" becomes "running".
  state.remove_prefix(std::min(state.find_first_not_of(kSpace), state.size()));
  state.remove_suffix(state.size() - (state.find_last_not_of(kSpace) + 1));
  if (state == "running") return true;
  if (state == "offline") return false;
  return common::fail("Unexpected firmware state '" + std::string(state) + "'");
}

Result<void, std::string> start_firmware() {
  const std::string_view path = kFirmwarePath;
  if (!is_regular_file(common::platform_path(path)))
    return common::fail("Firmware " + std::string(path) + " does not exist or isn't a file");
  const std::size_t slash = path.rfind('/');
  // "/lib/firmware/firmware.elf" splits into "/lib/firmware" and "firmware.elf"; a file directly
  // under the root gets "/" as its directory.
  const std::string_view dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  constexpr int kCreate = O_CREAT | O_TRUNC;
  // Both files are written before "start", the write that starts the firmware.
  if (auto r = write_file(kSearchPathParameter, dir, kCreate); !r) return r;
  if (auto r = write_file(kFirmwareNameFile, name, kCreate); !r) return r;
  if (auto r = write_file(kStateFile, "start", kCreate); !r) return r;

  if (wait_for_device(common::platform_path(kSerialDevice), kDeviceWait)) return {};
  return common::fail(std::string(kVuartFailed));
}

Result<void, std::string> stop_firmware() {
  if (auto r = write_file(kStateFile, "stop", 0); !r) return r;
  // The firmware's time to shut down: one sleep of the protocol's length, nothing to wake for.
  std::this_thread::sleep_for(kStopPause);
  return {};
}

Result<void, std::string> set_raw_mode(int fd) {
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return system_failure();
  termios raw = current;
  // These bits (8 data bits, receiver on, modem lines ignored, no echo or line processing) then go
  // through cfmakeraw. VMIN 1 with VTIME 0 makes each read block until at least one byte arrives.
  raw.c_iflag = IGNPAR;
  raw.c_oflag = 0;
  raw.c_cflag = CS8 | CREAD | CLOCAL;
  raw.c_lflag = 0;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VMIN] = 1;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return system_failure();
  return {};
}

Result<Vuart, std::string> open_vuart() {
  const std::string device = common::platform_path(kSerialDevice);
  Vuart vuart;
  // Each failure return closes whatever was opened so far through the Fd destructors.
  vuart.reader = Fd(::open(device.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!vuart.reader) return system_failure();
  vuart.writer = Fd(::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!vuart.writer) return system_failure();
  if (auto r = set_raw_mode(vuart.reader.get()); !r) return common::fail(std::move(r).error());
  if (auto r = set_raw_mode(vuart.writer.get()); !r) return common::fail(std::move(r).error());
  return vuart;
}

}  // namespace corelink
