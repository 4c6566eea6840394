// CAN frames (construction, the raw socket layout, debug text) and NMT decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canopen-core/frame.hpp"
#include "canopen-core/nmt.hpp"

namespace canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both helpers dereference the made identifier, so they are only given values within range.
CanId base(std::uint32_t id) {
  return *CanBaseId::make(id);
}
CanId extended(std::uint32_t id) {
  return *CanExtendedId::make(id);
}

// Builds a frame through make and records a failure as a test error. dlc is passed on unchanged,
// and nullopt means no code.
CanFrame frame(CanId id, const Bytes& data, std::optional<std::uint8_t> dlc = std::nullopt) {
  auto made = CanFrame::make(id, data, dlc);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return *made;
}

// A frame as the socket would deliver it.
CanFrame decoded(std::uint32_t can_id, std::uint8_t len, const Bytes& data = {},
                 std::uint8_t len8_dlc = 0) {
  // Lays out the 16-byte socket frame. The identifier with its flags goes little-endian in bytes 0
  // to 3, len in byte 4, the data length code in byte 7 and the data from byte 8; bytes 5 and 6
  // stay zero.
  CanFrame::Raw raw{};
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<std::uint8_t>(can_id >> (8 * i));
  raw[4] = len;
  raw[7] = len8_dlc;
  // data may be longer than len, to show that bytes past len are left out of the frame. At most 8
  // bytes fit.
  for (std::size_t i = 0; i < data.size(); ++i) raw[8 + i] = data[i];
  auto result = CanFrame::from_raw(raw);
  EXPECT_TRUE(result.ok()) << result.error().message();
  return *result;
}

TEST(CanId, RangesOfBothFormats) {
  // Base identifiers take 11 bits (up to 0x7FF) and extended ones 29 bits (up to 0x1FFFFFFF). One
  // past each maximum is refused.
  EXPECT_TRUE(CanBaseId::make(0x7FF));
  EXPECT_FALSE(CanBaseId::make(0x800));
  EXPECT_TRUE(CanExtendedId::make(0x1FFFFFFF));
  EXPECT_FALSE(CanExtendedId::make(0x20000000));
  // The same number in the two formats makes two different identifiers.
  EXPECT_NE(base(0x100), extended(0x100));
}

TEST(CanFrameMake, RejectsTooMuchDataAndCodesAboveEight) {
  struct Case {
    std::size_t bytes;
    std::optional<std::uint8_t> dlc;
    const char* error;  // nullptr: the frame is built
  };
  // Nine bytes fail whether or not a code is given. Codes above 8 fail even when the data fits,
  // and a code may be given for 0 or 8 bytes.
  const Case cases[] = {
      {9, std::nullopt, "maximum CAN data length is 8 bytes"},
      {9, 8, "maximum CAN data length is 8 bytes"},
      {8, 15, "data_length_code must be in the range 0 to 8 (inclusive)"},
      {0, 9, "data_length_code must be in the range 0 to 8 (inclusive)"},
      {8, 8, nullptr},
      {8, std::nullopt, nullptr},
      {0, std::nullopt, nullptr},
      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A missing code is printed as -1 in the trace.
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, dlc " << (c.dlc ? int(*c.dlc) : -1));
    const Bytes data(c.bytes, 0xAA);
    const auto result = CanFrame::make(base(0x123), data, c.dlc);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
      // Each refusal also compares equal to invalid_argument.
      EXPECT_EQ(result.error(), std::errc::invalid_argument);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->data().size(), c.bytes);
    }
  }
}

TEST(CanFrameMake, LaysOutTheLinuxCanFrame) {
  // Identifier 0x705 is written as 05 07 00 00, len 1 goes in byte 4 and the single data byte in
  // byte 8.
  EXPECT_EQ(frame(base(0x705), {0x05}).raw(),
            (CanFrame::Raw{0x05, 0x07, 0, 0, 1, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0}));
  // The extended flag is bit 31, which is the 0x80 in byte 3 after DE BC 1A. The code 8 is kept in
  // byte 7.
  EXPECT_EQ(frame(extended(0x1ABCDE), {1, 2, 3, 4, 5, 6, 7, 8}, 8).raw(),
            (CanFrame::Raw{0xDE, 0xBC, 0x1A, 0x80, 8, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  // A zero code is the same as none.
  const CanFrame empty = frame(base(0), {}, 0);
  EXPECT_EQ(empty.raw(), CanFrame::Raw{});
  EXPECT_EQ(empty.data_length_code(), std::nullopt);
  EXPECT_FALSE(empty.is_rtr());
}

TEST(CanFrameFromRaw, ReadsIdentifierFlagsAndData) {
  // Bit 31: the low 29 bits are an extended identifier, whatever bits 29 and 30 say.
  const CanFrame ext = decoded(0xFFFFFFFF, 0);
  EXPECT_EQ(ext.id(), extended(0x1FFFFFFF));
  EXPECT_TRUE(ext.is_rtr());
  EXPECT_TRUE(ext.is_error_frame());
  EXPECT_EQ(decoded(0x80000123, 0).id(), extended(0x123));
  // Without it, bits 0 to 10.
  EXPECT_EQ(decoded(0x00001705, 0).id(), base(0x705));
  // Bit 30 alone marks a remote request and leaves the identifier in base format.
  EXPECT_EQ(decoded(0x40000705, 0).id(), base(0x705));

  // len is 2 while four data bytes are written, so only 0x11 and 0x22 become the data.
  const CanFrame partial = decoded(0x181, 2, {0x11, 0x22, 0x33, 0x44}, 2);
  EXPECT_EQ(partial.data().size(), 2u);
  EXPECT_EQ(partial.data()[1], 0x22);
  EXPECT_EQ(partial.data_length_code(), 2);
  // Bytes past len do not make a different frame.
  EXPECT_EQ(partial, frame(base(0x181), {0x11, 0x22}, 2));
  // Writing the frame back to raw form and reading it again gives an equal frame.
  EXPECT_EQ(*CanFrame::from_raw(partial.raw()), partial);
}

TEST(CanFrameFromRaw, RejectsWrongSizesAndLengthsAboveEight) {
  const Bytes good(16, 0);
  // Only exactly 16 bytes make a frame. Every other size listed, shorter or longer, fails with
  // BadFrame.
  EXPECT_TRUE(CanFrame::from_raw(good).ok());
  for (std::size_t size : {0u, 1u, 8u, 15u, 17u, 72u}) {
    const auto result = CanFrame::from_raw(Bytes(size, 0));
    ASSERT_FALSE(result.ok()) << size;
    EXPECT_EQ(result.error(), CanFrameError::BadFrame);
  }
  // A len byte above 8 fails the same way, even when the size is right.
  for (std::uint8_t len : {9, 15, 64, 255}) {
    Bytes raw = good;
    raw[4] = len;
    const auto result = CanFrame::from_raw(raw);
    ASSERT_FALSE(result.ok()) << int(len);
    EXPECT_EQ(result.error(), CanFrameError::BadFrame);
  }
}

TEST(CanFrameDebugText, MatchesTheLogFormat) {
  struct Case {
    CanFrame frame;
    const char* text;
  };
  // Base identifiers print with three hex digits and extended ones with eight. Data bytes print as
  // upper-case hex, data_length_code prints as Some only when a nonzero code is held, and remote
  // requests print no data field.
  const Case cases[] = {
      {frame(base(0x705), {0x05}),
       "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [05] }"},
      {decoded(0xC01ABCDE, 0),
       "CanFrame { id: CanExtendedId(0x001ABCDE), is_rtr: true, data_length_code: None }"},
      {frame(base(0x0), {}),
       "CanFrame { id: CanBaseId(0x000), is_rtr: false, data_length_code: None, data: [] }"},
      {frame(base(0x7F), {0x01, 0xab, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x9c}, 8),
       "CanFrame { id: CanBaseId(0x07F), is_rtr: false, data_length_code: Some(8), "
       "data: [01, AB, 00, FF, 10, 20, 30, 9C] }"},
      {frame(extended(0x1FFFFFFF), {0x0a}),
       "CanFrame { id: CanExtendedId(0x1FFFFFFF), is_rtr: false, data_length_code: None, "
       "data: [0A] }"},
      {frame(extended(0x5), {}, 0),
       "CanFrame { id: CanExtendedId(0x00000005), is_rtr: false, data_length_code: None, "
       "data: [] }"},
      // A code the socket delivers above 8 (CAN 2.0 DLC 9 to 15 of an 8-byte frame).
      {decoded(0x123, 8, {}, 15),
       "CanFrame { id: CanBaseId(0x123), is_rtr: false, data_length_code: Some(15), "
       "data: [00, 00, 00, 00, 00, 00, 00, 00] }"},
      // A remote request has no data field, whatever len says.
      {decoded(0x40000705, 2, {}, 2),
       "CanFrame { id: CanBaseId(0x705), is_rtr: true, data_length_code: Some(2) }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.frame.debug_text(), c.text);
    // The fmt formatter gives the same text as debug_text.
    EXPECT_EQ(fmt::format("{}", c.frame), c.text);
  }
}

TEST(NmtFrameDecode, CommandsHeartbeatsAndTheirFaults) {
  using Kind = NmtDecodeError::Kind;
  struct Case {
    const char* name;
    CanFrame frame;
    std::optional<NmtFrame> decoded;
    std::optional<NmtDecodeError> error;
  };
  // The lambdas wrap a command or a heartbeat in NmtFrame, to compare with the decoded result.
  const auto command = [](NmtCommandSpecifier cs, std::uint8_t node) {
    return NmtFrame{NmtCommand{cs, node}};
  };
  // A heartbeat's node is the identifier's low 7 bits, so 0x705 is node 5 and 0x7FF is node 0x7F.
  // Its state is byte 0: 0x00 is boot-up, 0x04 stopped, 0x05 operational, 0x7F pre-operational,
  // and 0x06 is refused.
  const auto heartbeat = [](std::uint8_t node, NmtState state) {
    return NmtFrame{Heartbeat{node, state}};
  };
  // On identifier 0, byte 0 is the command and byte 1 the node, and later bytes are ignored. A
  // one-byte frame counts as too short only when its command byte is known; an unknown command is
  // reported first. Extended identifier 0 still decodes as a command. In the heartbeat range an
  // extended identifier gives ExtendedHeartbeat, but a bad state byte or missing data is reported
  // first. Identifiers 1 to 0x6FF, base or extended, give NotNmt.
  const Case cases[] = {
      {"start node 5", frame(base(0), {0x01, 0x05}), command(NmtCommandSpecifier::Start, 5), {}},
      {"reset communication of all",
       frame(base(0), {0x82, 0x00, 0xEE}),
       command(NmtCommandSpecifier::ResetCommunication, 0),
       {}},
      {"command with extended id 0",
       frame(extended(0), {0x80, 0x10}),
       command(NmtCommandSpecifier::EnterPreOperational, 0x10),
       {}},
      {"command without node", frame(base(0), {0x01}), {}, NmtDecodeError{Kind::FrameTooShort}},
      {"command without data", frame(base(0), {}), {}, NmtDecodeError{Kind::FrameTooShort}},
      {"unknown command", frame(base(0), {0x03, 0x05}), {}, NmtDecodeError::invalid_byte(0x03)},
      {"unknown command, one byte", frame(base(0), {0x83}), {}, NmtDecodeError::invalid_byte(0x83)},
      {"heartbeat operational",
       frame(base(0x705), {0x05}),
       heartbeat(5, NmtState::Operational),
       {}},
      {"heartbeat with extra bytes",
       frame(base(0x705), {0x04, 0x99}),
       heartbeat(5, NmtState::Stopped),
       {}},
      {"boot-up of node 0", frame(base(0x700), {0x00}), heartbeat(0, NmtState::BootUp), {}},
      {"heartbeat of node 0x7F",
       frame(base(0x77F), {0x7F}),
       heartbeat(0x7F, NmtState::PreOperational),
       {}},
      {"0x7FF is node 0x7F",
       frame(base(0x7FF), {0x05}),
       heartbeat(0x7F, NmtState::Operational),
       {}},
      {"unknown state", frame(base(0x705), {0x06}), {}, NmtDecodeError::invalid_byte(0x06)},
      {"heartbeat without data", frame(base(0x705), {}), {}, NmtDecodeError{Kind::FrameTooShort}},
      {"SDO is not NMT", frame(base(0x100), {0x01, 0x02}), {}, NmtDecodeError{Kind::NotNmt}},
      {"0x6FF is not NMT", frame(base(0x6FF), {0x05}), {}, NmtDecodeError{Kind::NotNmt}},
      {"id 1 is not NMT", frame(base(1), {}), {}, NmtDecodeError{Kind::NotNmt}},
      {"extended heartbeat",
       frame(extended(0x705), {0x05}),
       {},
       NmtDecodeError{Kind::ExtendedHeartbeat}},
      {"large extended id",
       frame(extended(0x1FFFFFFF), {0x7F}),
       {},
       NmtDecodeError{Kind::ExtendedHeartbeat}},
      {"extended heartbeat, bad state first",
       frame(extended(0x705), {0x06}),
       {},
       NmtDecodeError::invalid_byte(0x06)},
      {"extended heartbeat without data",
       frame(extended(0x705), {}),
       {},
       NmtDecodeError{Kind::FrameTooShort}},
      {"extended low id", frame(extended(0x100), {0x05}), {}, NmtDecodeError{Kind::NotNmt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // decode returns either the frame or an NmtDecodeError. The error's text is printed when a
    // case goes the wrong way.
    const auto result = NmtFrame::decode(c.frame);
    if (c.decoded) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(*result, *c.decoded);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error) << result.error().text();
    }
  }
}

}  // namespace
}  // namespace canopen
