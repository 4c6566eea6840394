// The coprocessor's firmware through the kernel's remoteproc files, and its serial device. Every
// path is opened under the platform root; texts (errors, the search path written for the loader)
// keep the plain paths. All of it runs on the server's main thread, whose waits are plain sleeps.
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"

namespace corelink {

using common::Result;

inline constexpr const char* kFirmwarePath = "/lib/firmware/firmware.elf";
inline constexpr const char* kSearchPathParameter = "/sys/module/firmware_class/parameters/path";
inline constexpr const char* kFirmwareNameFile = "/sys/class/remoteproc/remoteproc0/firmware";
inline constexpr const char* kStateFile = "/sys/class/remoteproc/remoteproc0/state";
inline constexpr const char* kSerialDevice = "/dev/ttyRPMSG0";
inline constexpr const char* kVuartFailed = "VUART failed to initialize";

// The operating system's text for an error number.
std::string system_error_text(int error);

// Whether the firmware runs ("running" / "offline" in the state file, white space trimmed).
Result<bool, std::string> firmware_state();
// Points the loader at the firmware and starts it, then waits for the serial device (200 checks,
// 10 ms apart). After "VUART failed to initialize" the firmware stays started.
Result<void, std::string> start_firmware();
// Writes "stop" into the state file, then pauses 500 ms.
Result<void, std::string> stop_firmware();

// The serial device opened twice, read-only and write-only, both in raw mode. Closes on drop.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
struct Vuart {
  Fd reader;
  Fd writer;
};
Result<Vuart, std::string> open_vuart();
Result<void, std::string> set_raw_mode(int fd);

}  // namespace corelink
