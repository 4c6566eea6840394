// The frame CRC: CRC-16 with polynomial 0x1021, initial value 0xEF4A, most significant bit
// first, no reflection and no final XOR, one table lookup per byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace erpc {

inline constexpr std::uint16_t kCrcInit = 0xEF4A;

inline constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}();

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t size) noexcept {
  std::uint16_t crc = kCrcInit;
  for (std::size_t i = 0; i < size; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[(crc >> 8) ^ data[i]]);
  return crc;
}

inline std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
  return crc16(data.data(), data.size());
}

}  // namespace erpc
