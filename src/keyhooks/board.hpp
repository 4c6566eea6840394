// Board detection: the board table matched against the ADC reading, the codes burnt into the
// OTP memory, the unique id from the SoC serial number, the software version from os-release and
// the device-tree overlay line of the boot configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keyhooks {

// What the device reports about its hardware; every field is absent when its source could not
// be read.
struct BoardInfo {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> software_version;
  std::optional<std::string> model;
  std::optional<std::string> product_code;
  std::optional<std::string> board_version;
  std::optional<std::uint16_t> power_supply_code;
};

struct BoardRow {
  std::string_view model;
  std::string_view product_code;
  float low;  // ADC window, low <= value < high
  float high;
  std::string_view board_version;
};

// The first row whose window holds `value` (NaN matches none), or null.
const BoardRow* match_board(float value) noexcept;

// The row's product code with its third component replaced by `code` in decimal
// ("27.31.0.0" with 5 gives "27.31.5.0").
std::string product_code_with(std::string_view row_code, std::uint8_t code);

// One 8-byte unit of the OTP nvmem file (little-endian).
struct OtpRecord {
  std::uint32_t data = 0;
  std::uint16_t index = 0;
  std::uint8_t len = 0;
  std::uint8_t subindex = 0;

  static OtpRecord decode(const unsigned char bytes[8]) noexcept;
};

enum class OtpKind : std::uint8_t { ProductCode, PowerSupply };

inline constexpr std::uint64_t kOtpAreaOffset = 236;

bool is_of_kind(const OtpRecord& record, OtpKind kind) noexcept;
// The code a record of `kind` carries: bits 16 to 23 (product code) or 0 to 15 (power supply).
std::uint32_t code_of(const OtpRecord& record, OtpKind kind) noexcept;
// "len: 8, index: 2001, subindex: 2, data: 0007003c"
std::string render(const OtpRecord& record);

// Reads the next 8 bytes of the OTP area into `out`; false at its end or on a read error.
using OtpReader = std::function<bool(unsigned char out[8])>;
// Called with each record of the run of records of `kind` that starts the area.
using OtpFound = std::function<void(const OtpRecord&)>;

// The code of the last record of the run of `kind` records at the start of the area: nothing when
// the first record is of another kind, or when a read fails before a record of another kind
// ends the run.
std::optional<std::uint32_t> scan_otp(const OtpReader& read, OtpKind kind, const OtpFound& found);

// djb2: h = 5381, then h = h * 33 + byte for each byte, modulo 2^32.
std::uint32_t djb2(std::string_view bytes) noexcept;

// The djb2 of the serial number in /proc/cpuinfo text: the first line beginning with "Serial",
// the text between its first and second ":" (or to the end of the line), trimmed.
std::optional<std::uint32_t> uid_from_cpuinfo(std::string_view text);

// The packed VERSION of /etc/os-release text: the first line beginning with "VERSION", its text
// between the first and the second "=", without leading and trailing double quotes.
std::optional<std::uint32_t> version_from_os_release(std::string_view text);

// The boot configuration with the overlay line of `board_version` appended ("\tFDTOVERLAYS
// /devicetree/brd-qa_v1_3.dtbo" for 1.3, on a line of its own), or nothing when the text already
// mentions FDTOVERLAYS.
std::optional<std::string> with_overlay(std::string_view text, std::string_view board_version);

}  // namespace keyhooks
