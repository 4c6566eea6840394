// Finding RTU frames in received bytes. Nothing on the line marks where a frame begins or ends:
// a frame is recognised by its content (the length its function code implies, confirmed by the
// CRC). Pure functions over a buffer; no I/O.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace modbus::rtu {

// The largest RTU frame: unit id, a PDU of 253 bytes, CRC.
inline constexpr std::size_t kMaxFrameSize = 256;
// The broadcast unit id: every server serves it and none answers.
inline constexpr std::uint8_t kBroadcastUnit = 0;

// The unit ids a server takes requests for, indexed by unit id.
using UnitSet = std::bitset<256>;
// Just `unit`.
inline UnitSet unit_set(std::uint8_t unit) {
  UnitSet units;
  units.set(unit);
  return units;
}

enum class FrameError : std::uint8_t {
  NeedMore,             // no frame yet: wait for more bytes
  UnsupportedFunction,  // the function code implies no length
  BadCrc,               // the bytes cannot begin a frame
};

std::string_view to_string(FrameError error) noexcept;

// The length of the frame at the start of `buffer` (at least 4 bytes), judged by its function code
// (byte 1) as a request or as a response; the length is only given when the CRC matches.
using FrameLength = common::Result<std::size_t, FrameError>;
FrameLength request_frame_length(std::span<const std::uint8_t> buffer) noexcept;
FrameLength response_frame_length(std::span<const std::uint8_t> buffer) noexcept;

// The length of the frame at the start of `buffer`: the whole buffer when its CRC matches,
// otherwise the prefix the rules for the expected direction find. A server (`expect_requests`)
// also tries the response rule for frames not addressed to one of `own_units`, since on a shared
// line it hears the other servers' answers too.
FrameLength find_frame(std::span<const std::uint8_t> buffer, bool expect_requests,
                       const UnitSet& own_units) noexcept;
inline FrameLength find_frame(std::span<const std::uint8_t> buffer, bool expect_requests,
                              std::uint8_t own_address) noexcept {
  return find_frame(buffer, expect_requests, unit_set(own_address));
}

}  // namespace modbus::rtu
