// The link's optional measurement modes, switched on by environment variables of the server:
// BENCHMARK (master switch, also the sender's per-batch timing), TIMER_BASED_BENCHMARK (frames
// received per TIMER_MS interval) and COUNT_BASED_BENCHMARK (statistics of the time between
// received frames over BENCH_MAX_MSG_COUNT frames). They only add log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corelink {

using Clock = std::chrono::steady_clock;

struct BenchmarkSettings {
  bool enabled = false;  // BENCHMARK
  bool timer_based = false;
  bool count_based = false;
  std::uint64_t timer_ms = 4;
  std::uint32_t max_count = 1000;

  // From the process environment.
  static BenchmarkSettings from_environment();
  // From given values (nullopt: unset); what from_environment reads.
  static BenchmarkSettings from(std::optional<std::string_view> benchmark,
                                std::optional<std::string_view> timer_based,
                                std::optional<std::string_view> count_based,
                                std::optional<std::string_view> timer_ms,
                                std::optional<std::string_view> max_count);

  // The interval as a clock duration; an interval too long for the clock saturates.
  Clock::duration interval() const noexcept;
};

// Whether the variable is set and its value valid UTF-8.
bool env_switch(const char* name);

// An unsigned decimal with an optional leading '+'; nothing when it is not one or overflows.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// A duration with its unit, as in 1.234ms, 17µs or 2.5s.
std::string format_duration(Clock::duration d);

// Statistics over one window of samples.
struct SampleStats {
  Clock::duration min{}, max{}, sum{}, avg{}, median{};
};
// Sorts the samples; nothing for an empty window.
std::optional<SampleStats> sample_stats(std::vector<Clock::duration>& samples);

// The receiver's benchmark state of one run of its frame loop.
class ReceiveBenchmark {
 public:
  ReceiveBenchmark(const BenchmarkSettings& settings, Clock::time_point now);
  void count_frame() noexcept { ++frames_; }
  // After a frame whose value was written.
  void after_write(Clock::time_point now);

 private:
  const BenchmarkSettings& settings_;
  std::uint32_t frames_ = 0;
  Clock::time_point last_;
  Clock::time_point interval_end_;
  std::vector<Clock::duration> samples_;
};

}  // namespace corelink
