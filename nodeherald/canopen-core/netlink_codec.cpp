/*
 * Builds the rtnetlink requests that bring a CAN link up or down, set its bit timing or restart
 * delay, and checks the kernel's reply. MessageBuilder appends the netlink header, the ifinfomsg
 * and attributes into one byte vector, padding each piece to 4 bytes; the length fields start at 0
 * and are patched once the contents after them are known. An attribute too long for its 16-bit
 * length is remembered and turns finish() into a Serialization error. decode_ack reads only the
 * first message of a reply.
 */
#include "canopen-core/netlink_codec.hpp"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace canopen {

namespace {

// The operating system's text for the error number carried negated in an error acknowledgement.
// Any 32-bit number may arrive: one whose negation leaves int (INT_MIN) is named as a number.
std::string negated_errno_text(int code) {
  // Negating in 64 bits keeps INT_MIN from overflowing: -(-2147483648) is 2147483648, above
  // INT_MAX, and is printed as a number.
  const std::int64_t number = -static_cast<std::int64_t>(code);
  if (number > std::numeric_limits<int>::max()) return "Unknown error " + std::to_string(number);
  return std::system_category().message(static_cast<int>(number));
}

}  // namespace

std::string CanNetlinkError::message() const {
  switch (kind) {
    case Kind::ErrorResponse:
      return "Error response received from netlink: " + negated_errno_text(code);
    case Kind::Io:
      return "Netlink failure due to error: " + std::system_category().message(code);
    case Kind::NoAck:
      return "No ack received";
    case Kind::Serialization:
      return "Serialization error: " + detail;
    case Kind::Deserialization:
      return "Deserialization error: " + detail;
  }
  return "Netlink failure";
}

namespace netlink {

namespace {

constexpr std::size_t align4(std::size_t n) {
  // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
  return (n + 3) & ~std::size_t{3};
}

// Builds one netlink message: header, fixed payload, attributes (nested ones by begin/end).
class MessageBuilder {
 public:
  // nlmsg_len stays 0 here; finish() writes it.
  MessageBuilder(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = 0;
    header.nlmsg_pid = 0;
    append(&header, sizeof header);
  }

  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    // Pads after every piece, so the next one starts 4-aligned: the 3-byte "can" is followed by
    // one zero byte.
    bytes_.resize(align4(bytes_.size()), 0);
  }

  void attribute(std::uint16_t type, const void* payload, std::size_t size) {
    const std::size_t start = begin_attribute(type);
    append(payload, size);
    // nla_len counts header and payload without padding: "can" gives 4 + 3 = 7 while taking 8
    // bytes.
    end_attribute(start, NLA_HDRLEN + size);
  }

  std::size_t begin_nested(std::uint16_t type) { return begin_attribute(type); }
  // Measured from the buffer, so a nested length includes its inner attributes and their padding.
  void end_nested(std::size_t start) { end_attribute(start, bytes_.size() - start); }

  Result<Message, CanNetlinkError> finish() && {
    // The first recorded error wins and no bytes are returned.
    if (!error_.empty()) return fail(CanNetlinkError::serialization(std::move(error_)));
    if (bytes_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(CanNetlinkError::serialization("message too long"));
    }
    const auto length = static_cast<std::uint32_t>(bytes_.size());
    // Patched last, so the length covers every attribute appended.
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
    return std::move(bytes_);
  }

 private:
  std::size_t begin_attribute(std::uint16_t type) {
    const std::size_t start = bytes_.size();
    nlattr header{};
    header.nla_type = type;
    append(&header, sizeof header);
    return start;
  }
  void end_attribute(std::size_t start, std::size_t length) {
    // nla_len is 16 bits; only the first oversize attribute is recorded and its length is left 0.
    if (length > std::numeric_limits<std::uint16_t>::max()) {
      if (error_.empty()) error_ = fmt::format("attribute of {} bytes is too long", length);
      return;
    }
    const auto nla_len = static_cast<std::uint16_t>(length);
    std::memcpy(bytes_.data() + start + offsetof(nlattr, nla_len), &nla_len, sizeof nla_len);
  }

  Message bytes_;
  std::string error_;
};

MessageBuilder link_message(std::uint32_t index, std::uint32_t flags, std::uint32_t change) {
  MessageBuilder builder(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_type = 0;
  // ifi_index is an int; memcpy moves the unsigned index's bits unchanged.
  std::memcpy(&info.ifi_index, &index, sizeof index);
  info.ifi_flags = flags;
  info.ifi_change = change;
  builder.append(&info, sizeof info);
  return builder;
}

// IFLA_LINKINFO { IFLA_INFO_KIND "can", IFLA_INFO_DATA { type: payload } }.
Result<Message, CanNetlinkError> can_link_info(std::uint32_t index, std::uint16_t type,
                                               const void* payload, std::size_t size) {
  // ifi_change 0 leaves the link's flags as they are.
  MessageBuilder builder = link_message(index, 0, 0);
  const std::size_t link_info = builder.begin_nested(IFLA_LINKINFO);
  // No terminating zero: the kind is exactly 3 bytes.
  static constexpr char kind[] = {'c', 'a', 'n'};
  builder.attribute(IFLA_INFO_KIND, kind, sizeof kind);
  const std::size_t info_data = builder.begin_nested(IFLA_INFO_DATA);
  builder.attribute(type, payload, size);
  // The inner nest must close before the outer so the outer length includes it.
  builder.end_nested(info_data);
  builder.end_nested(link_info);
  return std::move(builder).finish();
}

template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // memcpy reads at any offset without alignment requirements.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

Result<Message, CanNetlinkError> encode_link_up(std::uint32_t index) {
  // Changing IFF_UP to set brings the link up.
  return link_message(index, IFF_UP, IFF_UP).finish();
}

Result<Message, CanNetlinkError> encode_link_down(std::uint32_t index) {
  // Changing IFF_UP to clear brings the link down.
  return link_message(index, 0, IFF_UP).finish();
}

Result<Message, CanNetlinkError> encode_set_bitrate(std::uint32_t index, std::uint32_t bitrate,
                                                    std::uint32_t sample_point) {
  // Segment fields stay 0, so only bit rate and sample point are given.
  can_bittiming timing{};
  timing.bitrate = bitrate;
  timing.sample_point = sample_point;
  return can_link_info(index, IFLA_CAN_BITTIMING, &timing, sizeof timing);
}

Result<Message, CanNetlinkError> encode_set_restart_ms(std::uint32_t index,
                                                       std::uint32_t milliseconds) {
  return can_link_info(index, IFLA_CAN_RESTART_MS, &milliseconds, sizeof milliseconds);
}

Result<void, CanNetlinkError> decode_ack(std::span<const std::uint8_t> received,
                                         std::size_t packet_size) {
  // With MSG_TRUNC the reported size exceeds what the buffer took when the packet did not fit.
  if (packet_size > received.size()) {
    return fail(CanNetlinkError::deserialization(
        fmt::format("reply of {} bytes truncated to {} bytes", packet_size, received.size())));
  }
  // The header must be present before any field is read.
  if (received.size() < sizeof(nlmsghdr)) {
    return fail(CanNetlinkError::deserialization(
        fmt::format("reply of {} bytes is shorter than a netlink header", received.size())));
  }
  const auto length = read_at<std::uint32_t>(received, offsetof(nlmsghdr, nlmsg_len));
  // A length beyond the bytes received would make later reads run past them.
  if (length < sizeof(nlmsghdr) || length > received.size()) {
    return fail(CanNetlinkError::deserialization(fmt::format(
        "message length {} does not fit the {} bytes received", length, received.size())));
  }
  // Any other message type, for example a link notification, is no acknowledgement.
  if (read_at<std::uint16_t>(received, offsetof(nlmsghdr, nlmsg_type)) != NLMSG_ERROR) {
    return fail(CanNetlinkError::no_ack());
  }
  // An error message needs room for nlmsgerr before its code is read.
  if (length < sizeof(nlmsghdr) + sizeof(nlmsgerr)) {
    return fail(CanNetlinkError::deserialization(
        fmt::format("error message of {} bytes is shorter than {} bytes", length,
                    sizeof(nlmsghdr) + sizeof(nlmsgerr))));
  }
  // 0 is the acknowledgement; any other value is the negative errno.
  const auto code = read_at<std::int32_t>(received, sizeof(nlmsghdr) + offsetof(nlmsgerr, error));
  if (code != 0) return fail(CanNetlinkError::error_response(code));
  return {};
}

}  // namespace netlink

}  // namespace canopen
