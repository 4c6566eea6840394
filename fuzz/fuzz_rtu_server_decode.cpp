// Fuzz target for the RTU server's request decoding, fed the way the line delivers bytes. The
// first byte is the server's address, the second picks how many chunk sizes follow (0 to 7, each
// byte + 1); the rest is the received stream, cut into chunks of those sizes in turn. The bytes go
// through the server's 4096-byte buffer exactly as the codec moves them: every detection takes
// what it reports off the front, a request for this unit or broadcast re-encodes and parses back
// to itself, and a buffer still waiting for the rest of a frame never holds 256 bytes or more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "modbus/codec/rtu/byte_buffer.hpp"
#include "modbus/codec/rtu/decode.hpp"
#include "modbus/codec/rtu/frame.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_request(const modbus::rtu::DecodedRequest& decoded, std::uint8_t address) {
  check(decoded.unit == address || decoded.unit == modbus::rtu::kBroadcastUnit);
  modbus::Bytes pdu;
  if (!modbus::encode_request(decoded.request, pdu)) return;
  auto reparsed = modbus::parse_request(pdu);
  check(reparsed.ok() && reparsed->used == pdu.size() && reparsed->request == decoded.request);
}

// Takes every result out of the buffer; stops when it waits for more.
void drain(modbus::rtu::ByteBuffer& input, std::uint8_t address) {
  for (;;) {
    const std::size_t held = input.size();
    const auto detection = modbus::rtu::detect_request(input.unconsumed(), address);
    check(detection.consumed <= held);
    if (!detection.result) {
      check(detection.consumed == 0);
      check(held < modbus::rtu::kMaxFrameSize);
      return;
    }
    check(detection.consumed >= 4);
    if (*detection.result) check_request(detection.result->value(), address);
    if (!detection.result->ok() && detection.frame_error) check(detection.consumed == held);
    input.consume(detection.consumed);
    check(input.size() == held - detection.consumed);
    if (input.empty()) check(input.start() == 0 && input.end() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t address = data[0];
  const std::size_t chunk_sizes_count = std::min<std::size_t>(data[1] % 8, size - 2);
  std::vector<std::size_t> chunk_sizes;
  for (std::size_t i = 0; i < chunk_sizes_count; ++i) chunk_sizes.push_back(data[2 + i] + 1u);
  if (chunk_sizes.empty()) chunk_sizes.push_back(size);
  std::span<const std::uint8_t> stream(data + 2 + chunk_sizes_count, size - 2 - chunk_sizes_count);

  static modbus::rtu::ByteBuffer input;
  input.clear();
  for (std::size_t chunk = 0; !stream.empty(); ++chunk) {
    // As the codec does: keep room for the rest of a frame, reads never overrun the buffer.
    if (input.end() > 3840) {
      input.compact();
      check(input.size() <= 3840);
    }
    const auto room = input.free_space();
    const std::size_t count =
        std::min({chunk_sizes[chunk % chunk_sizes.size()], stream.size(), room.size()});
    check(count > 0);
    std::copy_n(stream.begin(), count, room.begin());
    input.commit(count);
    stream = stream.subspan(count);
    drain(input, address);
  }
  return 0;
}
