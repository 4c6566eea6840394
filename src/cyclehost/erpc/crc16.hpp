// The frame CRC: CRC-16 with polynomial 0x1021, initial value 0xEF4A, most significant bit
// first, no reflection and no final XOR. Table-driven with one lookup per byte, eight bytes a
// step (eight tables: table k holds the CRC of a byte followed by k zero bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace erpc {

inline constexpr std::uint16_t kCrcInit = 0xEF4A;

inline constexpr std::array<std::array<std::uint16_t, 256>, 8> kCrcTables = [] {
  std::array<std::array<std::uint16_t, 256>, 8> tables{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    tables[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t previous = tables[k - 1][i];
      tables[k][i] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
    }
  return tables;
}();

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t size) noexcept {
  const auto& t = kCrcTables;
  std::uint16_t crc = kCrcInit;
  for (; size >= 8; size -= 8, data += 8) {
    crc = static_cast<std::uint16_t>(t[7][data[0] ^ (crc >> 8)] ^ t[6][data[1] ^ (crc & 0xFF)] ^
                                     t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
                                     t[1][data[6]] ^ t[0][data[7]]);
  }
  for (; size > 0; --size, ++data)
    crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *data]);
  return crc;
}

inline std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
  return crc16(data.data(), data.size());
}

}  // namespace erpc
