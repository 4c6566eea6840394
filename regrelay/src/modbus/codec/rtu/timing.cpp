/*
 * Derives the line timing from baud rate and bits per character, and the time a partial frame of a
 * given size is waited for.
 */
#include "modbus/codec/rtu/timing.hpp"

#include <algorithm>

namespace modbus::rtu {

namespace {
constexpr std::uint32_t kMinFrameGapUs = 1750;
constexpr std::uint32_t kWaitBaseExtraUs = 10'000;
}  // namespace

std::optional<RtuTiming> RtuTiming::from_line(std::uint32_t baud_rate,
                                              std::uint32_t bits_per_char) {
  if (baud_rate == 0 || bits_per_char == 0) return std::nullopt;
  // Unsigned 32-bit arithmetic, as for any character size a UART can have.
  const std::uint32_t char_bits = bits_per_char * 1'000'000u;
  const std::uint32_t gap_bits = bits_per_char * 3'500'000u;
  RtuTiming timing;
  // At 9600 baud and 10 bits: char_time_us = ceil(10,000,000 / 9600) = 1042, frame_gap_us =
  // ceil(35,000,000 / 9600) = 3646, tick_period_us = 3645.
  timing.char_time_us = (char_bits + baud_rate - 1) / baud_rate;
  // The floor takes over at high rates: at 38400 baud and 10 bits the 3.5-character time rounds up
  // to 912, so frame_gap_us becomes 1750.
  timing.frame_gap_us =
      std::max(gap_bits / baud_rate + (gap_bits % baud_rate != 0 ? 1u : 0u), kMinFrameGapUs);
  timing.wait_base_us = std::uint64_t{timing.frame_gap_us} + kWaitBaseExtraUs;
  timing.tick_period_us = std::max(gap_bits / baud_rate, kMinFrameGapUs);
  return timing;
}

std::chrono::microseconds RtuTiming::partial_frame_wait(std::size_t held) const noexcept {
  // With 256 or more bytes held, only the base is waited.
  const std::uint64_t missing = held >= 256 ? 0 : 256 - held;
  return std::chrono::microseconds(missing * char_time_us + wait_base_us);
}

}  // namespace modbus::rtu
