// "Device/Description" and "Device/Module List": the board is detected once, on the first
// reload, into a BoardInfo kept until the server exits; the reads return its fields.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "board.hpp"
#include "common/platform_root.hpp"
#include "dotted.hpp"
#include "families.hpp"
#include "file_io.hpp"
#include "registration.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::device::description"};
constexpr std::string_view kDescriptionKey = "Device/Description";
constexpr std::string_view kModuleListKey = "Device/Module List";
constexpr std::string_view kOtpPath = "/sys/devices/platform/soc/5c005000.efuse/stm32-romem0/nvmem";
constexpr std::string_view kExtlinuxPath = "/boot/extlinux/extlinux.conf";

using odstore::SubindexValue;
using ReadResult = common::Result<SubindexValue, std::string>;

// The board's ADC voltage as (raw + offset) × scale, the value matched against the board table;
// nothing when any of the three files cannot be read.
std::optional<float> adc_value() {
  const std::string dir = common::platform_path(kIioDevice);
  const auto raw = read_f32_file(dir + "/in_voltage0_raw");
  const auto offset = read_f32_file(dir + "/in_voltage_offset");
  const auto scale = read_f32_file(dir + "/in_voltage_scale");
  if (!raw || !offset || !scale) return std::nullopt;
  return (*raw + *offset) * *scale;
}

// Opens the OTP nvmem, skips to the record area and returns the code of the leading run of `kind`
// records; an open or seek failure gives nothing, and after a successful open the descriptor is
// closed on every path.
std::optional<std::uint32_t> find_otp_code(OtpKind kind) {
  const int fd = ::open(common::platform_path(kOtpPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint32_t> code;
  if (::lseek(fd, static_cast<off_t>(kOtpAreaOffset), SEEK_SET) >= 0) {
    // Buffered reads of whole records; a short record at the end counts as a failed read.
    unsigned char buffer[8192];
    std::size_t have = 0, used = 0;
    bool at_end = false;
    const OtpReader read = [&](unsigned char out[8]) {
      // Unread bytes are moved to the buffer's front before each read so a record split across two
      // reads is joined; at_end is set on end of file or on any error but EINTR.
      while (have - used < 8 && !at_end) {
        std::memmove(buffer, buffer + used, have - used);
        have -= used;
        used = 0;
        const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          at_end = true;
        else
          have += static_cast<std::size_t>(n);
      }
      if (have - used < 8) return false;
      std::memcpy(out, buffer + used, 8);
      used += 8;
      return true;
    };
    const std::string_view found_text = kind == OtpKind::ProductCode
                                            ? "Found product code in OTP "
                                            : "Found power supply code in OTP ";
    // Each record of the run is logged with its kind's prefix as scan_otp reports it.
    code = scan_otp(read, kind, [&](const OtpRecord& record) {
      kLog.info(std::string(found_text) + render(record));
    });
  }
  ::close(fd);
  return code;
}

// Adds the overlay of the board version to the boot configuration, once: never when the file
// already mentions FDTOVERLAYS. The file is replaced whole, so a failure leaves the old one.
void configure_overlay(const std::optional<std::string>& board_version) {
  const std::string path = common::platform_path(kExtlinuxPath);
  // A missing file only warns and an unreadable file is logged as an error; in both cases nothing
  // is written.
  if (!path_exists(path)) {
    kLog.warn("Could not find extlinux.conf file. You can ignore this warning when emulating");
    return;
  }
  const auto text = read_text_file(path);
  if (!text) {
    kLog.error("Could not read contents of extlinux.conf file");
    return;
  }
  // Without a matched board there is no version, so the file is read but left unchanged.
  if (!board_version) return;
  const auto updated = with_overlay(*text, *board_version);
  if (!updated) return;
  if (auto written = replace_file(path, *updated, 0644); !written) {
    kLog.error("Could not write extlinux.conf file", logging::field("err", written.error()));
    return;
  }
  kLog.info("Board version was configured in device tree overlays");
}

BoardInfo detect_board() {
  BoardInfo info;
  const auto adc = adc_value();
  // Both OTP scans run whether or not the ADC matches a board.
  const auto product_code = find_otp_code(OtpKind::ProductCode);
  const auto power_supply = find_otp_code(OtpKind::PowerSupply);
  // code_of takes bits 0 to 15 for a power supply record, so the narrowing keeps the whole code.
  if (power_supply) info.power_supply_code = static_cast<std::uint16_t>(*power_supply);

  if (auto cpuinfo = read_text_file(common::platform_path("/proc/cpuinfo")))
    info.uid = uid_from_cpuinfo(*cpuinfo);
  if (auto os_release = read_text_file(common::platform_path("/etc/os-release")))
    info.software_version = version_from_os_release(*os_release);

  if (adc) {
    if (const BoardRow* row = match_board(*adc)) {
      info.model = std::string(row->model);
      info.board_version = std::string(row->board_version);
      if (product_code) {
        info.product_code =
            product_code_with(row->product_code, static_cast<std::uint8_t>(*product_code));
      } else {
        kLog.warn("Board interfaces are not defined in OTP");
        info.product_code = std::string(row->product_code);
      }
    } else {
      kLog.error("This board is not supported.");
    }
  }
  // Runs even when no row matched, so a missing or unreadable boot configuration is still logged.
  configure_overlay(info.board_version);
  return info;
}

std::mutex g_board_mutex;
std::optional<BoardInfo> g_board;  // built once, under g_board_mutex

// Detection runs inside the first call of any reader and the lock stays held while `fn` runs, so
// concurrent first reads detect once and every read sees one fully built BoardInfo.
template <class F>
auto with_board(F&& fn) {
  std::lock_guard lock(g_board_mutex);
  if (!g_board) g_board = detect_board();
  return fn(*g_board);
}

// A missing field gets the `absent` message and a text that is not a dotted number the
// `unpackable` one; otherwise the packed value, e.g. "1.3" becomes 0x03010000.
ReadResult packed(const std::optional<std::string>& text, const char* absent,
                  const char* unpackable) {
  if (!text) return common::fail(std::string(absent));
  const auto value = parse_dotted_u32(*text);
  if (!value) return common::fail(std::string(unpackable));
  return SubindexValue(*value);
}

}  // namespace

// Calling it runs detection, with its OTP scans and boot configuration update, if no read has done
// so yet.
bool board_version_known() {
  return with_board([](const BoardInfo& b) { return b.board_version.has_value(); });
}

void install_description() {
  // Subindices 1 to 4 and 6 are readable; each read answers from the one detected BoardInfo.
  with_object_to_register(kLog, "KEY", kDescriptionKey, [](odstore::DictionaryObject& object) {
    const auto get = [&](std::uint8_t s, odstore::ReadCallback cb) {
      register_get_callback(object, kDescriptionKey, s, std::move(cb));
    };
    get(1, [] {
      return with_board([](const BoardInfo& b) -> ReadResult {
        if (!b.model) return common::fail(std::string("Model is not defined"));
        return SubindexValue(*b.model);
      });
    });
    get(2, [] {
      return with_board([](const BoardInfo& b) {
        return packed(b.product_code, "Product code is not defined",
                      "Product code not in ip format");
      });
    });
    get(3, [] {
      return with_board([](const BoardInfo& b) {
        return packed(b.board_version, "Board version is not defined",
                      "Board version not in ip format");
      });
    });
    get(4, [] {
      return with_board([](const BoardInfo& b) -> ReadResult {
        if (!b.uid) return common::fail(std::string("UID is not defined"));
        return SubindexValue(*b.uid);
      });
    });
    get(6, [] {
      return with_board([](const BoardInfo& b) -> ReadResult {
        auto product =
            packed(b.product_code, "Product code is not defined", "Product code not in ip format");
        if (!product) return product;
        if (!b.software_version)
          return common::fail(std::string("Software version is not defined"));
        return SubindexValue(static_cast<std::uint32_t>(
            *b.software_version + (std::get<std::uint32_t>(*product) & 0xFFFF)));
      });
    });
  });
  with_object_to_register(kLog, "KEY_MODULE_LIST", kModuleListKey,
                          [](odstore::DictionaryObject& object) {
                            register_get_callback(object, kModuleListKey, 1, [] {
                              return with_board([](const BoardInfo& b) {
                                // An absent power supply code reads as 0 rather than as an error.
                                return ReadResult(SubindexValue(b.power_supply_code.value_or(0)));
                              });
                            });
                          });
}

}  // namespace keyhooks
