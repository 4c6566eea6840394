// The figures of the device status, computed from the texts of /proc and from the supply and
// CPU readings: uptime, the supply flag with its hysteresis, the CPU load between two readings of
// the CPU times, memory in use and the file system mounted at "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyhooks {

// Whole seconds of the first number of /proc/uptime text.
std::optional<std::uint64_t> uptime_seconds(std::string_view text) noexcept;

// The supply flag for voltage `v`: above 1750 on the first reading; later it drops below 1750
// and rises above 2250 only (NaN keeps the last flag; on the first reading it gives 0).
std::uint8_t supply_flag(bool initialised, std::uint8_t last, float v) noexcept;

// Cumulative times of one CPU, in the kernel's ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle and waiting for I/O
  std::uint64_t total = 0;  // all states
};

// The per-CPU lines ("cpu0", "cpu1", ...) of /proc/stat text, in order.
std::vector<CpuTimes> parse_cpu_times(std::string_view text);

// The mean busy percentage of the CPUs between two readings (CPUs matched by position), clamped
// to 0..100 and truncated; a CPU whose times did not move counts 0 %, no CPU at all gives 0.
std::uint8_t cpu_load_percent(const std::vector<CpuTimes>& before,
                              const std::vector<CpuTimes>& after) noexcept;

struct MemoryFigures {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// MemTotal and MemAvailable of /proc/meminfo text (MemFree when MemAvailable is missing), in
// bytes.
MemoryFigures parse_meminfo(std::string_view text) noexcept;

// The mount point of the first mounted file system at "/" in /proc/mounts text (mount points
// compared component by component, octal escapes decoded), or nothing.
std::optional<std::string> root_mount_point(std::string_view text);

// Whether `path` names "/" component by component ("/", "//", "/./").
bool is_root_path(std::string_view path) noexcept;

// A float truncated towards zero into 0..max; NaN and values below 0 give 0.
std::uint64_t clamp_to_unsigned(double value, std::uint64_t max) noexcept;

}  // namespace keyhooks
