// The serial line's own failures, as std::error_code values beside the operating system's.
#pragma once

#include <system_error>

namespace regrelay {

enum class SerialError {
  settings_not_applied = 1,  // the terminal kept other attributes than those written
  zero_baud_rate = 2,        // a line speed of 0 bit/s: no character time, no line
  write_zero = 3,            // the device accepted none of the bytes of a write
};

const std::error_category& serial_category() noexcept;

inline std::error_code make_error_code(SerialError error) noexcept {
  return {static_cast<int>(error), serial_category()};
}

}  // namespace regrelay

template <>
struct std::is_error_code_enum<regrelay::SerialError> : std::true_type {};
