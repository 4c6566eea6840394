// Texts of the PLC host's commands and module arguments: unsigned numbers with an optional "+",
// the eRPC port, RFC 3339 times of log entries, and reply texts kept to one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cyclehost {

inline constexpr std::uint16_t kDefaultErpcPort = 61194;
inline constexpr std::string_view kDefaultWorkdir = "/home/root/beremiz_workdir";

// An unsigned decimal of at most `max`, with at most one leading "+"; none for anything else
// (empty, other characters, a lone "+", a value above `max`).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) noexcept;

// The eRPC port from the second module argument: the default when it is missing or no valid
// unsigned 16-bit decimal.
std::uint16_t erpc_port_from(std::optional<std::string_view> argument) noexcept;

// `workdir` + "/" + `name` with a single "/" between them.
std::string workdir_path(std::string_view workdir, std::string_view name);

// The time `seconds` + `nanoseconds` after the Unix epoch in RFC 3339 form (UTC, "Z"), with the
// fraction only when it is not 0, trailing zeros removed: 2024-03-05T07:08:09.25Z.
std::string rfc3339(std::uint64_t seconds, std::uint32_t nanoseconds);

// `text` with CR and LF replaced by spaces: a reply line must stay one line.
std::string one_line(std::string_view text);

// The 30-sample window behind the published execution time. Average and maximum are computed
// over the samples in the window on every call, so an outlier or a NaN counts only while it is in
// the window.
class ExecTimeWindow {
 public:
  static constexpr std::size_t kSize = 30;
  struct Figures {
    double average;
    double maximum;
  };
  Figures add(double sample) noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  double samples_[kSize] = {};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace cyclehost
