/*
 * Encodes and decodes the MBAP header big-endian, judges whether a received header can frame a
 * body, builds whole request and response frames, and maps PDU parse failures to codec errors.
 * encode_frame passes the PDU encoder a frame already holding placeholder bytes for the header,
 * then writes the header over them with a length taken from the frame's final size.
 * decode_request_pdu and decode_response_pdu turn an unsupported function, a refused request or an
 * invalid response into InvalidFrame carrying the exception to answer with, and any other parse
 * failure into Malformed.
 */
#include "modbus/codec/tcp/mbap.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <variant>

namespace modbus::tcp {

namespace {

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  // Big-endian: bytes 0x12, 0x34 give 0x1234.
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void write_u16(std::uint8_t* out, std::uint16_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Encodes the PDU after room for the header, then writes the header in front of it.
template <class Message, class Encode>
EncodeResult encode_frame(std::uint16_t transaction_id, std::uint8_t unit, const Message& message,
                          Bytes& frame, Encode encode) {
  frame.clear();
  frame.resize(kMbapHeaderSize);
  auto encoded = encode(message, frame);
  if (!encoded) {
    // A failed encode leaves frame empty rather than holding a bare header.
    frame.clear();
    return encoded;
  }
  const MbapHeader header{.transaction_id = transaction_id,
                          .protocol_id = kModbusProtocolId,
                          .length = static_cast<std::uint16_t>(frame.size() - kMbapHeaderSize + 1),
                          .unit = unit};
  const auto bytes = encode_mbap_header(header);
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  return {};
}

CodecError invalid_frame(std::uint8_t unit, ModbusException exception) {
  return CodecError::InvalidFrame{unit, exception};
}

}  // namespace

MbapHeader decode_mbap_header(std::span<const std::uint8_t, kMbapHeaderSize> bytes) noexcept {
  return MbapHeader{.transaction_id = read_u16(bytes, 0),
                    .protocol_id = read_u16(bytes, 2),
                    .length = read_u16(bytes, 4),
                    .unit = bytes[6]};
}

MbapBytes encode_mbap_header(const MbapHeader& header) noexcept {
  MbapBytes bytes{};
  write_u16(&bytes[0], header.transaction_id);
  write_u16(&bytes[2], header.protocol_id);
  write_u16(&bytes[4], header.length);
  bytes[6] = header.unit;
  return bytes;
}

HeaderVerdict judge_header(const MbapHeader& header) noexcept {
  // Length is checked first: a length of 0 or above kMaxMbapLength gives Unframeable even when the
  // protocol id is also wrong; only with a usable length does a foreign protocol id give
  // DiscardBody.
  if (header.length == 0 || header.length > kMaxMbapLength) return HeaderVerdict::Unframeable;
  if (header.protocol_id != kModbusProtocolId) return HeaderVerdict::DiscardBody;
  return HeaderVerdict::Accept;
}

EncodeResult encode_request_frame(std::uint16_t transaction_id, std::uint8_t unit,
                                  const ModbusRequest& request, Bytes& frame) {
  return encode_frame(transaction_id, unit, request, frame, encode_request);
}

EncodeResult encode_response_frame(std::uint16_t transaction_id, std::uint8_t unit,
                                   const ModbusResponse& response, Bytes& frame) {
  return encode_frame(transaction_id, unit, response, frame, encode_response);
}

common::Result<ModbusRequest, CodecError> decode_request_pdu(std::uint8_t unit,
                                                             std::span<const std::uint8_t> pdu) {
  auto parsed = parse_request(pdu);
  // Only the request part of the parsed result is kept.
  if (parsed) return std::move(parsed).value().request;
  const auto& kind = parsed.error().kind;
  // A request the parser refused carries its own exception, which is passed on unchanged for this
  // unit.
  if (const auto* refused = std::get_if<RequestParseError::Exception>(&kind)) {
    return common::fail(invalid_frame(unit, refused->exception));
  }
  if (const auto* unknown = std::get_if<RequestParseError::Unsupported>(&kind)) {
    // An unknown function is answered with IllegalFunction for that function code.
    return common::fail(
        invalid_frame(unit, {unknown->function_code, ExceptionCode::IllegalFunction}));
  }
  // Any other parse failure becomes Malformed, with no exception to send back.
  return common::fail(CodecError(CodecError::Malformed{}));
}

common::Result<ModbusResponse, CodecError> decode_response_pdu(std::uint8_t unit,
                                                               std::span<const std::uint8_t> pdu) {
  auto parsed = parse_response(pdu);
  if (parsed) return std::move(parsed).value().response;
  const auto& kind = parsed.error().kind;
  if (const auto* unknown = std::get_if<ResponseParseError::Unsupported>(&kind)) {
    return common::fail(
        invalid_frame(unit, {unknown->function_code, ExceptionCode::IllegalFunction}));
  }
  if (const auto* invalid = std::get_if<ResponseParseError::Invalid>(&kind)) {
    // A response for a known function that fails to parse maps to IllegalDataValue for its
    // function code.
    return common::fail(
        invalid_frame(unit, {invalid->function_code, ExceptionCode::IllegalDataValue}));
  }
  return common::fail(CodecError(CodecError::Malformed{}));
}

CodecError encode_failure(EncodeError error) {
  // An encode failure is reported as an I/O error with invalid_argument, and the encode error's
  // name as its text.
  return CodecError::IOError{std::make_error_code(std::errc::invalid_argument),
                             std::string(to_string(error))};
}

}  // namespace modbus::tcp
