// The driver's line counters of a serial port (TIOCGICOUNT) and the SerialStatus fields they
// feed.
#pragma once

#include <cstdint>
#include <system_error>

#include "common/result.hpp"
#include "database/records.hpp"

namespace regrelay {

// What the driver has counted since it started (not since the port was opened).
struct LineCounters {
  std::uint32_t overrun_errors = 0;
  std::uint32_t framing_errors = 0;
  std::uint32_t parity_errors = 0;
  std::uint32_t received = 0;
  std::uint32_t transmitted = 0;
  friend bool operator==(const LineCounters&, const LineCounters&) = default;
};

// Asks the driver of the terminal `fd`. Fails on pseudo-terminals and on many USB adapters,
// whose drivers keep no counters.
common::Result<LineCounters, std::error_code> read_line_counters(int fd) noexcept;

// Stores the counters in subindices 1 to 5 of a SerialStatus record; only a value that differs
// from the stored one is flagged for the next update.
inline void apply_counters(const LineCounters& counters, StatusRecord& status) {
  status.update(1, counters.overrun_errors);
  status.update(2, counters.framing_errors);
  status.update(3, counters.parity_errors);
  status.update(4, counters.received);
  status.update(5, counters.transmitted);
}

}  // namespace regrelay
