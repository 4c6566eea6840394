// A platform tree for tests: the files a device offers under /sys, /proc, /dev/mem, /etc and
// /boot, laid out under a directory that the server gets as PLATFORM_ROOT, together with the
// answers of the networkctl stand-in. The constructor builds a complete default tree (a BRD-qA
// board, version 1.4, with a product code in its OTP); setters change one file each.
//
// Every path argument is the plain platform path ("/proc/uptime"); the tree puts it under the
// root. Files are written whole (written to a temporary name, then renamed), so a server that
// reads one at the same time sees the old or the new text, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One 8-byte record of the OTP nvmem file, little-endian: data, index, len, subindex.
struct OtpRecord {
  std::uint32_t data = 0;
  std::uint16_t index = 0;
  std::uint8_t len = 0;
  std::uint8_t subindex = 0;
};

// The product-code record (index 0x2001, len 8, subindex 2, bits 2 to 5 of data set) carrying
// `code` in bits 16 to 23.
OtpRecord otp_product_code(std::uint8_t code);
// The power-supply record (index 0x1027, len 8, subindex 1) carrying `code` in bits 0 to 15.
OtpRecord otp_power_supply(std::uint16_t code);

// The kernel's counters of one network interface (/sys/class/net/<name>/statistics, mtu).
struct NetCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
  unsigned mtu = 1500;
};

// Times of one CPU in clock ticks, as the per-CPU lines of /proc/stat give them.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
};

// What networkctl reports for an interface with DHCP: one IPv4 address with its prefix length
// and the server that provided it, and the first name server. Octets in text order.
struct NetworkctlAddress {
  std::uint8_t address[4] = {0, 0, 0, 0};
  unsigned prefix = 0;
  std::uint8_t provider[4] = {0, 0, 0, 0};
  std::uint8_t dns[4] = {0, 0, 0, 0};
};
// A `networkctl status IFACE --json=pretty` document for `name` holding `a`: the address at
// /Addresses/0/Address, the prefix at /Addresses/0/PrefixLength, the provider at
// /Addresses/0/ConfigProvider, the name server at /DNS/0/Address (addresses as arrays of four
// numbers).
std::string networkctl_json(std::string_view name, const NetworkctlAddress& a);

class PlatformTree {
 public:
  // Physical address of the reset-flag register read through /dev/mem.
  static constexpr std::uint64_t kRestartRegister = 0x50000408;
  static constexpr std::uint64_t kOtpOffset = 236;
  static constexpr const char* kIio = "/sys/bus/iio/devices/iio:device0";
  static constexpr const char* kNvmem =
      "/sys/devices/platform/soc/5c005000.efuse/stm32-romem0/nvmem";

  // Removes whatever is at `root` and builds the default tree there.
  explicit PlatformTree(std::string root = "/tmp/platform");
  PlatformTree(const PlatformTree&) = delete;
  PlatformTree& operator=(const PlatformTree&) = delete;

  const std::string& root() const { return root_; }
  // `absolute` under the root.
  std::string path(std::string_view absolute) const;

  // Generic file access; write() creates missing parent directories. Throw std::runtime_error.
  void write(std::string_view absolute, std::string_view contents) const;
  std::string read(std::string_view absolute) const;
  bool exists(std::string_view absolute) const;
  void remove(std::string_view absolute) const;  // a file or a whole directory; absent is fine
  mode_t mode(std::string_view absolute) const;  // permission bits

  // IIO: in_voltage<channel>_raw, and the offset and scale shared by the channels. A channel's
  // value is (raw + offset) × scale.
  void set_adc(int channel, float raw) const;
  void set_adc_calibration(float offset, float scale) const;
  // OTP nvmem: `offset` zero bytes, then the records.
  void set_otp(const std::vector<OtpRecord>& records, std::size_t offset = kOtpOffset) const;
  void set_otp_bytes(std::string_view bytes) const;
  // /proc/cpuinfo with a "Serial\t\t: <serial>" line, or without one.
  void set_cpu_serial(std::optional<std::string> serial) const;
  void set_os_release(std::string_view text) const;
  void set_extlinux(std::string_view text) const;
  // The 32-bit word at kRestartRegister in the sparse /dev/mem.
  void set_restart_word(std::uint32_t word) const;
  // /proc/uptime: `seconds` with two decimals, then an idle time.
  void set_uptime(double seconds) const;
  // /sys/class/thermal/thermal_zone0/temp, as written (millidegrees, e.g. "45123").
  void set_temperature(std::string_view text) const;
  // /proc/stat: the "cpu" line (the sum), one "cpuN" line per entry, then the other lines.
  void set_cpu_times(const std::vector<CpuTimes>& cpus) const;
  // /proc/meminfo with MemTotal and MemAvailable in KiB (MemFree and the rest derived).
  void set_meminfo(std::uint64_t total_kib, std::uint64_t available_kib) const;
  // /proc/mounts and /proc/self/mounts, one "device mountpoint type options 0 0" line each.
  void set_mounts(std::string_view text) const;
  // /sys/class/net/<name>: statistics/*, mtu, operstate.
  void set_interface(std::string_view name, const NetCounters& counters) const;
  void remove_interface(std::string_view name) const;
  std::vector<std::string> interface_names() const;  // sorted
  static NetCounters default_counters(std::string_view name);
  // /etc/systemd/network/<iface>.network.
  void set_network_file(std::string_view iface, std::string_view text) const;
  std::string network_file(std::string_view iface) const;

  // The networkctl stand-in's answers (run/networkctl/ under the root).
  void set_networkctl(std::string_view iface, std::string_view json) const;
  void remove_networkctl(std::string_view iface) const;
  // A nonzero status makes `networkctl status IFACE` fail with it; 0 removes the failure.
  void set_networkctl_exit(std::string_view iface, int status) const;
  // Seconds networkctl waits before it answers for `iface`; 0 removes the wait.
  void set_networkctl_delay(std::string_view iface, double seconds) const;
  // One line per run: the arguments joined by " ", a TAB, "stdin=null|closed|other".
  std::vector<std::string> networkctl_calls() const;

  // Where the clock shim of a server on this tree records its clock_settime calls.
  std::string clock_log() const { return path("/run/clockshim/settime.log"); }
  // Its lines ("0 1 500000000 ok"), none when the file does not exist.
  std::vector<std::string> clock_calls() const;

 private:
  void build_defaults() const;

  std::string root_;
};

}  // namespace testsupport
