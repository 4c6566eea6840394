/*
 * Turns stored serial settings into line settings. Every out-of-range field is clamped to a
 * default, and only a zero rate is refused. It also strips the device directory from a port path.
 */
#include "serial_port/line_settings.hpp"

#include "database/records.hpp"
#include "serial_port/serial_error.hpp"

namespace regrelay {

common::Result<LineSettings, std::error_code> line_settings(const SerialSettings& settings) {
  if (settings.baud_rate == 0) return common::fail(make_error_code(SerialError::zero_baud_rate));
  LineSettings line;
  line.baud_rate = settings.baud_rate;
  // For example, 4 or 9 data bits both become 8, and 7 stays 7.
  line.data_bits = settings.data_bits >= 5 && settings.data_bits <= 7 ? settings.data_bits : 8;
  line.parity = settings.parity == 1   ? Parity::even
                : settings.parity == 2 ? Parity::odd
                                       : Parity::none;
  line.stop_bits = settings.stop_bits == 2 ? 2 : 1;
  return line;
}

std::string_view device_name(std::string_view path) noexcept {
  constexpr std::string_view kDev = "/dev/";
  while (path.starts_with(kDev)) path.remove_prefix(kDev.size());
  return path;
}

}  // namespace regrelay
