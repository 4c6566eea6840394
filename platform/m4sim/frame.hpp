// Value frames as the link and the firmware exchange them: u32 data length, u16 index, u8
// subindex (little-endian), then the value bytes; and the hex text the control socket uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace m4sim {

constexpr std::size_t kHeaderSize = 7;
constexpr std::uint32_t kMaxDataLength = 255;  // the link never sends more
constexpr std::uint16_t kDeviceControlIndex = 0x2002;
constexpr std::uint8_t kDeviceControlSubindex = 1;

enum class SplitKind { frame, incomplete, bad };

struct Split {
  SplitKind kind = SplitKind::incomplete;
  std::size_t size = 0;  // of the frame at the front, when kind is frame
};

inline std::uint32_t load_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// What the front of `bytes` holds: a whole frame, the start of one, or a data length the link
// never sends.
inline Split split_frame(std::string_view bytes) {
  if (bytes.size() < 4) return {};
  const std::uint32_t length = load_le(bytes, 0, 4);
  if (length > kMaxDataLength) return {SplitKind::bad, 0};
  const std::size_t size = kHeaderSize + length;
  if (bytes.size() < size) return {};
  return {SplitKind::frame, size};
}

// The Uint32 value of a device-control frame (index 0x2002, subindex 1, 4 value bytes).
inline std::optional<std::uint32_t> device_control_value(std::string_view frame) {
  if (frame.size() != kHeaderSize + 4 || load_le(frame, 0, 4) != 4 ||
      load_le(frame, 4, 2) != kDeviceControlIndex ||
      load_le(frame, 6, 1) != kDeviceControlSubindex) {
    return std::nullopt;
  }
  return load_le(frame, kHeaderSize, 4);
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

inline std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

// 0x00100000 form.
inline std::string hex32(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xf]);
  return out;
}

// "0x00100000", "00100000" or "100000": a hex number of at most 8 digits.
inline std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Text as the event log shows it: in single quotes, bytes outside printable ASCII as \xNN.
std::string quote(std::string_view text);

}  // namespace m4sim
