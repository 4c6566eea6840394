// What the RTU codecs make of received bytes, without the line: the server's detection of the
// next request at the front of its buffer, and the client's decoding of a response frame. Pure
// functions; the codecs add the reading, the waiting and the log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "modbus/codec/rtu/frame.hpp"
#include "modbus/pdu.hpp"
#include "modbus/transport.hpp"

namespace modbus::rtu {

struct DecodedRequest {
  std::uint8_t unit = 0;
  ModbusRequest request;
};
struct DecodedResponse {
  std::uint8_t unit = 0;
  ModbusResponse response;
};

// The server's look at its unconsumed bytes.
struct RequestDetection {
  // Bytes to take off the front: the frame that gave `result`, or every byte held when they cannot
  // be a frame (a CRC error). 0 while waiting for more.
  std::size_t consumed = 0;
  // Nothing while the frame at the front is incomplete.
  std::optional<common::Result<DecodedRequest, CodecError>> result;
  // Why there was no frame, when there was none.
  std::optional<FrameError> frame_error;
};

// A frame for a unit outside `units` gives WrongAddress; one for a unit of `units` or broadcast is
// parsed, and a request the server cannot serve gives InvalidFrame with the exception to answer.
RequestDetection detect_request(std::span<const std::uint8_t> held, const UnitSet& units);
inline RequestDetection detect_request(std::span<const std::uint8_t> held, std::uint8_t address) {
  return detect_request(held, unit_set(address));
}

// The response in `frame`, a whole frame find_frame gave (unit id, PDU, CRC; at least 4 bytes).
// A PDU that does not parse gives InvalidFrame.
common::Result<DecodedResponse, CodecError> decode_response(std::span<const std::uint8_t> frame);

}  // namespace modbus::rtu
