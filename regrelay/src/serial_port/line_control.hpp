// The line's speed and character format on an open terminal, through the kernel's extended
// terminal attributes (termios2 with BOTHER), so that any rate is set exactly and not rounded to
// the standard table. Its implementation is the only file that sees <asm/termbits.h>, whose
// definitions clash with <termios.h>.
#pragma once

#include <cstdint>
#include <system_error>

#include "common/result.hpp"
#include "serial_port/line_settings.hpp"

namespace regrelay {

// The input and control flag words of a terminal (c_iflag, c_cflag).
struct TerminalFlags {
  std::uint32_t input = 0;
  std::uint32_t control = 0;
  friend bool operator==(const TerminalFlags&, const TerminalFlags&) = default;
};

// `current` with the line set as `line`: an arbitrary rate in both directions, the character
// size, parity and stop bits, receiver on, modem control lines ignored, no hardware or software
// flow control; input parity checking when there is parity, parity errors ignored otherwise.
TerminalFlags line_flags(TerminalFlags current, const LineSettings& line) noexcept;

// Applies line_flags() and the rate to the terminal `fd` (which should be blocking meanwhile).
std::error_code set_line(int fd, const LineSettings& line) noexcept;

struct LineSpeed {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
};
// The rates the terminal `fd` reports, in bit/s.
common::Result<LineSpeed, std::error_code> line_speed(int fd) noexcept;

}  // namespace regrelay
