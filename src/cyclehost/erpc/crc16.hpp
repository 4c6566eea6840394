// The frame CRC: CRC-16 with polynomial 0x1021, initial value 0xEF4A, most significant bit
// first, no reflection and no final XOR. Table-driven with one lookup per byte, sixteen bytes a
// step (sixteen tables: table k holds the CRC of a byte followed by k zero bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace erpc {

inline constexpr std::uint16_t kCrcInit = 0xEF4A;

inline constexpr std::array<std::array<std::uint16_t, 256>, 16> kCrcTables = [] {
  std::array<std::array<std::uint16_t, 256>, 16> tables{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    tables[0][i] = crc;
  }
  for (std::size_t k = 1; k < 16; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t previous = tables[k - 1][i];
      tables[k][i] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
    }
  return tables;
}();

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t size) noexcept {
  const auto& t = kCrcTables;
  std::uint16_t crc = kCrcInit;
  for (; size >= 16; size -= 16, data += 16) {
    crc = static_cast<std::uint16_t>(
        t[15][data[0] ^ (crc >> 8)] ^ t[14][data[1] ^ (crc & 0xFF)] ^ t[13][data[2]] ^
        t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]] ^
        t[7][data[8]] ^ t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^
        t[2][data[13]] ^ t[1][data[14]] ^ t[0][data[15]]);
  }
  for (; size > 0; --size, ++data)
    crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *data]);
  return crc;
}

inline std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
  return crc16(data.data(), data.size());
}

}  // namespace erpc
