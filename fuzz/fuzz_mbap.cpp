// Fuzz target for the Modbus TCP receive path without sockets: the input is a stream of MBAP
// frames, taken apart the way both codecs do (header, verdict, PDU) and decoded as a request and
// as a response. Headers must round-trip; a frame the stream cannot be split at must have a
// length outside 1..254; whatever decodes must build a frame that decodes to the same value;
// errors must name the unit of the header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "modbus/codec/tcp/mbap.hpp"

namespace {

using namespace modbus::tcp;
using modbus::Bytes;
using modbus::CodecError;

void check(bool condition) {
  if (!condition) std::abort();
}

// An error from decoding `pdu` for `unit`: InvalidFrame for that unit, or Malformed.
void check_error(const CodecError& error, std::uint8_t unit) {
  if (const auto* invalid = std::get_if<CodecError::InvalidFrame>(&error.kind)) {
    check(invalid->unit == unit);
  } else {
    check(std::holds_alternative<CodecError::Malformed>(error.kind));
  }
}

// A whole frame built from a decoded value gives back its header and the same value.
template <class Value, class Encode, class Decode>
void check_rebuilt(const MbapHeader& header, const Value& value, Encode encode, Decode decode) {
  Bytes frame;
  if (!encode(header.transaction_id, header.unit, value, frame)) return;
  check(frame.size() >= kMbapHeaderSize && frame.size() <= kMaxFrameSize);
  const MbapHeader rebuilt =
      decode_mbap_header(std::span<const std::uint8_t, kMbapHeaderSize>(frame.data(), 7));
  check(rebuilt.transaction_id == header.transaction_id && rebuilt.unit == header.unit);
  check(rebuilt.protocol_id == kModbusProtocolId);
  check(judge_header(rebuilt) == HeaderVerdict::Accept);
  check(rebuilt.pdu_size() == frame.size() - kMbapHeaderSize);
  const auto again = decode(header.unit, std::span(frame).subspan(kMbapHeaderSize));
  check(again.ok() && *again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  while (stream.size() >= kMbapHeaderSize) {
    const auto header_bytes = stream.first<kMbapHeaderSize>();
    const MbapHeader header = decode_mbap_header(header_bytes);
    const MbapBytes encoded = encode_mbap_header(header);
    check(std::equal(encoded.begin(), encoded.end(), header_bytes.begin()));
    stream = stream.subspan(kMbapHeaderSize);

    const HeaderVerdict verdict = judge_header(header);
    if (verdict == HeaderVerdict::Unframeable) {
      check(header.length == 0 || header.length > kMaxMbapLength);
      break;  // the connection ends here
    }
    check(header.length >= 1 && header.length <= kMaxMbapLength);
    if (stream.size() < header.pdu_size()) break;  // the rest never arrives
    const auto pdu = stream.first(header.pdu_size());
    stream = stream.subspan(header.pdu_size());
    if (verdict == HeaderVerdict::DiscardBody) {
      check(header.protocol_id != kModbusProtocolId);
      continue;
    }

    const auto request = decode_request_pdu(header.unit, pdu);
    if (request) {
      check_rebuilt(header, *request, encode_request_frame, decode_request_pdu);
    } else {
      check_error(request.error(), header.unit);
    }
    const auto response = decode_response_pdu(header.unit, pdu);
    if (response) {
      check_rebuilt(header, *response, encode_response_frame, decode_response_pdu);
    } else {
      check_error(response.error(), header.unit);
    }
  }
  return 0;
}
