#include "firmware.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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

constexpr int kDeviceChecks = 200;
constexpr auto kDeviceCheckPause = std::chrono::milliseconds(10);
constexpr auto kStopPause = std::chrono::milliseconds(500);

odstore::Failure<std::string> system_failure(int error = errno) {
  return odstore::fail(system_error_text(error));
}

// Writes `text` alone (no line end) into `path` under the platform root.
Result<void, std::string> write_file(const char* path, std::string_view text, int flags) {
  const int fd = ::open(common::platform_path(path).c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return system_failure();
  Fd owner(fd);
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

}  // namespace

std::string system_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

Fd& Fd::operator=(Fd&& other) noexcept {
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
    if (text.size() > 4096) break;  // a state is one word
  }
  if (!odstore::is_valid_utf8(text))
    return odstore::fail(std::string("stream did not contain valid UTF-8"));
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::string_view state = text;
  state.remove_prefix(std::min(state.find_first_not_of(kSpace), state.size()));
  state.remove_suffix(state.size() - (state.find_last_not_of(kSpace) + 1));
  if (state == "running") return true;
  if (state == "offline") return false;
  return odstore::fail("Unexpected firmware state '" + std::string(state) + "'");
}

Result<void, std::string> start_firmware() {
  const std::string_view path = kFirmwarePath;
  if (!is_regular_file(common::platform_path(path)))
    return odstore::fail("Firmware " + std::string(path) + " does not exist or isn't a file");
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  constexpr int kCreate = O_CREAT | O_TRUNC;
  if (auto r = write_file(kSearchPathParameter, dir, kCreate); !r) return r;
  if (auto r = write_file(kFirmwareNameFile, name, kCreate); !r) return r;
  if (auto r = write_file(kStateFile, "start", kCreate); !r) return r;

  const std::string device = common::platform_path(kSerialDevice);
  for (int check = 0; check < kDeviceChecks; ++check) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0) return {};
    std::this_thread::sleep_for(kDeviceCheckPause);
  }
  return odstore::fail(std::string(kVuartFailed));
}

Result<void, std::string> stop_firmware() {
  if (auto r = write_file(kStateFile, "stop", 0); !r) return r;
  std::this_thread::sleep_for(kStopPause);
  return {};
}

Result<void, std::string> set_raw_mode(int fd) {
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return system_failure();
  termios raw = current;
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
  vuart.reader = Fd(::open(device.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!vuart.reader) return system_failure();
  vuart.writer = Fd(::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!vuart.writer) return system_failure();
  if (auto r = set_raw_mode(vuart.reader.get()); !r) return odstore::fail(std::move(r).error());
  if (auto r = set_raw_mode(vuart.writer.get()); !r) return odstore::fail(std::move(r).error());
  return vuart;
}

}  // namespace corelink
