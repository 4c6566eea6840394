// Fuzz target for RTU frame detection. The first byte is the server's own address, the rest the
// received bytes, judged as a server and as a client would. A frame found must be a prefix of at
// least 4 bytes whose CRC matches; the length rules must agree with find_frame where it defers
// to them; a response frame must decode without harm.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modbus/codec/rtu/crc16.hpp"
#include "modbus/codec/rtu/decode.hpp"
#include "modbus/codec/rtu/frame.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_frame(std::span<const std::uint8_t> buffer, const modbus::rtu::FrameLength& found) {
  if (!found) return;
  check(*found >= 4 && *found <= buffer.size());
  check(modbus::rtu::crc_matches(buffer.first(*found)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t address = data[0];
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);

  const auto as_server = modbus::rtu::find_frame(buffer, true, address);
  const auto as_client = modbus::rtu::find_frame(buffer, false, 0);
  check_frame(buffer, as_server);
  check_frame(buffer, as_client);
  if (buffer.size() >= 4 && !modbus::rtu::crc_matches(buffer)) {
    // The client judges by the response rule alone, the server by the request rule for itself.
    const auto response = modbus::rtu::response_frame_length(buffer);
    check(as_client.ok() == response.ok());
    check(as_client ? *as_client == *response : as_client.error() == response.error());
    if (buffer[0] == address) {
      const auto request = modbus::rtu::request_frame_length(buffer);
      check(as_server.ok() == request.ok());
      check(as_server ? *as_server == *request : as_server.error() == request.error());
    }
  }
  // Only a buffer shorter than the longest frame can still be waiting.
  if (!as_server && as_server.error() == modbus::rtu::FrameError::NeedMore) {
    check(buffer.size() < modbus::rtu::kMaxFrameSize);
  }
  if (as_client) {
    auto decoded = modbus::rtu::decode_response(buffer.first(*as_client));
    if (decoded) check(decoded->unit == buffer[0]);
  }
  return 0;
}
