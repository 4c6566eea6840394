/*
 * Parses bounded unsigned decimals (the eRPC port reuses this with a 16-bit limit), joins paths,
 * formats UTC times and flattens reply text. ExecTimeWindow keeps a ring of samples and recomputes
 * its figures on each add.
 */
#include "text.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace cyclehost {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, so value never passes max: with max 65535 and value
    // 6553, digit 5 passes because (65535-5)/10 is 6553, and digit 6 fails because the bound drops
    // to 6552.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint16_t erpc_port_from(std::optional<std::string_view> argument) noexcept {
  if (!argument) return kDefaultErpcPort;
  const auto port = parse_unsigned(*argument, 65535);
  return port ? static_cast<std::uint16_t>(*port) : kDefaultErpcPort;
}

std::string workdir_path(std::string_view workdir, std::string_view name) {
  while (workdir.ends_with('/')) workdir.remove_suffix(1);
  while (name.starts_with('/')) name.remove_prefix(1);
  std::string path(workdir);
  path.push_back('/');
  path.append(name);
  return path;
}

std::string rfc3339(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // Whole seconds beyond the nanosecond field carry over.
  seconds += nanoseconds / 1000000000u;
  // 1500000000 ns adds one second and leaves 500000000, which is shown as ".5".
  nanoseconds %= 1000000000u;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanoseconds != 0) {
    // The fraction is zero-padded to nine digits, then trailing zeros are stripped, so 250000000
    // gives "25". It is non-zero here, so stripping never empties it.
    std::string fraction = fmt::format("{:09}", nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
    text.push_back('.');
    text.append(fraction);
  }
  text.push_back('Z');
  return text;
}

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

ExecTimeWindow::Figures ExecTimeWindow::add(double sample) noexcept {
  samples_[next_] = sample;
  next_ = (next_ + 1) % kSize;
  if (count_ < kSize) ++count_;
  double sum = 0;
  double maximum = std::numeric_limits<double>::lowest();
  // Slots fill from 0 until the ring is full, so the first count_ slots always hold every stored
  // sample. Samples 1, 2 and 6 give average 3 and maximum 6.
  for (std::size_t i = 0; i < count_; ++i) {
    sum += samples_[i];
    if (samples_[i] > maximum) maximum = samples_[i];
  }
  return {sum / static_cast<double>(count_), maximum};
}

}  // namespace cyclehost
