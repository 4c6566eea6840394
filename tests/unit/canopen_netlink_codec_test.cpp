// The rtnetlink requests of a CAN link, byte for byte, and the decoding of the kernel's replies.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "canopen-core/netlink_codec.hpp"

namespace canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Unwraps an encoder result. On failure it reports the error and returns an empty vector, so the
// comparison that follows fails.
Bytes encoded(Result<netlink::Message, CanNetlinkError> result) {
  EXPECT_TRUE(result.ok()) << result.error().message();
  return result.ok() ? *result : Bytes{};
}

// Appends a literal run of bytes, so the expected message can be built in readable pieces.
void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

TEST(NetlinkEncoder, LinkUpAndDown) {
  Bytes up;
  // Bytes 6 and 7 are the flags 0x0005, request and acknowledge. The sequence number and port id
  // after them stay zero.
  append(up, {0x20, 0, 0, 0, 0x10, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // RTM_NEWLINK, 32 bytes
  append(up, {0, 0, 0, 0, 3, 0, 0, 0});                                   // AF_UNSPEC, index 3
  append(up, {1, 0, 0, 0, 1, 0, 0, 0});                                   // IFF_UP in flags, change
  // Link up sets IFF_UP in both flags and change. Link down sets it in change only, so the flag is
  // cleared.
  EXPECT_EQ(encoded(netlink::encode_link_up(3)), up);

  Bytes down;
  append(down, {0x20, 0, 0, 0, 0x10, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Index 0x01020304 is written little-endian as 04 03 02 01.
  append(down, {0, 0, 0, 0, 4, 3, 2, 1});
  append(down, {0, 0, 0, 0, 1, 0, 0, 0});  // IFF_UP in change only
  EXPECT_EQ(encoded(netlink::encode_link_down(0x01020304)), down);
}

TEST(NetlinkEncoder, BitTimingCarriesKindBeforeData) {
  Bytes expected;
  // The 84 bytes are 16 of header, 16 of interface message and a 52-byte link-info attribute.
  append(expected, {0x54, 0, 0, 0, 0x10, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 84 bytes
  append(expected, {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});           // index 7
  // The 52-byte link info holds the 8-byte kind attribute and the 40-byte data attribute. The data
  // attribute holds the 36-byte bit-timing attribute: a 4-byte attribute header and eight 32-bit
  // fields.
  append(expected, {0x34, 0, 18, 0});                                           // IFLA_LINKINFO
  append(expected, {7, 0, 1, 0, 'c', 'a', 'n', 0});        // IFLA_INFO_KIND, 3 bytes + padding
  append(expected, {0x28, 0, 2, 0});                       // IFLA_INFO_DATA
  append(expected, {0x24, 0, 1, 0});                       // IFLA_CAN_BITTIMING
  // 500000 is 0x0007A120 and 875 is 0x036B, both little-endian. The default sample point is
  // encoded as 875.
  append(expected, {0x20, 0xA1, 0x07, 0, 0x6B, 3, 0, 0});  // 500000 bit/s, 875
  expected.resize(expected.size() + 24, 0);  // tq, prop_seg, phase_seg1, phase_seg2, sjw, brp
  EXPECT_EQ(encoded(netlink::encode_set_bitrate(7, 500000, netlink::default_sample_point)),
            expected);
}

TEST(NetlinkEncoder, RestartDelay) {
  Bytes expected;
  // The 56 bytes are the header, the interface message and a 24-byte link info, which holds the
  // kind and a 12-byte data attribute.
  append(expected, {0x38, 0, 0, 0, 0x10, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 56 bytes
  append(expected, {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  append(expected, {0x18, 0, 18, 0});
  append(expected, {7, 0, 1, 0, 'c', 'a', 'n', 0});
  append(expected, {0x0C, 0, 2, 0});
  // 1000 is 0x3E8, sent as attribute type 6 with length 8.
  append(expected, {8, 0, 6, 0, 0xE8, 0x03, 0, 0});  // IFLA_CAN_RESTART_MS 1000
  EXPECT_EQ(encoded(netlink::encode_set_restart_ms(2, 1000)), expected);
}

// Writes the low `size` bytes of value, least significant first.
void append_le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A reply header: length, type, flags, sequence 0, port id 12345.
Bytes header(std::uint32_t length, std::uint16_t type, std::uint16_t flags = 0) {
  Bytes out;
  append_le(out, length, 4);
  append_le(out, type, 2);
  append_le(out, flags, 2);
  append_le(out, 0, 4);
  append_le(out, 12345, 4);
  return out;
}

// NLMSG_ERROR with `code`, echoing `request` (its header only for an acknowledgement).
Bytes error_message(std::int32_t code, const Bytes& request) {
  // The length counts the 16-byte header, the 4-byte code and the echoed bytes. Type 2 is
  // NLMSG_ERROR, and flag 0x100 is set only for code 0, whose echo is the header alone.
  Bytes out = header(static_cast<std::uint32_t>(20 + request.size()), 2, code == 0 ? 0x100 : 0);
  append_le(out, static_cast<std::uint32_t>(code), 4);
  out.insert(out.end(), request.begin(), request.end());
  return out;
}

TEST(NetlinkReplyDecoder, AcknowledgementsErrorsAndMalformedReplies) {
  const Bytes request = encoded(netlink::encode_set_bitrate(7, 125000, 875));
  // The acknowledgement echoes only the request's first 16 bytes, which are its header.
  const Bytes ack = error_message(0, Bytes(request.begin(), request.begin() + 16));
  const Bytes busy = error_message(-EBUSY, request);
  Bytes too_long = ack;
  // A header length of 64 claims more than the 36 bytes present.
  too_long[0] = 64;
  Bytes under_header = ack;
  // 12 is below the 16 bytes a header takes.
  under_header[0] = 12;
  // Twenty bytes hold a header and a code but no echoed header.
  Bytes short_error = header(20, 2);
  append(short_error, {0, 0, 0, 0});
  // Type 16 here, and type 3 in done below, are replies that carry no acknowledgement.
  Bytes new_link = header(32, 16);
  new_link.resize(32, 0);
  Bytes done = header(20, 3);
  append(done, {0, 0, 0, 0});
  // An acknowledgement followed by an error. Only the first message is read, so this decodes as
  // acknowledged.
  Bytes two_messages = ack;
  two_messages.insert(two_messages.end(), busy.begin(), busy.end());

  using Kind = CanNetlinkError::Kind;
  struct Case {
    const char* name;
    Bytes received;
    // packet_size is the size the receive reported, which may exceed the bytes held. One more than
    // the buffer marks a truncated message.
    std::size_t packet_size;
    std::optional<Kind> error;  // nothing: acknowledged
    // code is the expected error_code(), which is nonzero only for ErrorResponse.
    int code;
  };
  const Case cases[] = {
      {"acknowledgement", ack, ack.size(), {}, 0},
      {"error with the request echoed", busy, busy.size(), Kind::ErrorResponse, -EBUSY},
      {"first message counts", two_messages, two_messages.size(), {}, 0},
      {"truncated by the buffer", busy, busy.size() + 1, Kind::Deserialization, 0},
      {"shorter than a header", Bytes(ack.begin(), ack.begin() + 15), 15, Kind::Deserialization, 0},
      {"empty", Bytes{}, 0, Kind::Deserialization, 0},
      {"not an error message", new_link, new_link.size(), Kind::NoAck, 0},
      {"done message", done, done.size(), Kind::NoAck, 0},
      {"length beyond the bytes received", too_long, too_long.size(), Kind::Deserialization, 0},
      {"length below a header", under_header, under_header.size(), Kind::Deserialization, 0},
      {"error without the echoed header", short_error, short_error.size(), Kind::Deserialization,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = netlink::decode_ack(c.received, c.packet_size);
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, *c.error) << result.error().message();
    EXPECT_EQ(result.error().error_code(), c.code);
  }
}

TEST(CanNetlinkError, Texts) {
  EXPECT_EQ(CanNetlinkError::error_response(-EBUSY).message(),
            "Error response received from netlink: Device or resource busy");
  EXPECT_EQ(CanNetlinkError::error_response(-EOPNOTSUPP).message(),
            "Error response received from netlink: Operation not supported");
  EXPECT_EQ(CanNetlinkError::io(EADDRINUSE).message(),
            "Netlink failure due to error: Address already in use");
  // An I/O error keeps its errno only in the text; error_code() gives 0.
  EXPECT_EQ(CanNetlinkError::io(EADDRINUSE).error_code(), 0);
  EXPECT_EQ(CanNetlinkError::no_ack().message(), "No ack received");
  EXPECT_EQ(CanNetlinkError::serialization("x").message(), "Serialization error: x");
  // A reported size of 9000 against 16 bytes held is a truncation. rfind at position 0 checks that
  // the message starts with the prefix.
  const auto truncated = netlink::decode_ack(Bytes(16, 0), 9000);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message().rfind("Deserialization error: ", 0), 0u)
      << truncated.error().message();
}

// Any 32-bit code may come back in an error acknowledgement, whether the kernel would send it
// or not; each one is decoded and given a text.
TEST(CanNetlinkError, ErrorCodesOfEveryRangeHaveTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {-EBUSY, "Device or resource busy"},
      {std::numeric_limits<int>::min(), "Unknown error 2147483648"},
      {std::numeric_limits<int>::min() + 1, "Unknown error 2147483647"},
      {std::numeric_limits<int>::max(), "Unknown error -2147483647"},
      {5, "Unknown error -5"},
  };
  const Bytes request = encoded(netlink::encode_link_up(3));
  // Each code goes through a full reply that echoes the link-up request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Bytes reply = error_message(c.code, request);
    const auto result = netlink::decode_ack(reply, reply.size());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().error_code(), c.code);
    // The number in the text is the negated code, computed wide enough that INT_MIN becomes
    // 2147483648. So INT_MAX and 5 give negative numbers.
    EXPECT_EQ(result.error().message(),
              std::string("Error response received from netlink: ") + c.text);
  }
  // The reply that first showed the fault: INT_MIN with a short echoed header.
  const Bytes found = {0x24, 0,    0,    0, 2, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0,    0x80, 0x20, 0, 0, 0, 0x10, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Only the error text is checked for this reply, and it matches the INT_MIN case above.
  const auto result = netlink::decode_ack(found, found.size());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "Error response received from netlink: Unknown error 2147483648");
}

}  // namespace
}  // namespace canopen
