// The serial line as set from a port's settings: character format, speed, terminal flags, the
// port's name, and the status fields fed by the driver's counters.
#include <termios.h>

#include <gtest/gtest.h>

#include "database/records.hpp"
#include "serial_port/counters.hpp"
#include "serial_port/line_control.hpp"
#include "serial_port/line_settings.hpp"
#include "serial_port/serial_error.hpp"

namespace {

using regrelay::LineSettings;
using regrelay::Parity;
using regrelay::SerialSettings;

struct LineCase {
  SerialSettings settings;
  LineSettings line;
  unsigned bits_per_char;
};

TEST(SerialLine, SettingsMapOntoTheLine) {
  const LineCase cases[] = {
      {{19200, 8, 2, 1}, {19200, 8, Parity::odd, 1}, 11},
      {{19200, 8, 1, 1}, {19200, 8, Parity::even, 1}, 11},
      {{9600, 8, 0, 1}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 7, 1, 2}, {9600, 7, Parity::even, 2}, 11},
      {{1200, 5, 0, 1}, {1200, 5, Parity::none, 1}, 7},
      {{1200, 6, 2, 2}, {1200, 6, Parity::odd, 2}, 10},
      // Outside the usual ranges: 8 data bits, no parity, one stop bit.
      {{9600, 9, 0, 1}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 0, 0, 1}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 4, 0, 1}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 8, 3, 1}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 8, 255, 1}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 8, 0, 0}, {9600, 8, Parity::none, 1}, 10},
      {{9600, 8, 0, 3}, {9600, 8, Parity::none, 1}, 10},
      // Rates off the standard table stay exactly as they are.
      {{250000, 8, 1, 1}, {250000, 8, Parity::even, 1}, 11},
      {{1, 8, 0, 1}, {1, 8, Parity::none, 1}, 10},
      {{4294967295u, 8, 0, 2}, {4294967295u, 8, Parity::none, 2}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.settings.baud_rate << " " << int{c.settings.data_bits} << "/"
                 << int{c.settings.parity} << "/" << int{c.settings.stop_bits});
    const auto line = regrelay::line_settings(c.settings);
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(line->bits_per_char(), c.bits_per_char);
  }
}

TEST(SerialLine, BaudRateZeroIsRefused) {
  const auto line = regrelay::line_settings(SerialSettings{0, 8, 0, 1});
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), regrelay::SerialError::zero_baud_rate);
  EXPECT_EQ(line.error().message(), "Baud rate 0 is not a valid line speed");
}

// What the terminal's flag words say about the line, read with <termios.h>'s names (the same
// bits as the kernel's).
struct Seen {
  tcflag_t size;
  bool parity, odd, two_stop;
  bool check_parity, ignore_parity_errors;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(regrelay::TerminalFlags flags) {
  return {flags.control & CSIZE,         (flags.control & PARENB) != 0,
          (flags.control & PARODD) != 0, (flags.control & CSTOPB) != 0,
          (flags.input & INPCK) != 0,    (flags.input & IGNPAR) != 0};
}

TEST(SerialLine, TerminalFlagsCarryTheLine) {
  // The kernel's "any other rate": the speed is in the rate fields, not in the flags.
  constexpr tcflag_t kOtherRate = 0010000;
  constexpr tcflag_t kInputRateShift = 16;
  struct Case {
    LineSettings line;
    Seen expected;
  };
  const Case cases[] = {
      {{19200, 8, Parity::none, 1}, {CS8, false, false, false, false, true}},
      {{19200, 8, Parity::even, 1}, {CS8, true, false, false, true, false}},
      {{19200, 8, Parity::odd, 1}, {CS8, true, true, false, true, false}},
      {{9600, 7, Parity::even, 2}, {CS7, true, false, true, true, false}},
      {{9600, 6, Parity::none, 2}, {CS6, false, false, true, false, true}},
      {{250000, 5, Parity::odd, 1}, {CS5, true, true, false, true, false}},
  };
  // From a terminal left with flow control, a standard rate, mark parity and other settings,
  // and from one with nothing set: the same line either way.
  const regrelay::TerminalFlags starts[] = {
      {IXON | IXOFF | IXANY | INPCK | IGNPAR | ICRNL,
       B9600 | CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL},
      {0, 0},
  };
  for (const auto& start : starts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.line.baud_rate << " " << int{c.line.data_bits} << " "
                                      << static_cast<int>(c.line.parity) << " "
                                      << int{c.line.stop_bits} << " from " << start.control);
      const auto flags = regrelay::line_flags(start, c.line);
      EXPECT_EQ(seen(flags), c.expected);
      EXPECT_EQ(flags.control & CBAUD, kOtherRate);
      EXPECT_EQ((flags.control >> kInputRateShift) & CBAUD, kOtherRate);
      EXPECT_EQ(flags.control & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
      EXPECT_EQ(flags.control & (CRTSCTS | CMSPAR), 0u);
      EXPECT_EQ(flags.input & (IXON | IXOFF | IXANY), 0u);
      // Bits that are not the line's are left as they were.
      EXPECT_EQ(flags.control & HUPCL, start.control & HUPCL);
      EXPECT_EQ(flags.input & ICRNL, start.input & ICRNL);
    }
  }
}

TEST(SerialLine, PortNameIsTheDevicePathWithoutDev) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyS1", "ttyS1"},
      {"ttyUSB0", "ttyUSB0"},
      {"/dev//dev/ttyS1", "ttyS1"},
      {"/dev/dev/ttyS1", "dev/ttyS1"},
      {"/dev/pts/3", "pts/3"},
      {"/tmp/dev/ttyS1", "/tmp/dev/ttyS1"},
      {"/dev/serial/by-id/x", "serial/by-id/x"},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(regrelay::device_name(path), name) << path;
}

TEST(SerialLine, CountersFeedTheSerialStatusFields) {
  regrelay::StatusRecord status = regrelay::serial_status("ttyS1", /*publish_all=*/false);
  regrelay::apply_counters({1, 2, 3, 400, 500}, status);
  EXPECT_EQ(status.take_changes().values,
            (std::vector<odstore::SubindexValuePair>{{1, std::uint32_t{1}},
                                                     {2, std::uint32_t{2}},
                                                     {3, std::uint32_t{3}},
                                                     {4, std::uint32_t{400}},
                                                     {5, std::uint32_t{500}}}));
  // Only what moved is written again.
  regrelay::apply_counters({1, 2, 3, 410, 520}, status);
  EXPECT_EQ(status.take_changes().values, (std::vector<odstore::SubindexValuePair>{
                                              {4, std::uint32_t{410}}, {5, std::uint32_t{520}}}));
  regrelay::apply_counters({1, 2, 3, 410, 520}, status);
  EXPECT_TRUE(status.take_changes().values.empty());
}

}  // namespace
