// Only this file includes <asm/termbits.h>: its struct termios and flag macros clash with
// <termios.h>, which the rest of the serial port uses.
#include "serial_port/line_control.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace regrelay {

namespace {

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

// Maps 5, 6 and 7 to their CSIZE codes. Every other count, 8 included, gives CS8, which matches
// what line_settings() passes.
std::uint32_t character_size(std::uint8_t data_bits) noexcept {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

}  // namespace

TerminalFlags line_flags(TerminalFlags current, const LineSettings& line) noexcept {
  TerminalFlags flags = current;

  std::uint32_t& c = flags.control;
  // Every field set below is cleared first, along with the standard-rate codes in CBAUD and
  // CIBAUD, so bits from an earlier setting cannot mix with the new ones. CMSPAR is cleared and
  // never set, so mark and space parity stay off.
  c &= ~static_cast<std::uint32_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB |
                                   CRTSCTS);
  // BOTHER in the output rate field and, shifted by IBSHIFT, in the input rate field makes the
  // kernel take c_ospeed and c_ispeed as plain bit/s.
  c |= BOTHER | (BOTHER << IBSHIFT);
  c |= character_size(line.data_bits);
  if (line.parity != Parity::none) c |= PARENB;
  if (line.parity == Parity::odd) c |= PARODD;
  if (line.stop_bits == 2) c |= CSTOPB;
  c |= CREAD | CLOCAL;

  std::uint32_t& i = flags.input;
  i &= ~static_cast<std::uint32_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR);
  // For example, 8E1 gets PARENB and INPCK, 8O1 gets PARENB, PARODD and INPCK, and 8N1 gets only
  // IGNPAR.
  i |= line.parity == Parity::none ? IGNPAR : INPCK;
  return flags;
}

std::error_code set_line(int fd, const LineSettings& line) noexcept {
  struct termios2 attributes {};
  // The current attributes are read first so that the output and local flags and the control
  // characters set by raw mode survive. Only the input and control words and the two rates are
  // replaced.
  if (::ioctl(fd, TCGETS2, &attributes) != 0) return last_error();
  const TerminalFlags flags = line_flags({attributes.c_iflag, attributes.c_cflag}, line);
  attributes.c_iflag = flags.input;
  attributes.c_cflag = flags.control;
  attributes.c_ispeed = line.baud_rate;
  attributes.c_ospeed = line.baud_rate;
  if (::ioctl(fd, TCSETS2, &attributes) != 0) return last_error();
  return {};
}

common::Result<LineSpeed, std::error_code> line_speed(int fd) noexcept {
  struct termios2 attributes {};
  if (::ioctl(fd, TCGETS2, &attributes) != 0) return common::fail(last_error());
  return LineSpeed{attributes.c_ispeed, attributes.c_ospeed};
}

}  // namespace regrelay
