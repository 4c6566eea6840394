// The one packet the buses carry: a 16-byte Linux can_frame (can_id little-endian with the
// EFF/RTR/ERR flags, len, three bytes of padding, eight data bytes).
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <string_view>

namespace canhub {

constexpr std::size_t kFrameSize = 16;
static_assert(sizeof(can_frame) == kFrameSize);

inline std::uint32_t frame_can_id(std::string_view packet) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(packet[i]));
  };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// A classic data or remote frame; error frames are the controller's to make, never a member's.
inline bool is_valid_frame(std::string_view packet) {
  return packet.size() == kFrameSize && static_cast<std::uint8_t>(packet[4]) <= CAN_MAX_DLEN &&
         (frame_can_id(packet) & CAN_ERR_FLAG) == 0;
}

// Bits the frame holds the wire for, stuffing left out: start of frame to end of frame plus the
// intermission (47 bits for a base, 67 for an extended identifier) and the data field.
inline std::uint32_t frame_bits(std::string_view packet) {
  const std::uint32_t id = frame_can_id(packet);
  const std::uint32_t overhead = (id & CAN_EFF_FLAG) != 0 ? 67 : 47;
  const std::uint32_t data =
      (id & CAN_RTR_FLAG) != 0 ? 0 : 8u * static_cast<std::uint8_t>(packet[4]);
  return overhead + data;
}

}  // namespace canhub
