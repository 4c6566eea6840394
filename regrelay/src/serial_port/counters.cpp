/*
 * Reads the driver's line counters through the TIOCGICOUNT ioctl and lets a SerialPort read them
 * on its own descriptor. A failed read is logged only the first time for each port object.
 */
#include "serial_port/counters.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "serial_port/serial_port.hpp"

namespace regrelay {

namespace {

constexpr logging::Target kLog{"regrelay::serial_port::counters"};

}  // namespace

common::Result<LineCounters, std::error_code> read_line_counters(int fd) noexcept {
  struct serial_icounter_struct icount {};
  // errno is turned into the error code right after the ioctl, before another call can change it.
  if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) {
    return common::fail(std::error_code(errno, std::system_category()));
  }
  // The kernel counts in ints that wrap; the status fields are their unsigned 32-bit values.
  return LineCounters{static_cast<std::uint32_t>(icount.overrun),
                      static_cast<std::uint32_t>(icount.frame),
                      static_cast<std::uint32_t>(icount.parity),
                      static_cast<std::uint32_t>(icount.rx), static_cast<std::uint32_t>(icount.tx)};
}

std::optional<LineCounters> SerialPort::read_counters(std::string_view port_name) {
  auto counters = read_line_counters(stream_.native_handle());
  if (counters) return *counters;
  // The flag belongs to this SerialPort object, and move assignment carries it over. A failing
  // driver is therefore reported once, not on each status cycle.
  if (!counters_failure_logged_) {
    counters_failure_logged_ = true;
    kLog.error(fmt::format("Failed to read counters of port {}", port_name),
               logging::field("error", counters.error().message()));
  }
  return std::nullopt;
}

}  // namespace regrelay
