// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR), the CRC of
// SDO block transfers, computed byte by byte from a 256-entry table.
#pragma once

#include <cstdint>
#include <span>

namespace canopen {

// The CRC of `bytes` continued from `crc` (0 to start).
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0) noexcept;

}  // namespace canopen
