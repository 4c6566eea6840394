/*
 * Benchmark reporting for received frames. Settings come from environment variables through
 * from_environment() and from(). A ReceiveBenchmark is given the time after each written frame and
 * reports either a frame count per timer interval or timing statistics over a run of frames; timer
 * mode wins when both switches are on. The caller supplies every time point, so no clock is read
 * here.
 */
#include "benchmark.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "odstore/codec.hpp"

namespace corelink {

namespace {
constexpr logging::Target kLog{"corelink::message_receiver"};

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}
// A switch is on when the variable exists and holds valid UTF-8; its text is compared with no
// word.
bool on(std::optional<std::string_view> value) {
  return value && odstore::is_valid_utf8(*value);
}
}  // namespace

bool env_switch(const char* name) {
  return on(env_value(name));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value * 10 + digit never passes max. With max 4294967295,
    // "4294967295" passes and "4294967296" is refused at its last digit.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

BenchmarkSettings BenchmarkSettings::from(std::optional<std::string_view> benchmark,
                                          std::optional<std::string_view> timer_based,
                                          std::optional<std::string_view> count_based,
                                          std::optional<std::string_view> timer_ms,
                                          std::optional<std::string_view> max_count) {
  BenchmarkSettings s;
  s.enabled = on(benchmark);
  s.timer_based = on(timer_based);
  s.count_based = on(count_based);
  // timer_ms is parsed only when that value is on in the same sense, and an unparsable one gives
  // 4. max_count is parsed whenever present and falls back to 1000.
  if (on(timer_ms))
    s.timer_ms = parse_unsigned(*timer_ms, std::numeric_limits<std::uint64_t>::max()).value_or(4);
  if (max_count)
    s.max_count = static_cast<std::uint32_t>(
        parse_unsigned(*max_count, std::numeric_limits<std::uint32_t>::max()).value_or(1000));
  return s;
}

BenchmarkSettings BenchmarkSettings::from_environment() {
  return from(env_value("BENCHMARK"), env_value("TIMER_BASED_BENCHMARK"),
              env_value("COUNT_BASED_BENCHMARK"), env_value("TIMER_MS"),
              env_value("BENCH_MAX_MSG_COUNT"));
}

Clock::duration BenchmarkSettings::interval() const noexcept {
  using std::chrono::milliseconds;
  // Half the clock's range: a deadline "now + interval" never overflows either.
  constexpr auto kLongest = Clock::duration::max() / 2;
  constexpr auto kLongestMs = std::chrono::duration_cast<milliseconds>(kLongest).count();
  // Larger requests are clamped to kLongest rather than converted.
  if (timer_ms >= static_cast<std::uint64_t>(kLongestMs)) return kLongest;
  return milliseconds(static_cast<milliseconds::rep>(timer_ms));
}

std::string format_duration(Clock::duration d) {
  const double ns =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns < 1e3) return fmt::format("{}ns", ns);
  // Three decimals from a microsecond up: 1500000 ns gives "1.500ms". Below 1000 ns the count is
  // printed as it is.
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::optional<SampleStats> sample_stats(std::vector<Clock::duration>& samples) {
  if (samples.empty()) return std::nullopt;
  // Sorts the caller's vector in place, which min, max and median rely on.
  std::sort(samples.begin(), samples.end());
  SampleStats s;
  s.min = samples.front();
  s.max = samples.back();
  s.sum = std::accumulate(samples.begin(), samples.end(), Clock::duration{});
  // These use integer division of ticks, so the average and an even-count median are truncated:
  // [1, 2, 5, 9] ticks give a median of (2 + 5) / 2 = 3.
  s.avg = s.sum / static_cast<Clock::rep>(samples.size());
  const std::size_t n = samples.size();
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return s;
}

ReceiveBenchmark::ReceiveBenchmark(const BenchmarkSettings& settings, Clock::time_point now)
    : settings_(settings), last_(now), interval_end_(now + settings.interval()) {}

void ReceiveBenchmark::after_write(Clock::time_point now) {
  if (!settings_.enabled) return;
  if (settings_.timer_based) {
    // The report comes with the first written frame after the interval ended.
    if (now < interval_end_) return;
    kLog.info(fmt::format("{} in {} ms", frames_, settings_.timer_ms));
    frames_ = 0;
    // The next interval starts at this write, not at the old deadline.
    interval_end_ = now + settings_.interval();
    return;
  }
  if (!settings_.count_based) return;
  // Each sample is the gap since the previous write, or since construction for the first.
  samples_.push_back(now - last_);
  if (frames_ >= settings_.max_count) {
    if (const auto stats = sample_stats(samples_)) {
      kLog.info("Frame timing", logging::field("min_time", format_duration(stats->min)),
                logging::field("max_time", format_duration(stats->max)),
                logging::field("sum_time", format_duration(stats->sum)),
                logging::field("avg_time", format_duration(stats->avg)),
                logging::field("median_time", format_duration(stats->median)));
    }
    samples_.clear();
    frames_ = 0;
  }
  // Only count mode moves last_; in timer mode it stays at the construction time.
  last_ = now;
}

}  // namespace corelink
