// How the settings of a serial port become the character format and speed of its line.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace regrelay {

struct SerialSettings;

enum class Parity : std::uint8_t { none, even, odd };

// The line as it is set on the terminal.
struct LineSettings {
  std::uint32_t baud_rate = 0;  // bit/s, never 0
  std::uint8_t data_bits = 8;   // 5 to 8
  Parity parity = Parity::none;
  std::uint8_t stop_bits = 1;  // 1 or 2

  // Start bit, data bits, the parity bit if any, stop bits: 8N1 is 10, 8E1 11.
  std::uint8_t bits_per_char() const noexcept {
    return static_cast<std::uint8_t>(1 + data_bits + (parity == Parity::none ? 0 : 1) + stop_bits);
  }
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// data bits 5, 6 or 7 as such, anything else 8; parity 1 even, 2 odd, anything else none; stop
// bits 2 as such, anything else 1; the baud rate exactly, any rate but 0, which has no character
// time and fails with SerialError::zero_baud_rate.
common::Result<LineSettings, std::error_code> line_settings(const SerialSettings& settings);

// The device path without its leading "/dev/" (every one of them): the prefix of the codecs' log
// lines. "/dev/ttyS1" gives "ttyS1", "ttyUSB0" stays as it is.
std::string_view device_name(std::string_view path) noexcept;

}  // namespace regrelay
