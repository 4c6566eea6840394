// CRC-16/MODBUS, the check that ends every RTU frame: reflected polynomial 0xA001, initial value
// 0xFFFF, no final XOR. On the wire the low byte goes first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace modbus::rtu {

namespace detail {
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    table[i] = crc;
  }
  return table;
}
inline constexpr std::array<std::uint16_t, 256> kCrc16Table = make_crc16_table();
}  // namespace detail

constexpr std::uint16_t crc16(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrc16Table[(crc ^ byte) & 0xFF]);
  }
  return crc;
}

// Whether the last two bytes of `frame` are the CRC of the bytes before them, low byte first.
constexpr bool crc_matches(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < 2) return false;
  const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace modbus::rtu
