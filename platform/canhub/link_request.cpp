/*
 * Decodes one rtnetlink RTM_NEWLINK packet into a LinkRequest and builds the NLMSG_ERROR reply for
 * it. parse_link_request checks the message header, splits the route attributes with
 * split_attributes, and hands any IFLA_LINKINFO to parse_link_info, which splits its data
 * attributes one level deeper; the findings are folded into a single kind. Fixed structures are
 * copied out through read_as with memcpy, so packet bytes need no alignment. encode_link_reply
 * works from the raw packet alone and does not call the parser.
 */
#include "link_request.hpp"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace canhub {

namespace {

// These sizes fix the offsets used below: ifinfomsg starts 16 bytes in, and the attributes start
// 32 bytes in.
constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);
constexpr std::size_t kIfinfoSize = sizeof(ifinfomsg);
constexpr std::size_t kAttrHeaderSize = sizeof(rtattr);
static_assert(kHeaderSize == 16 && kIfinfoSize == 16 && kAttrHeaderSize == 4);
static_assert(sizeof(can_bittiming) == 32);

// Rounds up to the 4-byte netlink alignment: 5 becomes 8, and 8 stays 8.
constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

template <typename T>
T read_as(std::span<const std::uint8_t> bytes) {
  // Copies sizeof(T) bytes from the front; each caller here checks first that the span holds that
  // many.
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

struct Attribute {
  std::uint16_t type = 0;  // without NLA_F_NESTED / NLA_F_NET_BYTEORDER
  // A view into the packet, valid only while the packet's bytes are.
  std::span<const std::uint8_t> payload{};
};

// Splits a list of route attributes; nullopt when an attribute is truncated or its length lies.
std::optional<std::vector<Attribute>> split_attributes(std::span<const std::uint8_t> bytes) {
  std::vector<Attribute> out;
  while (!bytes.empty()) {
    if (bytes.size() < kAttrHeaderSize) return std::nullopt;
    const auto header = read_as<rtattr>(bytes);
    // rta_len counts the 4-byte header plus the payload, so a value below 4 or past the remaining
    // bytes cannot be right.
    if (header.rta_len < kAttrHeaderSize || header.rta_len > bytes.size()) return std::nullopt;
    // Masking drops the nested and byte-order flag bits, so types compare plainly.
    out.push_back({static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK),
                   bytes.subspan(kAttrHeaderSize, header.rta_len - kAttrHeaderSize)});
    // The last attribute may omit its padding: rta_len 6 with 6 bytes left advances 6, not 8, and
    // ends the loop.
    bytes = bytes.subspan(std::min(align4(header.rta_len), bytes.size()));
  }
  return out;
}

// A string attribute: the kernel compares it up to its first zero byte.
std::string_view as_string(std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // A payload without a zero byte is used whole.
  if (const auto end = text.find('\0'); end != std::string_view::npos) text = text.substr(0, end);
  return text;
}

// What the IFLA_LINKINFO attribute asks for. The kernel takes the last of repeated attributes.
struct LinkInfo {
  bool malformed = false;
  bool unsupported = false;
  std::optional<std::string_view> kind{};
  std::optional<can_bittiming> bittiming{};
  std::optional<std::uint32_t> restart_ms{};
  // Set even for empty data, so the caller can refuse data that comes without a kind.
  bool has_data = false;
};

LinkInfo parse_link_info(std::span<const std::uint8_t> payload) {
  LinkInfo info;
  const auto attrs = split_attributes(payload);
  // Returning a fresh LinkInfo drops whatever was gathered before the bad attribute.
  if (!attrs) return {.malformed = true};
  for (const auto& attr : *attrs) {
    switch (attr.type) {
      case IFLA_INFO_KIND:
        info.kind = as_string(attr.payload);
        break;
      case IFLA_INFO_DATA: {
        info.has_data = true;
        const auto data = split_attributes(attr.payload);
        if (!data) return {.malformed = true};
        for (const auto& item : *data) {
          if (item.type == IFLA_CAN_BITTIMING) {
            // A shorter payload is malformed; a longer one is accepted and its extra bytes
            // ignored.
            if (item.payload.size() < sizeof(can_bittiming)) return {.malformed = true};
            info.bittiming = read_as<can_bittiming>(item.payload);
          } else if (item.type == IFLA_CAN_RESTART_MS) {
            if (item.payload.size() < sizeof(std::uint32_t)) return {.malformed = true};
            info.restart_ms = read_as<std::uint32_t>(item.payload);
          } else {
            info.unsupported = true;  // control modes, data phase timing, manual restart, ...
          }
        }
        break;
      }
      default:
        info.unsupported = true;
    }
  }
  return info;
}

}  // namespace

LinkRequest parse_link_request(std::span<const std::uint8_t> packet) {
  LinkRequest request;
  if (packet.size() < kHeaderSize) return request;
  // Example: nlmsg_len 37 passes in a 40-byte packet, since align4 gives 40, but fails in a
  // 44-byte packet, which would hold more than one message.
  const auto header = read_as<nlmsghdr>(packet);
  // One message per packet: its length must cover its header and reach the packet's end (up to
  // the alignment padding).
  if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > packet.size() ||
      align4(header.nlmsg_len) < packet.size()) {
    return request;
  }
  // Any other type, or a message without NLM_F_REQUEST, is malformed.
  if (header.nlmsg_type != RTM_NEWLINK || (header.nlmsg_flags & NLM_F_REQUEST) == 0) {
    return request;
  }
  if (header.nlmsg_len < kHeaderSize + kIfinfoSize) return request;
  const auto message = packet.first(header.nlmsg_len);
  const auto ifinfo = read_as<ifinfomsg>(message.subspan(kHeaderSize));
  // Attributes are read only up to nlmsg_len, so padding after the message is ignored.
  const auto attrs = split_attributes(message.subspan(kHeaderSize + kIfinfoSize));
  if (!attrs) return request;

  bool unsupported = false;
  std::optional<LinkInfo> link_info;
  for (const auto& attr : *attrs) {
    if (attr.type == IFLA_LINKINFO) {
      // A repeated IFLA_LINKINFO replaces the earlier result.
      link_info = parse_link_info(attr.payload);
      // One bad link info makes the whole request malformed, whatever else it holds.
      if (link_info->malformed) return request;
    } else {
      unsupported = true;  // names, MTU, addresses, ...: no hub bus has them
    }
  }
  // The index is set only once the request is well formed; it is not matched against any bus here.
  request.index = ifinfo.ifi_index;

  // Flags: only IFF_UP can change. ifi_change 0 with flags set is the old whole-word form.
  const bool changes_up = (ifinfo.ifi_change & IFF_UP) != 0;
  // Example: ifi_change 0 with ifi_flags IFF_UP is unsupported rather than up.
  if ((ifinfo.ifi_change & ~static_cast<unsigned>(IFF_UP)) != 0 ||
      (ifinfo.ifi_change == 0 && ifinfo.ifi_flags != 0)) {
    unsupported = true;
  }

  if (link_info) {
    if (link_info->unsupported) unsupported = true;
    if (link_info->kind && *link_info->kind != "can") {
      // This returns ahead of the unsupported check: kind "vcan" alongside an MTU attribute
      // answers wrong_kind.
      request.kind = LinkRequestKind::wrong_kind;
      return request;
    }
    if (link_info->has_data && !link_info->kind) unsupported = true;  // data of no known type
  }
  const bool sets_bittiming = link_info && link_info->bittiming;
  const bool sets_restart = link_info && link_info->restart_ms;
  // One change per request: the log and the daemon's operations know no mixtures.
  if (unsupported || (changes_up + sets_bittiming + sets_restart) > 1) {
    // The bools add as integers: an IFF_UP change together with a bit timing sums to 2 and is
    // refused.
    request.kind = LinkRequestKind::unsupported;
  } else if (changes_up) {
    request.kind = (ifinfo.ifi_flags & IFF_UP) != 0 ? LinkRequestKind::up : LinkRequestKind::down;
  } else if (sets_bittiming) {
    request.kind = LinkRequestKind::bittiming;
    request.bitrate = link_info->bittiming->bitrate;
    request.sample_point = link_info->bittiming->sample_point;
  } else if (sets_restart) {
    request.kind = LinkRequestKind::restart_ms;
    request.restart_ms = *link_info->restart_ms;
  } else {
    // Example: ifi_change 0, ifi_flags 0 and no attributes.
    request.kind = LinkRequestKind::nothing;
  }
  return request;
}

std::vector<std::uint8_t> encode_link_reply(std::span<const std::uint8_t> packet, int error) {
  nlmsghdr request{};
  // A packet shorter than the header leaves the rest zero, so its sequence number and port id come
  // back as 0.
  std::memcpy(&request, packet.data(), std::min(packet.size(), kHeaderSize));
  // The request after its header: up to its stated length when that fits the packet.
  std::span<const std::uint8_t> echo;
  if (error != 0 && packet.size() > kHeaderSize) {
    // A stated length that is too small or runs past the packet falls back to echoing up to the
    // packet's end.
    const std::size_t end = request.nlmsg_len >= kHeaderSize && request.nlmsg_len <= packet.size()
                                ? request.nlmsg_len
                                : packet.size();
    echo = packet.subspan(kHeaderSize, end - kHeaderSize);
  }
  // Example: an error for a 40-byte request is 16 + 20 + 24 = 60 bytes long; an acknowledgement is
  // 36.
  const std::size_t length = kHeaderSize + sizeof(nlmsgerr) + echo.size();
  static_assert(sizeof(nlmsgerr) == 20);

  nlmsghdr reply{};
  reply.nlmsg_len = static_cast<std::uint32_t>(length);
  reply.nlmsg_type = NLMSG_ERROR;
  reply.nlmsg_flags = error == 0 ? NLM_F_CAPPED : 0;
  reply.nlmsg_seq = request.nlmsg_seq;
  reply.nlmsg_pid = request.nlmsg_pid;
  nlmsgerr body{};
  body.error = error;
  // The header is copied exactly as it came, including its own length field.
  body.msg = request;

  // Zero-filled to the aligned size, so the padding is zero while nlmsg_len keeps the unaligned
  // length.
  std::vector<std::uint8_t> out(align4(length), 0);
  std::memcpy(out.data(), &reply, kHeaderSize);
  std::memcpy(out.data() + kHeaderSize, &body, sizeof body);
  if (!echo.empty()) std::memcpy(out.data() + kHeaderSize + sizeof body, echo.data(), echo.size());
  return out;
}

}  // namespace canhub
