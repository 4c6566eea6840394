/*
 * Turns raw RTU bytes into requests and responses and maps parse failures to CodecError values.
 * detect_request() looks for a frame in the server's held bytes and returns how many bytes to
 * consume, together with a request or an error. decode_response() handles a frame the client has
 * already delimited.
 */
#include "modbus/codec/rtu/decode.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace modbus::rtu {

namespace {

using common::fail;

// The PDU of a whole frame: between the unit id and the CRC.
std::span<const std::uint8_t> pdu_of(std::span<const std::uint8_t> frame) {
  // Dropping the unit id and the two CRC bytes means an 8-byte frame gives a 5-byte PDU starting
  // at byte 1. The frame must therefore hold at least three bytes.
  return frame.subspan(1, frame.size() - 3);
}

CodecError invalid(std::uint8_t unit, std::uint8_t function, ExceptionCode code) {
  return CodecError::InvalidFrame{unit, ModbusException{function, code}};
}

}  // namespace

RequestDetection detect_request(std::span<const std::uint8_t> held, const UnitSet& units) {
  const FrameLength found = find_frame(held, true, units);
  if (!found) {
    // NeedMore consumes nothing and carries no result, so the caller keeps the bytes and reads
    // more.
    if (found.error() == FrameError::NeedMore) return {0, std::nullopt, FrameError::NeedMore};
    // Nothing in these bytes can be trusted to say where the next frame begins.
    return {held.size(), fail(CodecError::CRCError{}), found.error()};
  }

  const std::span<const std::uint8_t> frame = held.first(*found);
  const std::uint8_t unit = frame[0];
  const std::uint8_t function = frame[1];
  // A frame for another unit is still consumed whole, with a WrongAddress error; broadcast frames
  // pass on to parsing.
  if (unit != kBroadcastUnit && !units[unit]) {
    return {frame.size(), fail(CodecError::WrongAddress{unit}), std::nullopt};
  }
  RequestParseResult parsed = parse_request(pdu_of(frame));
  if (parsed) {
    return {frame.size(), DecodedRequest{unit, std::move(parsed->request)}, std::nullopt};
  }
  // A parser exception is kept as it is. An unsupported function becomes IllegalFunction with the
  // parser's function code. Any other failure becomes ServerDeviceFailure with the frame's own
  // function byte.
  CodecError error = std::visit(
      [&](const auto& e) -> CodecError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RequestParseError::Exception>) {
          return CodecError::InvalidFrame{unit, e.exception};
        } else if constexpr (std::is_same_v<E, RequestParseError::Unsupported>) {
          return invalid(unit, e.function_code, ExceptionCode::IllegalFunction);
        } else {
          return invalid(unit, function, ExceptionCode::ServerDeviceFailure);
        }
      },
      parsed.error().kind);
  // The whole frame is consumed even on error, so the next search starts right after it.
  return {frame.size(), fail(std::move(error)), std::nullopt};
}

common::Result<DecodedResponse, CodecError> decode_response(std::span<const std::uint8_t> frame) {
  // frame[0] and frame[1] are read without a length check, which relies on the caller passing a
  // frame that find_frame has already delimited.
  const std::uint8_t unit = frame[0];
  const std::uint8_t function = frame[1];
  ResponseParseResult parsed = parse_response(pdu_of(frame));
  if (parsed) return DecodedResponse{unit, std::move(parsed->response)};
  return fail(std::visit(
      [&](const auto& e) -> CodecError {
        using E = std::decay_t<decltype(e)>;
        // An invalid response becomes IllegalDataValue, while an unsupported one becomes
        // IllegalFunction as on the request side.
        if constexpr (std::is_same_v<E, ResponseParseError::Invalid>) {
          return invalid(unit, e.function_code, ExceptionCode::IllegalDataValue);
        } else if constexpr (std::is_same_v<E, ResponseParseError::Unsupported>) {
          return invalid(unit, e.function_code, ExceptionCode::IllegalFunction);
        } else {
          return invalid(unit, function, ExceptionCode::ServerDeviceFailure);
        }
      },
      parsed.error().kind));
}

}  // namespace modbus::rtu
