/*
 * Builds and edits a fake root file system for tests. Each setter renders one system file (under
 * proc, sys, etc, run, boot or dev) and writes it under the root. The constructor strips trailing
 * slashes, wipes the root and calls build_defaults, so every tree starts as the same default board
 * that later setters change. path() maps absolute paths under the root. write() replaces a file
 * through a temporary and a rename; set_restart_word instead writes in place. networkctl_calls and
 * clock_calls return the lines of call logs found in the tree.
 */
#include "support/platform_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The message carries strerror(errno), so this must be called while errno still holds the failing
// call's error.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// "%.9g" gives enough significant digits to round-trip a float without trailing zeros: 0.5f gives
// "0.5" and 2060.0f gives "2060".
std::string float_text(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// For example, {192, 168, 1, 10} gives "[ 192, 168, 1, 10 ]", a JSON array.
std::string json_octets(const std::uint8_t (&octets)[4]) {
  return "[ " + std::to_string(octets[0]) + ", " + std::to_string(octets[1]) + ", " +
         std::to_string(octets[2]) + ", " + std::to_string(octets[3]) + " ]";
}

// Splits on newlines; a trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sizes of the default board: 2 CPUs, about 1 GiB of memory.
constexpr std::uint64_t kMemTotalKib = 1017856;
constexpr std::uint64_t kMemAvailableKib = 612344;

constexpr const char* kCpuinfoHead =
    "processor\t: 0\n"
    "model name\t: ARMv7 Processor rev 5 (v7l)\n"
    "BogoMIPS\t: 48.00\n"
    "Features\t: half thumb fastmult vfp edsp thumbee neon vfpv3 tls vfpv4 idiva idivt vfpd32 "
    "lpae evtstrm\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xc07\n"
    "CPU revision\t: 5\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: ARMv7 Processor rev 5 (v7l)\n"
    "BogoMIPS\t: 48.00\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU part\t: 0xc07\n"
    "CPU revision\t: 5\n"
    "\n"
    "Hardware\t: STM32 (Device Tree Support)\n"
    "Revision\t: 0000\n";

constexpr const char* kOsRelease =
    "ID=controller\n"
    "NAME=\"Controller OS\"\n"
    "VERSION=\"1.4\"\n"
    "VERSION_ID=1.4\n"
    "PRETTY_NAME=\"Controller OS 1.4\"\n";

constexpr const char* kExtlinux =
    "# Generic boot configuration\n"
    "menu title Select the boot mode\n"
    "TIMEOUT 20\n"
    "DEFAULT controller\n"
    "LABEL controller\n"
    "\tKERNEL /uImage\n"
    "\tFDTDIR /\n"
    "\tAPPEND root=/dev/mmcblk1p4 rootwait rw console=ttySTM0,115200\n";

constexpr const char* kMounts =
    "/dev/mmcblk1p4 / ext4 rw,relatime 0 0\n"
    "devtmpfs /dev devtmpfs rw,relatime,size=400000k,nr_inodes=100000,mode=755 0 0\n"
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /tmp tmpfs rw,nosuid,nodev 0 0\n"
    "/dev/mmcblk1p5 /usr/local ext4 rw,relatime 0 0\n";

constexpr const char* kLan1Network =
    "[Match]\n"
    "Name=lan1\n"
    "\n"
    "[Network]\n"
    "Address=192.168.1.10/24\n"
    "Gateway=192.168.1.1\n"
    "DNS=10.0.0.1 10.0.0.2\n";

constexpr const char* kLan2Network =
    "[Match]\n"
    "Name=lan2\n"
    "\n"
    "[Network]\n"
    "DHCP=yes\n";

}  // namespace

// The code sits in bits 16-23 above a fixed low 0x3C, so code 5 gives 0x0005003C.
OtpRecord otp_product_code(std::uint8_t code) {
  return {std::uint32_t{code} << 16 | 0x3C, 0x2001, 8, 2};
}

OtpRecord otp_power_supply(std::uint16_t code) {
  return {code, 0x1027, 8, 1};
}

std::string networkctl_json(std::string_view name, const NetworkctlAddress& a) {
  std::string text = R"({
  "Index" : 3,
  "Name" : "@NAME@",
  "Type" : "ether",
  "OperationalState" : "routable",
  "NetworkFile" : "/etc/systemd/network/@NAME@.network",
  "Addresses" : [
    {
      "Family" : 2,
      "Address" : @ADDRESS@,
      "PrefixLength" : @PREFIX@,
      "Scope" : 0,
      "ConfigSource" : "DHCPv4",
      "ConfigProvider" : @PROVIDER@,
      "ConfigState" : "configured"
    }
  ],
  "DNS" : [
    {
      "Family" : 2,
      "Address" : @DNS@,
      "ConfigSource" : "DHCPv4",
      "ConfigProvider" : @PROVIDER@
    }
  ]
}
)";
  const std::pair<std::string_view, std::string> fields[] = {
      {"@NAME@", std::string(name)},
      {"@ADDRESS@", json_octets(a.address)},
      {"@PREFIX@", std::to_string(a.prefix)},
      {"@PROVIDER@", json_octets(a.provider)},
      {"@DNS@", json_octets(a.dns)}};
  // Each search resumes after the inserted value, so a value that contains a placeholder cannot
  // loop. Every occurrence is replaced: @PROVIDER@ appears twice.
  for (const auto& [placeholder, value] : fields)
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  return text;
}

PlatformTree::PlatformTree(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  std::error_code ec;
  // A missing root is not an error; whatever was there before is discarded.
  fs::remove_all(root_, ec);
  fs::create_directories(root_);
  build_defaults();
}

std::string PlatformTree::path(std::string_view absolute) const {
  std::string p = root_;
  // A path without a leading slash gets one, so "proc/x" and "/proc/x" map to the same file.
  if (!absolute.starts_with('/')) p.push_back('/');
  p.append(absolute);
  return p;
}

void PlatformTree::write(std::string_view absolute, std::string_view contents) const {
  const std::string target = path(absolute);
  fs::create_directories(fs::path(target).parent_path());
  // The temporary sits beside the target, so the rename stays on one file system. A reader sees
  // either the old or the new contents, never a partial file.
  const std::string temporary = target + ".tree-new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", temporary);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    // An interrupted write is retried, and short writes loop until every byte is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("cannot write", temporary);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot rename onto", target);
}

std::string PlatformTree::read(std::string_view absolute) const {
  const std::string file = path(absolute);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PlatformTree::exists(std::string_view absolute) const {
  std::error_code ec;
  // symlink_status counts a dangling symlink as present; a stat error reads as absent.
  return fs::exists(fs::symlink_status(path(absolute), ec));
}

void PlatformTree::remove(std::string_view absolute) const {
  std::error_code ec;
  // remove_all on a missing path is not an error, so removing an absent file succeeds;
  // set_networkctl_exit and set_networkctl_delay rely on this.
  fs::remove_all(path(absolute), ec);
  if (ec) throw std::runtime_error("cannot remove " + path(absolute) + ": " + ec.message());
}

mode_t PlatformTree::mode(std::string_view absolute) const {
  struct stat st {};
  if (::stat(path(absolute).c_str(), &st) != 0) fail("cannot stat", path(absolute));
  // Keeps the permission bits, with setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

void PlatformTree::set_adc(int channel, float raw) const {
  // Example: channel 19 with raw 4800 writes "4800\n" to in_voltage19_raw.
  write(std::string(kIio) + "/in_voltage" + std::to_string(channel) + "_raw",
        float_text(raw) + "\n");
}

void PlatformTree::set_adc_calibration(float offset, float scale) const {
  write(std::string(kIio) + "/in_voltage_offset", float_text(offset) + "\n");
  write(std::string(kIio) + "/in_voltage_scale", float_text(scale) + "\n");
}

void PlatformTree::set_otp(const std::vector<OtpRecord>& records, std::size_t offset) const {
  // `offset` zero bytes come first. Then each record takes 8 bytes: data in 4 bytes little-endian,
  // index in 2 bytes little-endian, len, then subindex.
  std::string bytes(offset, '\0');
  for (const OtpRecord& r : records) {
    const unsigned char b[8] = {static_cast<unsigned char>(r.data),
                                static_cast<unsigned char>(r.data >> 8),
                                static_cast<unsigned char>(r.data >> 16),
                                static_cast<unsigned char>(r.data >> 24),
                                static_cast<unsigned char>(r.index),
                                static_cast<unsigned char>(r.index >> 8),
                                r.len,
                                r.subindex};
    bytes.append(reinterpret_cast<const char*>(b), sizeof b);
  }
  set_otp_bytes(bytes);
}

void PlatformTree::set_otp_bytes(std::string_view bytes) const {
  write(kNvmem, bytes);
}

void PlatformTree::set_cpu_serial(std::optional<std::string> serial) const {
  std::string text = kCpuinfoHead;
  // Without a serial the file has no Serial line at all.
  if (serial) text += "Serial\t\t: " + *serial + "\n";
  write("/proc/cpuinfo", text);
}

void PlatformTree::set_os_release(std::string_view text) const {
  write("/etc/os-release", text);
}

void PlatformTree::set_extlinux(std::string_view text) const {
  write("/boot/extlinux/extlinux.conf", text);
}

void PlatformTree::set_restart_word(std::uint32_t word) const {
  // A sparse file reaching past the register's page: a few KiB on disk. Written in place, since
  // the server maps it.
  const std::string file = path("/dev/mem");
  fs::create_directories(fs::path(file).parent_path());
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open", file);
  // OR-ing with 0xFFF and adding 1 rounds up to the end of the 4 KiB page holding the register; an
  // address of 0x1234 gives 0x2000.
  const auto page_end = static_cast<off_t>((kRestartRegister | 0xFFF) + 1);
  const unsigned char b[4] = {
      static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
      static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
  // ftruncate sets the file to the page end; the word is then written little-endian at the
  // register's offset. Both steps must succeed.
  const bool ok = ::ftruncate(fd, page_end) == 0 &&
                  ::pwrite(fd, b, sizeof b, static_cast<off_t>(kRestartRegister)) == sizeof b;
  ::close(fd);
  if (!ok) fail("cannot write", file);
}

void PlatformTree::set_uptime(double seconds) const {
  char text[64];
  // The second field is 1.9 times the first, so 12345.67 gives "12345.67 23456.77".
  std::snprintf(text, sizeof text, "%.2f %.2f\n", seconds, seconds * 1.9);
  write("/proc/uptime", text);
}

void PlatformTree::set_temperature(std::string_view text) const {
  write("/sys/class/thermal/thermal_zone0/temp", std::string(text) + "\n");
}

void PlatformTree::set_cpu_times(const std::vector<CpuTimes>& cpus) const {
  const auto line = [](const std::string& name, const CpuTimes& t) {
    return name + " " + std::to_string(t.user) + " " + std::to_string(t.nice) + " " +
           std::to_string(t.system) + " " + std::to_string(t.idle) + " " +
           std::to_string(t.iowait) + " " + std::to_string(t.irq) + " " +
           std::to_string(t.softirq) + " " + std::to_string(t.steal) + " 0 0\n";
  };
  CpuTimes total;
  for (const CpuTimes& t : cpus) {
    total.user += t.user;
    total.nice += t.nice;
    total.system += t.system;
    total.idle += t.idle;
    total.iowait += t.iowait;
    total.irq += t.irq;
    total.softirq += t.softirq;
    total.steal += t.steal;
  }
  // The name "cpu " plus the separating space gives the two spaces of the /proc/stat total line.
  // Each total field is the sum over all CPUs.
  std::string text = line("cpu ", total);
  for (std::size_t i = 0; i < cpus.size(); ++i) text += line("cpu" + std::to_string(i), cpus[i]);
  // The rest of the file is fixed text.
  text +=
      "intr 4410256 0 0 0 0 0 0 0 0 0 0\n"
      "ctxt 7745201\n"
      "btime 1765700000\n"
      "processes 5874\n"
      "procs_running 1\n"
      "procs_blocked 0\n"
      "softirq 2113570 0 481151 112 123076 0 0 120543 727389 0 661299\n";
  write("/proc/stat", text);
}

void PlatformTree::set_meminfo(std::uint64_t total_kib, std::uint64_t available_kib) const {
  // Every other figure derives from the two inputs. With the defaults, available 612344 gives free
  // 306172, buffers 38271 and cached 204114; total 1017856 gives active 254464 and inactive
  // 203571.
  const std::uint64_t free_kib = available_kib / 2;
  const auto entry = [](const char* name, std::uint64_t kib) {
    char line[64];
    // The name is left-aligned in 16 columns and the number right-aligned in 8, in the
    // /proc/meminfo layout.
    std::snprintf(line, sizeof line, "%-16s%8llu kB\n", name, static_cast<unsigned long long>(kib));
    return std::string(line);
  };
  write("/proc/meminfo",
        entry("MemTotal:", total_kib) + entry("MemFree:", free_kib) +
            entry("MemAvailable:", available_kib) + entry("Buffers:", available_kib / 16) +
            entry("Cached:", available_kib / 3) + entry("SwapCached:", 0) +
            entry("Active:", total_kib / 4) + entry("Inactive:", total_kib / 5) +
            entry("SwapTotal:", 0) + entry("SwapFree:", 0) + entry("Shmem:", 1024));
}

void PlatformTree::set_mounts(std::string_view text) const {
  write("/proc/mounts", text);
  // Both mount tables get the same text, so either path a reader opens shows it.
  write("/proc/self/mounts", text);
}

NetCounters PlatformTree::default_counters(std::string_view name) {
  // Distinct numbers per interface and counter, so that a read of the wrong one shows.
  std::uint64_t base = name == "lan1" ? 1000 : name == "lan2" ? 2000 : name == "usb0" ? 3000 : 4000;
  NetCounters c;
  c.rx_bytes = base * 1000 + 11;
  c.tx_bytes = base * 1000 + 22;
  c.rx_packets = base + 3;
  c.tx_packets = base + 4;
  // Example for lan2 (base 2000): rx_bytes 2000011, tx_bytes 2000022, rx_packets 2003, tx_packets
  // 2004, rx_errors 21, tx_errors 22. Unknown names use base 4000.
  c.rx_errors = base / 1000 * 10 + 1;
  c.tx_errors = base / 1000 * 10 + 2;
  c.rx_dropped = 0;
  c.tx_dropped = 0;
  // Only lo gets the 65536 MTU.
  c.mtu = name == "lo" ? 65536 : 1500;
  return c;
}

void PlatformTree::set_interface(std::string_view name, const NetCounters& c) const {
  const std::string dir = "/sys/class/net/" + std::string(name);
  const auto number = [&](const char* file, std::uint64_t value) {
    write(dir + "/statistics/" + file, std::to_string(value) + "\n");
  };
  number("rx_bytes", c.rx_bytes);
  number("tx_bytes", c.tx_bytes);
  number("rx_packets", c.rx_packets);
  number("tx_packets", c.tx_packets);
  number("rx_errors", c.rx_errors);
  number("tx_errors", c.tx_errors);
  number("rx_dropped", c.rx_dropped);
  number("tx_dropped", c.tx_dropped);
  write(dir + "/mtu", std::to_string(c.mtu) + "\n");
  // lo reports "unknown", every other interface "up".
  write(dir + "/operstate", name == "lo" ? "unknown\n" : "up\n");
}

void PlatformTree::remove_interface(std::string_view name) const {
  remove("/sys/class/net/" + std::string(name));
}

std::vector<std::string> PlatformTree::interface_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory yields an empty list through ec. The names are sorted so the order does
  // not depend on the directory.
  for (const auto& entry : fs::directory_iterator(path("/sys/class/net"), ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void PlatformTree::set_network_file(std::string_view iface, std::string_view text) const {
  write("/etc/systemd/network/" + std::string(iface) + ".network", text);
}

std::string PlatformTree::network_file(std::string_view iface) const {
  return read("/etc/systemd/network/" + std::string(iface) + ".network");
}

void PlatformTree::set_networkctl(std::string_view iface, std::string_view json) const {
  write("/run/networkctl/" + std::string(iface) + ".json", json);
}

void PlatformTree::remove_networkctl(std::string_view iface) const {
  remove("/run/networkctl/" + std::string(iface) + ".json");
}

void PlatformTree::set_networkctl_exit(std::string_view iface, int status) const {
  const std::string file = "/run/networkctl/" + std::string(iface) + ".exit";
  // Status 0 deletes the file, so no exit file stands for success.
  if (status == 0)
    remove(file);
  else
    write(file, std::to_string(status) + "\n");
}

void PlatformTree::set_networkctl_delay(std::string_view iface, double seconds) const {
  const std::string file = "/run/networkctl/" + std::string(iface) + ".delay";
  // A delay of zero or less removes the file. Otherwise the delay is written with three decimals,
  // for example 0.25 gives "0.250".
  if (seconds <= 0) {
    remove(file);
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3f\n", seconds);
  write(file, text);
}

std::vector<std::string> PlatformTree::networkctl_calls() const {
  // An absent log gives an empty list instead of the throw from read().
  return exists("/run/networkctl/calls") ? lines_of(read("/run/networkctl/calls"))
                                         : std::vector<std::string>{};
}

std::vector<std::string> PlatformTree::clock_calls() const {
  // A file that cannot be opened gives an empty list.
  std::ifstream in(clock_log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void PlatformTree::build_defaults() const {
  // BRD-qA 1.4: (2060 + 0) × 0.5 = 1030 lies in [980, 1080); the supply reads 2400 mV.
  set_adc_calibration(0.0f, 0.5f);
  set_adc(0, 2060.0f);
  set_adc(19, 4800.0f);
  set_otp({otp_product_code(5), OtpRecord{}});
  set_cpu_serial("0011223344556677");
  set_os_release(kOsRelease);
  set_extlinux(kExtlinux);
  set_restart_word(0x00000024);
  set_uptime(12345.67);
  set_temperature("45123");
  set_cpu_times({{5100, 20, 2300, 91000, 120, 0, 45, 0}, {4800, 15, 2100, 91500, 90, 0, 60, 0}});
  set_meminfo(kMemTotalKib, kMemAvailableKib);
  set_mounts(kMounts);
  for (const char* name : {"lo", "lan1", "lan2", "usb0"})
    set_interface(name, default_counters(name));
  set_network_file("lan1", kLan1Network);
  set_network_file("lan2", kLan2Network);
  set_networkctl("lan1",
                 networkctl_json("lan1", {{192, 168, 1, 10}, 24, {192, 168, 1, 1}, {10, 0, 0, 1}}));
  set_networkctl("lan2",
                 networkctl_json("lan2", {{10, 1, 2, 3}, 16, {10, 1, 0, 1}, {10, 1, 0, 53}}));
  // The directory is created empty.
  fs::create_directories(path("/run/clockshim"));
}

}  // namespace testsupport
