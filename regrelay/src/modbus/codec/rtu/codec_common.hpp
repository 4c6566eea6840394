// Pieces both RTU codecs share: frame building and the errors they report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "modbus/codec/rtu/crc16.hpp"
#include "modbus/pdu.hpp"
#include "modbus/transport.hpp"

namespace modbus::rtu::detail {

inline CodecError io_error(std::error_code error) {
  return CodecError::IOError{error, {}};
}

// Encoding refuses values whose byte count would lie; nothing is sent then.
inline CodecError encode_error(EncodeError error) {
  return CodecError::IOError{std::make_error_code(std::errc::invalid_argument),
                             fmt::format("cannot encode the PDU: {}", to_string(error))};
}

// Writes unit id, `pdu` and the CRC over both (low byte first) to `out`; gives the frame length.
template <std::size_t N>
std::size_t build_frame(std::array<std::uint8_t, N>& out, std::uint8_t unit,
                        std::span<const std::uint8_t> pdu) noexcept {
  static_assert(N >= kMaxPduSize + 3);
  out[0] = unit;
  std::copy(pdu.begin(), pdu.end(), out.begin() + 1);
  const std::size_t body = 1 + pdu.size();
  const std::uint16_t crc = crc16(std::span<const std::uint8_t>(out.data(), body));
  out[body] = static_cast<std::uint8_t>(crc & 0xFF);
  out[body + 1] = static_cast<std::uint8_t>(crc >> 8);
  return body + 2;
}

}  // namespace modbus::rtu::detail
