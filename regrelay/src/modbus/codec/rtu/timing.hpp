// Line timing of an RTU codec, derived once from the port's baud rate and bits per character
// (start, data, parity and stop bits). Frames are never split by gaps; these values only pace our
// own transmissions and bound how long a partial frame is waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace modbus::rtu {

struct RtuTiming {
  std::uint64_t char_time_us = 0;    // one character, rounded up
  std::uint32_t frame_gap_us = 0;    // 3.5 characters, rounded up, at least 1750
  std::uint64_t wait_base_us = 0;    // frame_gap_us + 10 ms
  std::uint32_t tick_period_us = 0;  // 3.5 characters, rounded down, at least 1750

  // Nothing for a baud rate or character size of 0: no timing can be derived, and no codec may be
  // built for such a port.
  static std::optional<RtuTiming> from_line(std::uint32_t baud_rate, std::uint32_t bits_per_char);

  // How long a partial frame of `held` bytes is waited for: time for the rest of a 256-byte frame
  // plus the base.
  std::chrono::microseconds partial_frame_wait(std::size_t held) const noexcept;

  bool operator==(const RtuTiming&) const = default;
};

}  // namespace modbus::rtu
