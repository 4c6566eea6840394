// The rtnetlink messages that configure a CAN link, and the decoding of the kernel's answer.
// No sockets here: the bytes go out and come back through the CAN backend.
//
// Every request is one RTM_NEWLINK message with NLM_F_REQUEST | NLM_F_ACK, sequence number 0 and
// port id 0, an ifinfomsg (family AF_UNSPEC, type 0, the interface index) and the attributes of
// the request, each padded to 4 bytes; nested attributes carry no NLA_F_NESTED bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "canopen-core/frame.hpp"

namespace canopen {

// The failure of a link operation. message() gives the text callers log.
struct CanNetlinkError {
  enum class Kind : std::uint8_t {
    ErrorResponse,    // the kernel's error acknowledgement; `code` is its negative errno
    Io,               // creating, binding, sending or receiving failed; `code` is the errno
    NoAck,            // the reply was no acknowledgement, or none came in time
    Serialization,    // the request could not be encoded; `detail` says why
    Deserialization,  // the reply could not be decoded; `detail` says why
  };

  Kind kind = Kind::NoAck;
  int code = 0;
  std::string detail;

  static CanNetlinkError error_response(int negative_errno) {
    return {Kind::ErrorResponse, negative_errno, {}};
  }
  static CanNetlinkError io(int errno_value) { return {Kind::Io, errno_value, {}}; }
  static CanNetlinkError no_ack() { return {Kind::NoAck, 0, {}}; }
  static CanNetlinkError serialization(std::string detail) {
    return {Kind::Serialization, 0, std::move(detail)};
  }
  static CanNetlinkError deserialization(std::string detail) {
    return {Kind::Deserialization, 0, std::move(detail)};
  }

  // The kernel's negative errno for an error acknowledgement, else 0.
  int error_code() const noexcept { return kind == Kind::ErrorResponse ? code : 0; }

  // "Error response received from netlink: Device or resource busy",
  // "Netlink failure due to error: Permission denied", "No ack received",
  // "Serialization error: ...", "Deserialization error: ...".
  std::string message() const;

  friend bool operator==(const CanNetlinkError&, const CanNetlinkError&) = default;
};

namespace netlink {

// Large enough for any acknowledgement: an error acknowledgement echoes the whole request.
inline constexpr std::size_t reply_buffer_size = 8192;

// The sample point the daemon configures: 87.5 %, in tenths of a percent.
inline constexpr std::uint32_t default_sample_point = 875;

using Message = std::vector<std::uint8_t>;

// ifi_flags = ifi_change = IFF_UP, no attributes.
Result<Message, CanNetlinkError> encode_link_up(std::uint32_t index);
// ifi_flags = 0, ifi_change = IFF_UP, no attributes.
Result<Message, CanNetlinkError> encode_link_down(std::uint32_t index);
// IFLA_LINKINFO { IFLA_INFO_KIND "can" (3 bytes), IFLA_INFO_DATA { IFLA_CAN_BITTIMING } } with a
// can_bittiming of the bit rate and sample point and every segment field 0, so that the kernel
// computes the segments.
Result<Message, CanNetlinkError> encode_set_bitrate(std::uint32_t index, std::uint32_t bitrate,
                                                    std::uint32_t sample_point);
// IFLA_LINKINFO { IFLA_INFO_KIND "can", IFLA_INFO_DATA { IFLA_CAN_RESTART_MS u32 } }.
Result<Message, CanNetlinkError> encode_set_restart_ms(std::uint32_t index,
                                                       std::uint32_t milliseconds);

// Decodes one received reply. `received` holds the bytes the buffer took; `packet_size` is the
// size of the whole packet as the receive call reported it with MSG_TRUNC (larger than
// received.size() when the packet did not fit). Success for an acknowledgement (NLMSG_ERROR
// with code 0), ErrorResponse for NLMSG_ERROR with another code, NoAck for any other message,
// Deserialization for a truncated, short or inconsistent packet.
Result<void, CanNetlinkError> decode_ack(std::span<const std::uint8_t> received,
                                         std::size_t packet_size);

}  // namespace netlink

}  // namespace canopen
