// Fuzz target for the CAN hub's parser of link requests: any packet. Never crashes, and the reply
// to any packet is a whole netlink message: its length field says how long it is, padded to four
// bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "link_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  const std::span<const std::uint8_t> packet(in, size);
  const canhub::LinkRequest request = canhub::parse_link_request(packet);
  (void)request;
  for (const int error : {0, -22}) {
    const auto reply = canhub::encode_link_reply(packet, error);
    if (reply.size() < 4) std::abort();
    std::uint32_t length;
    std::memcpy(&length, reply.data(), sizeof length);
    if (length > reply.size() || reply.size() - length >= 4) std::abort();
  }
  return 0;
}
