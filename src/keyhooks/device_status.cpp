// "Device/Device Status": restart reason, uptime, supply flag, temperature, CPU load, memory
// and root file system, each read live; one selector per subindex.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>

#include "common/platform_root.hpp"
#include "families.hpp"
#include "file_io.hpp"
#include "registration.hpp"
#include "status.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::device_status"};
constexpr std::string_view kKey = "Device/Device Status";
// The reset flags register is a physical address, reached by mapping the page of the memory device
// that holds it.
constexpr off_t kResetFlagsAddress = 0x50000408;

using common::fail;
using odstore::SubindexValue;
using ReadResult = common::Result<SubindexValue, std::string>;

// The files the status reads, under the platform root, built once.
struct Paths {
  std::string mem = common::platform_path("/dev/mem");
  std::string uptime = common::platform_path("/proc/uptime");
  std::string stat = common::platform_path("/proc/stat");
  std::string meminfo = common::platform_path("/proc/meminfo");
  std::string mounts = common::platform_path("/proc/mounts");
  std::string supply_raw = common::platform_path(kIioDevice) + "/in_voltage19_raw";
  std::string adc_offset = common::platform_path(kIioDevice) + "/in_voltage_offset";
  std::string adc_scale = common::platform_path(kIioDevice) + "/in_voltage_scale";
  std::string temperature = common::platform_path("/sys/class/thermal/thermal_zone0/temp");
};
// Built on the first call and shared after; initialisation of a function-local static is
// thread-safe.
const Paths& paths() {
  static const Paths p;
  return p;
}

// What the status reads remember between calls; created by the first read that needs it.
struct DeviceStatusState {
  // The per-CPU times of the last load read, the baseline the next load is measured against.
  std::vector<CpuTimes> cpu_times;
  // supply_flag is told whether a previous flag exists, and its value, so each flag can depend on
  // the one before.
  bool supply_initialised = false;
  std::uint8_t supply_last = 0;
};

std::vector<CpuTimes> read_cpu_times() {
  auto text = read_text_file(paths().stat);
  return text ? parse_cpu_times(*text) : std::vector<CpuTimes>{};
}

std::mutex g_state_mutex;
std::optional<DeviceStatusState> g_state;  // under g_state_mutex

template <class F>
ReadResult with_state(F&& fn) {
  std::lock_guard lock(g_state_mutex);
  // The first use of the state takes the first CPU baseline, whichever read caused it.
  if (!g_state) g_state.emplace(DeviceStatusState{read_cpu_times(), false, 0});
  return fn(*g_state);
}

ReadResult restart_reason() {
  const ReadResult failed = fail(std::string("failed to determine restart reason"));
  const int fd = ::open(paths().mem.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) return failed;
  const long page = ::sysconf(_SC_PAGESIZE);
  // mmap needs a page-aligned offset: with 4096-byte pages the base is 0x50000000 and the register
  // lies 0x408 bytes into the page.
  const off_t base = kResetFlagsAddress & ~static_cast<off_t>(page - 1);
  // A regular file standing in for the memory must reach the register, or the read would fault.
  struct stat st;
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size < kResetFlagsAddress + 4)) {
    ::close(fd);
    return failed;
  }
  // The descriptor may be closed once the mapping exists; the mapping keeps the page reachable
  // until munmap.
  void* map =
      ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
  ::close(fd);
  if (map == MAP_FAILED) return failed;
  const auto* word = reinterpret_cast<const volatile std::uint32_t*>(static_cast<const char*>(map) +
                                                                     (kResetFlagsAddress - base));
  // The volatile read makes one real load from the mapped register before it is unmapped; only its
  // low 16 bits are reported.
  const std::uint32_t value = *word;
  ::munmap(map, static_cast<std::size_t>(page));
  return SubindexValue(static_cast<std::uint16_t>(value & 0xFFFF));
}

ReadResult uptime() {
  static KeptFile file(paths().uptime);
  std::array<char, 256> buffer;
  const auto text = file.read(buffer);
  // A failed read or unparsable text reports 0 seconds instead of an error.
  const auto seconds = text ? uptime_seconds(*text) : std::nullopt;
  return SubindexValue(static_cast<std::uint32_t>(seconds.value_or(0)));
}

ReadResult supply() {
  // The three ADC files are read outside the lock; any failure returns that file's error and
  // leaves the flag state untouched.
  auto raw = read_f32_file(paths().supply_raw);
  if (!raw) return fail(std::move(raw).error());
  auto offset = read_f32_file(paths().adc_offset);
  if (!offset) return fail(std::move(offset).error());
  auto scale = read_f32_file(paths().adc_scale);
  if (!scale) return fail(std::move(scale).error());
  const float v = (*raw + *offset) * *scale;
  return with_state([&](DeviceStatusState& s) {
    // The first call passes supply_initialised as false; after it the previous flag is passed back
    // in.
    const std::uint8_t flag = supply_flag(s.supply_initialised, s.supply_last, v);
    s.supply_last = flag;
    s.supply_initialised = true;
    return ReadResult(SubindexValue(flag));
  });
}

ReadResult temperature() {
  static KeptFile file(paths().temperature);
  std::array<char, 64> buffer;
  auto text = file.read(buffer);
  if (!text) return fail(std::move(text).error());
  auto milli = f32_of_file_text(*text);
  if (!milli) return fail(std::move(milli).error());
  // The zone reports millidegrees: 45123 becomes 45.123.
  return SubindexValue(*milli / 1000.0f);
}

ReadResult cpu_load() {
  return with_state([](DeviceStatusState& s) {
    auto now = read_cpu_times();
    const std::uint8_t load = cpu_load_percent(s.cpu_times, now);
    // Each read measures the load since the previous read, then makes the new snapshot the
    // baseline.
    s.cpu_times = std::move(now);
    return ReadResult(SubindexValue(load));
  });
}

ReadResult memory(bool used) {
  // Takes the state lock only to serialise the reads; the state itself is unused.
  return with_state([&](DeviceStatusState&) {
    auto text = read_text_file(paths().meminfo);
    const MemoryFigures m = text ? parse_meminfo(*text) : MemoryFigures{};
    // Available is capped at total so used never wraps below zero.
    const std::uint64_t value = used ? m.total - std::min(m.available, m.total) : m.total;
    return ReadResult(SubindexValue(static_cast<std::uint32_t>(value)));
  });
}

ReadResult root_filesystem(bool used) {
  return with_state([&](DeviceStatusState&) -> ReadResult {
    auto text = read_text_file(paths().mounts);
    const auto point = text ? root_mount_point(*text) : std::nullopt;
    struct statvfs fs;
    // The mount point from /proc/mounts is also looked up under the platform root.
    if (!point || ::statvfs(common::platform_path(*point).c_str(), &fs) != 0)
      return fail(std::string("Root filesystem not found"));
    const std::uint64_t total = std::uint64_t{fs.f_blocks} * fs.f_frsize;
    // f_bavail counts the blocks free to unprivileged users, so blocks reserved for the superuser
    // count as used.
    const std::uint64_t available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    // Reported as a 64-bit byte count, unlike the 32-bit memory figures.
    return SubindexValue(used ? total - std::min(available, total) : total);
  });
}

// The selector is the position in install_device_status's subindex table, not the subindex itself.
ReadResult status_item(std::uint8_t selector) {
  switch (selector) {
    case 0:
      return restart_reason();
    case 1:
      return uptime();
    case 2:
      return supply();
    case 3:
      return temperature();
    case 4:
      return cpu_load();
    case 5:
      return memory(true);
    case 6:
      return memory(false);
    case 7:
      return root_filesystem(true);
    case 8:
      return root_filesystem(false);
    default:
      return fail(std::string("Invalid status selector"));
  }
}

}  // namespace

void install_device_status() {
  // Selector 0 serves subindex 1, selector 4 serves subindex 14 and selector 8 serves subindex 18.
  static constexpr std::array<std::uint8_t, 9> kSubindices{1, 3, 4, 6, 14, 15, 16, 17, 18};
  with_object_to_register(kLog, "KEY", kKey, [](odstore::DictionaryObject& object) {
    // Each callback captures its own selector by value.
    for (std::uint8_t selector = 0; selector < kSubindices.size(); ++selector)
      register_get_callback(object, kKey, kSubindices[selector],
                            [selector] { return status_item(selector); });
  });
}

}  // namespace keyhooks
