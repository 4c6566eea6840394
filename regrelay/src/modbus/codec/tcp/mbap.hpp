// The MBAP header that carries a Modbus PDU over TCP, and the pure work on a frame: building a
// frame around a PDU, judging a received header and decoding the PDU after it. No I/O here, so
// the socket codecs and the fuzz target share exactly the same decisions.
//
// Header, 7 bytes, 16-bit fields big-endian: transaction id, protocol id (0), length (the bytes
// that follow: unit id and PDU), unit id. The PDU follows immediately.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "modbus/pdu.hpp"
#include "modbus/transport.hpp"

namespace modbus::tcp {

inline constexpr std::size_t kMbapHeaderSize = 7;
// A length field counts the unit id and the PDU.
inline constexpr std::uint16_t kMaxMbapLength = kMaxPduSize + 1;
inline constexpr std::size_t kMaxFrameSize = kMbapHeaderSize + kMaxPduSize;
inline constexpr std::uint16_t kModbusProtocolId = 0;

struct MbapHeader {
  std::uint16_t transaction_id = 0;
  std::uint16_t protocol_id = kModbusProtocolId;
  std::uint16_t length = 0;
  std::uint8_t unit = 0;

  // Bytes of PDU after the header; only meaningful for a header whose length is framable.
  std::size_t pdu_size() const noexcept { return length == 0 ? 0 : length - 1u; }
  bool operator==(const MbapHeader&) const = default;
};

using MbapBytes = std::array<std::uint8_t, kMbapHeaderSize>;

MbapHeader decode_mbap_header(std::span<const std::uint8_t, kMbapHeaderSize> bytes) noexcept;
MbapBytes encode_mbap_header(const MbapHeader& header) noexcept;

// What a receiver does with a frame once it has its header.
enum class HeaderVerdict : std::uint8_t {
  // Read the PDU and decode it.
  Accept,
  // Not a Modbus frame (protocol id other than 0) but its length can be trusted: read and drop
  // the PDU so that the next header starts where the sender meant it to, then report Malformed.
  DiscardBody,
  // The length cannot hold a unit id (0) or exceeds the largest frame: the stream can no longer
  // be split into frames. Report Malformed and close the connection.
  Unframeable,
};

HeaderVerdict judge_header(const MbapHeader& header) noexcept;

// Replaces `frame` with a whole frame: header with `transaction_id` and `unit`, then the PDU.
// On failure `frame` is left empty.
EncodeResult encode_request_frame(std::uint16_t transaction_id, std::uint8_t unit,
                                  const ModbusRequest& request, Bytes& frame);
EncodeResult encode_response_frame(std::uint16_t transaction_id, std::uint8_t unit,
                                   const ModbusResponse& response, Bytes& frame);

// Decodes the PDU of an accepted frame. A request that cannot be served becomes InvalidFrame
// for `unit` with the exception to answer; a PDU that ends early is Malformed.
common::Result<ModbusRequest, CodecError> decode_request_pdu(std::uint8_t unit,
                                                             std::span<const std::uint8_t> pdu);
common::Result<ModbusResponse, CodecError> decode_response_pdu(std::uint8_t unit,
                                                               std::span<const std::uint8_t> pdu);

// The I/O error a refused encoding is reported as (a caller's bug, never the peer's).
CodecError encode_failure(EncodeError error);

}  // namespace modbus::tcp
