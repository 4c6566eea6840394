// Replies to a CAN link request, as rtnetlink or the hub might send them: whole, and as a
// packet larger than the receive buffer took.
#include <cstddef>
#include <cstdint>
#include <span>

#include "canopen-core/netlink_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace canopen;
  if (size > netlink::reply_buffer_size) size = netlink::reply_buffer_size;
  const std::span<const std::uint8_t> bytes(data, size);
  for (const std::size_t packet_size : {size, size + 1}) {
    const auto result = netlink::decode_ack(bytes, packet_size);
    if (!result.ok()) (void)result.error().message();
  }
  return 0;
}
