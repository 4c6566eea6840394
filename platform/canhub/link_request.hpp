// Link requests as they arrive on the hub's netlink socket: one rtnetlink message per packet,
// decoded here with no help from any encoder, and the kernel-style acknowledgement for it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace canhub {

enum class LinkRequestKind {
  up,           // IFF_UP in ifi_change and ifi_flags
  down,         // IFF_UP in ifi_change, not in ifi_flags
  bittiming,    // IFLA_LINKINFO{kind "can", data{IFLA_CAN_BITTIMING}}
  restart_ms,   // IFLA_LINKINFO{kind "can", data{IFLA_CAN_RESTART_MS}}
  nothing,      // a well-formed request that changes nothing (the kernel acks it)
  wrong_kind,   // IFLA_INFO_KIND is not "can"
  unsupported,  // well formed, but asks for something a hub bus cannot do
  malformed,    // bad lengths, truncated attributes, not an RTM_NEWLINK request
};

struct LinkRequest {
  LinkRequestKind kind = LinkRequestKind::malformed;
  std::int32_t index = 0;          // ifi_index; meaningless when malformed
  std::uint32_t bitrate = 0;       // bittiming
  std::uint32_t sample_point = 0;  // bittiming, tenths of a percent
  std::uint32_t restart_ms = 0;    // restart_ms
};

// Decodes one packet. Never fails: what cannot be decoded is `malformed`.
LinkRequest parse_link_request(std::span<const std::uint8_t> packet);

// The reply to `packet`: an NLMSG_ERROR message with `error` (0 or a negative errno), the
// request's sequence number and port id. An acknowledgement carries the request's header only
// (and NLM_F_CAPPED); an error carries the whole request after it, as the kernel does.
std::vector<std::uint8_t> encode_link_reply(std::span<const std::uint8_t> packet, int error);

}  // namespace canhub
