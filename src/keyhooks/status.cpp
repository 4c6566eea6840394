/*
 * Turns the texts of /proc/uptime, /proc/stat, /proc/meminfo and /proc/mounts into figures,
 * keeping no state of its own. Lines come from for_each_line and words from next_word, which
 * splits at spaces and tabs, and every number must fill its whole word through from_chars. Doubles
 * pass through clamp_to_unsigned before any conversion to an integer. cpu_load_percent works on
 * two results of parse_cpu_times taken at different times.
 */
#include "status.hpp"

#include <charconv>
#include <cmath>

#include "dotted.hpp"

namespace keyhooks {

namespace {

// Splits off the next blank-separated word.
std::string_view next_word(std::string_view& text) noexcept {
  // For "  12.5 34" the word is "12.5" and text keeps " 34"; blank or empty text gives "" and
  // empties text.
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = text.find_first_of(" \t");
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

// A sign, an empty word or trailing characters such as "12kB" give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class F>
void for_each_line(std::string_view text, F&& fn) {
  // A final newline yields no empty last line, but "a\n\nb" passes an empty middle line.
  while (!text.empty()) {
    const auto end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::uint64_t clamp_to_unsigned(double value, std::uint64_t max) noexcept {
  // Checked before converting: NaN, negative or too large values are undefined to convert.
  if (!(value > 0)) return 0;
  // UINT64_MAX rounds up to 2^64 as a double, so only values at or above that give max; with max
  // 100, 99.7 gives 99.
  if (value >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> uptime_seconds(std::string_view text) noexcept {
  std::string_view rest = text;
  const std::string_view word = next_word(rest);
  if (word.empty()) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), seconds);
  // from_chars also reads "inf" and "nan", hence the finiteness check; "12345.67 5432.10" gives
  // 12345.
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(seconds) ||
      seconds < 0)
    return std::nullopt;
  return clamp_to_unsigned(seconds, UINT64_MAX);
}

std::uint8_t supply_flag(bool initialised, std::uint8_t last, float v) noexcept {
  // Between 1750 and 2250 the last flag stays: from 0, 2000 keeps 0 and 2300 gives 1; from 1, 2000
  // keeps 1 and 1700 gives 0.
  if (!initialised) return v > 1750.0f ? 1 : 0;
  if (last == 1 && v < 1750.0f) return 0;
  if (last == 0 && v > 2250.0f) return 1;
  return last;
}

std::vector<CpuTimes> parse_cpu_times(std::string_view text) {
  std::vector<CpuTimes> cpus;
  for_each_line(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view name = next_word(rest);
    // The per-CPU lines only: "cpu" followed by its number.
    if (name.size() <= 3 || !name.starts_with("cpu") || name[3] < '0' || name[3] > '9') return;
    CpuTimes t;
    // user nice system idle iowait irq softirq steal (guest times are already in user and nice)
    for (int field = 0; field < 8; ++field) {
      const std::string_view word = next_word(rest);
      // A line with fewer than eight numbers counts only those it has; a word that does not parse
      // adds 0.
      if (word.empty()) break;
      const auto ticks = parse_u64(word).value_or(0);
      t.total += ticks;
      if (field == 3 || field == 4) t.idle += ticks;
    }
    cpus.push_back(t);
  });
  return cpus;
}

std::uint8_t cpu_load_percent(const std::vector<CpuTimes>& before,
                              const std::vector<CpuTimes>& after) noexcept {
  if (after.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // A CPU missing from `before` is compared with zeros, so its whole cumulative times count.
    const CpuTimes previous = i < before.size() ? before[i] : CpuTimes{};
    // Counters that went backwards (a CPU replaced) count as not moved.
    if (after[i].total <= previous.total || after[i].idle < previous.idle) continue;
    const double total = static_cast<double>(after[i].total - previous.total);
    const double idle = static_cast<double>(after[i].idle - previous.idle);
    // For total 1000 to 1200 and idle 800 to 950, 200 ticks passed with 150 idle, giving 25 %;
    // skipped CPUs still count in the divisor below.
    sum += idle >= total ? 0.0 : 100.0 * (total - idle) / total;
  }
  return static_cast<std::uint8_t>(clamp_to_unsigned(sum / static_cast<double>(after.size()), 100));
}

MemoryFigures parse_meminfo(std::string_view text) noexcept {
  MemoryFigures m;
  std::optional<std::uint64_t> available, free;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    const auto kib = parse_u64(next_word(rest));
    if (!kib) return;
    // "MemTotal:  2048 kB" gives 2048, stored as 2097152 bytes; a later line with the same key
    // overwrites an earlier one.
    const std::uint64_t bytes = *kib * 1024;
    if (key == "MemTotal") m.total = bytes;
    if (key == "MemAvailable") available = bytes;
    if (key == "MemFree") free = bytes;
  });
  m.available = available ? *available : free.value_or(0);
  return m;
}

bool is_root_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path)
    if (c != '/' && c != '.') return false;
  // Only separators and "." components: "..." and ".." are names or parents, not "/".
  std::string_view rest = path;
  // "/./" splits into "", "." and "", all accepted; "/.." fails on "..".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::optional<std::string> root_mount_point(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    // Only the first root mount is kept, even when several mounts sit at "/".
    if (found) return;
    std::string_view rest = line;
    next_word(rest);  // device
    const std::string_view raw = next_word(rest);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto octal = [&](std::size_t k, char top) { return raw[k] >= '0' && raw[k] <= top; };
      // An escape needs three octal digits, the first 0 to 3 so the byte stays within 255: "\040"
      // gives 4 * 8 = 32, a space. An unfinished or out-of-range escape is copied as it stands.
      if (raw[i] == '\\' && i + 3 < raw.size() && octal(i + 1, '3') && octal(i + 2, '7') &&
          octal(i + 3, '7')) {
        point.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 +
                                          (raw[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(raw[i]);
      }
    }
    if (is_root_path(point)) found = point;
  });
  return found;
}

}  // namespace keyhooks
