// The CAN hub as its users see it: frames fanned out to every other member of a bus, host
// traffic gated by the link state and bus-off, invalid packets counted and dropped, link requests
// on the netlink socket answered in the kernel's bytes, the request log, bus names refused at
// start, raw injection and paced delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/can_hub.hpp"
#include "support/redis_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::CanHub;
using testsupport::CanPeer;
using testsupport::RawCanFrame;
using testsupport::SeqPacketSocket;

// The top three bits of the 32-bit identifier word mark extended, remote and error frames, as in
// Linux SocketCAN.
constexpr std::uint32_t kEff = 0x80000000;
constexpr std::uint32_t kRtr = 0x40000000;
constexpr std::uint32_t kErr = 0x20000000;
constexpr auto kQuiet = 150ms;  // how long "nothing arrives" is watched for

// TerminationRemovesTheSockets expects this directory to be left empty once the hub stops.
const std::string kDir = "/tmp/canhub";

class CanHubTest : public ::testing::Test {
 protected:
  // Every test of this fixture starts with two buses, and both start with the link down.
  CanHubTest() : hub_({.dir = kDir, .buses = {"can0", "can1"}}) {}

  void expect_admin_ok(const std::string& line) {
    // Success is exactly one line, "ok"; the request line is printed when it fails.
    EXPECT_THAT(hub_.admin(line), ElementsAre("ok")) << line;
  }
  // Whether can0 has held back `count` frames of the device within a few seconds.
  bool gated_reaches(int count) {
    // The state values are strings, so the count is compared as text; polling stops at the first
    // match or after ten seconds.
    return testsupport::wait_until(
        [&] { return hub_.state("can0").at("gated") == std::to_string(count); }, 10s);
  }

  CanHub hub_;
};

// ---- frames -----------------------------------------------------------------------------------

TEST_F(CanHubTest, FrameReachesEveryOtherMemberOfItsBusOnly) {
  // can0 is brought up before its members connect and can1 only after, so delivery does not depend
  // on that order.
  expect_admin_ok("up can0");
  CanPeer device = hub_.device("can0");
  CanPeer device2 = hub_.device("can0");
  CanPeer peer1 = hub_.peer("can0");
  CanPeer peer2 = hub_.peer("can0");
  CanPeer other_bus_peer = hub_.peer("can1");
  CanPeer other_bus_device = hub_.device("can1");
  expect_admin_ok("up can1");

  // Every field survives, flags and the data length code byte included.
  RawCanFrame extended_rtr = RawCanFrame::make(kEff | kRtr | 0x1ABCDE, {});
  // A remote frame with no data bytes still carries a length, and a raw DLC of 15 on an 8-byte
  // frame must also come through unchanged.
  extended_rtr.len = 4;
  RawCanFrame with_dlc = RawCanFrame::make(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
  with_dlc.len8_dlc = 15;
  const std::vector<RawCanFrame> frames = {RawCanFrame::make(0x705, {0x05}), extended_rtr, with_dlc,
                                           RawCanFrame::make(0x000, {})};

  struct Case {
    const char* sender_name;
    CanPeer* sender;
    std::vector<CanPeer*> receivers;
  };
  // Each sender sends all four frames before anything is read, so every receiver must get them in
  // the order they were sent.
  const std::vector<Case> cases = {
      {"peer", &peer1, {&device, &device2, &peer2}},
      {"device", &device, {&device2, &peer1, &peer2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender_name);
    for (const auto& frame : frames) c.sender->send(frame);
    for (CanPeer* receiver : c.receivers) {
      for (const auto& frame : frames) EXPECT_EQ(receiver->recv(), frame);
    }
    // Never back to the sender, never onto another bus.
    EXPECT_EQ(c.sender->recv(kQuiet), std::nullopt);
    EXPECT_EQ(other_bus_peer.recv(kQuiet), std::nullopt);
    EXPECT_EQ(other_bus_device.recv(kQuiet), std::nullopt);
  }
  const auto state = hub_.state("can0");
  // The counts are per connection: two device sockets and two peer sockets joined can0.
  EXPECT_EQ(state.at("devices"), "2");
  EXPECT_EQ(state.at("peers"), "2");
}

TEST_F(CanHubTest, HostTrafficFlowsOnlyWhileTheLinkIsUp) {
  CanPeer device = hub_.device("can0");
  CanPeer peer1 = hub_.peer("can0");
  CanPeer peer2 = hub_.peer("can0");
  const auto while_down = RawCanFrame::make(0x181, {0xD0});
  const auto marker = RawCanFrame::make(0x182, {0x0A});

  // Down: peers still hear each other; nothing reaches or leaves the device (watched once the
  // hub has taken each frame: one a peer heard, one it counted as held back).
  peer1.send(while_down);
  EXPECT_EQ(peer2.recv(), while_down);
  device.send(while_down);
  // Waiting for the held-back count makes sure the hub has taken the device's frame before the
  // quiet checks below, which alone could pass too early.
  EXPECT_TRUE(gated_reaches(1));
  EXPECT_EQ(device.recv(kQuiet), std::nullopt);
  EXPECT_EQ(peer1.recv(kQuiet), std::nullopt);

  // Up: what was sent while down is gone, not held back.
  expect_admin_ok("up can0");
  peer1.send(marker);
  EXPECT_EQ(device.recv(), marker);
  device.send(marker);
  EXPECT_EQ(peer1.recv(), marker);
  EXPECT_EQ(peer2.recv(), marker);  // peer1's frame above
  EXPECT_EQ(peer2.recv(), marker);  // the device's

  // Taking the link down again cuts the device off at once, while the peers keep hearing each
  // other.
  expect_admin_ok("down can0");
  peer1.send(while_down);
  EXPECT_EQ(peer2.recv(), while_down);
  EXPECT_EQ(device.recv(kQuiet), std::nullopt);
}

TEST_F(CanHubTest, BusOffStopsHostTrafficUntilRestart) {
  CanPeer device = hub_.device("can0");
  CanPeer peer = hub_.peer("can0");
  const auto frame = RawCanFrame::make(0x201, {1});

  // Bus-off cannot be forced while the link is down.
  EXPECT_THAT(hub_.admin("busoff can0"), ElementsAre(HasSubstr("error")));  // link down
  expect_admin_ok("up can0");
  EXPECT_EQ(hub_.state("can0").at("can_state"), "error-active");

  // restart_ms 0: bus-off until the link is taken down and up again. (Watched once the hub has
  // taken both frames: one another peer heard, one it counted as held back.)
  expect_admin_ok("busoff can0");
  EXPECT_EQ(hub_.state("can0").at("can_state"), "bus-off");
  CanPeer listener = hub_.peer("can0");
  peer.send(frame);
  EXPECT_EQ(listener.recv(), frame);
  device.send(frame);
  EXPECT_TRUE(gated_reaches(1));
  EXPECT_EQ(device.recv(kQuiet), std::nullopt);
  EXPECT_EQ(peer.recv(kQuiet), std::nullopt);
  // With a restart delay of 0, only a down and a new up clear bus-off; a second up is answered
  // "ok" and changes nothing.
  expect_admin_ok("up can0");  // already up: no restart
  EXPECT_EQ(hub_.state("can0").at("can_state"), "bus-off");
  expect_admin_ok("down can0");
  EXPECT_EQ(hub_.state("can0").at("can_state"), "stopped");
  expect_admin_ok("up can0");
  EXPECT_EQ(hub_.state("can0").at("can_state"), "error-active");
  peer.send(frame);
  EXPECT_EQ(device.recv(), frame);
}

// ---- invalid packets --------------------------------------------------------------------------

TEST_F(CanHubTest, InvalidPacketsAreCountedAndDropped) {
  expect_admin_ok("up can0");
  CanPeer device = hub_.device("can0");
  CanPeer peer = hub_.peer("can0");
  RawCanFrame too_long = RawCanFrame::make(0x100, {});
  // A length of 9 is beyond the 8 data bytes a classical frame holds.
  too_long.len = 9;
  const RawCanFrame error_frame = RawCanFrame::make(kErr | 0x004, {0, 0x10});
  // A valid packet is 16 bytes, so 15 and 17 are one byte off; 72 bytes is the size of a CAN FD
  // frame; frames with the error flag set are dropped too.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"15 bytes", RawCanFrame::make(0x100, {1}).encode().substr(0, 15)},
      {"17 bytes", RawCanFrame::make(0x100, {1}).encode() + "x"},
      {"CAN FD size", std::string(72, '\0')},
      {"len 9", too_long.encode()},
      {"error flag", error_frame.encode()},
  };
  const auto marker = RawCanFrame::make(0x7FF, {0xEE});

  int dropped = 0;
  for (CanPeer* sender : {&peer, &device}) {
    CanPeer* receiver = sender == &peer ? &device : &peer;
    for (const auto& [name, packet] : bad) {
      SCOPED_TRACE(name);
      sender->send_raw(packet);
      // Because the marker arrives next, the bad packet was not forwarded, and by then the hub has
      // counted it, so the dropped counter can be read right away.
      sender->send(marker);  // the receiver's next packet must be this one
      EXPECT_EQ(receiver->recv_raw(), marker.encode());
      // The counter keeps rising across both directions, one for each bad packet.
      EXPECT_EQ(hub_.state("can0").at("dropped"), std::to_string(++dropped));
    }
  }
  EXPECT_EQ(hub_.state("can1").at("dropped"), "0");
}

TEST_F(CanHubTest, InjectSendsRawBytesToTheDeviceSocketsOnly) {
  CanPeer device = hub_.device("can0");
  CanPeer peer = hub_.peer("can0");
  CanPeer other_bus_device = hub_.device("can1");
  // Not a valid frame, and the link is down: it is delivered all the same.
  EXPECT_THAT(hub_.admin("inject can0 0102ff"), ElementsAre("delivered=1", "ok"));
  EXPECT_EQ(device.recv_raw(), std::string("\x01\x02\xff", 3));
  EXPECT_EQ(peer.recv_raw(kQuiet), std::nullopt);
  EXPECT_EQ(other_bus_device.recv_raw(kQuiet), std::nullopt);

  const auto frame = RawCanFrame::make(kEff | 0x12345, {9, 8});
  std::string hex;
  // The hex here is upper case while the first injection was lower case, so both cases must be
  // accepted.
  for (const unsigned char c : frame.encode()) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += {kDigits[c >> 4], kDigits[c & 15]};
  }
  EXPECT_THAT(hub_.admin("inject can0 " + hex), ElementsAre("delivered=1", "ok"));
  EXPECT_EQ(device.recv(), frame);

  // These are an odd number of digits, digits that are not hex, no payload and an unknown bus.
  for (const char* line : {"inject can0 abc", "inject can0 zz", "inject can0", "inject can9 00"}) {
    EXPECT_THAT(hub_.admin(line), ElementsAre(HasSubstr("error "))) << line;
  }
}

// ---- start, state and admin -------------------------------------------------------------------

TEST_F(CanHubTest, BusesStartDownAndAreNumberedInOrder) {
  // can0 gets index 1, and all link and counter fields start at 0 with the controller stopped.
  EXPECT_THAT(
      hub_.admin("state can0"),
      ElementsAre(::testing::StartsWith("up=0 bitrate=0 sample_point=0 restart_ms=0 index=1 "
                                        "can_state=stopped dropped=0 "),
                  "ok"));
  EXPECT_EQ(hub_.state("can1").at("index"), "2");
  // These are an unknown bus, missing arguments, an unknown command, an empty line and an extra
  // argument to log.
  for (const char* line : {"state can2", "state", "up", "frobnicate can0", "", "log extra"}) {
    EXPECT_THAT(hub_.admin(line), ElementsAre(HasSubstr("error"))) << line;
  }
}

TEST_F(CanHubTest, TerminationRemovesTheSockets) {
  // For each bus the hub makes a device socket and a ".peer" socket, plus one netlink socket and
  // one admin socket.
  for (const char* name : {"can0", "can0.peer", "can1", "can1.peer", "netlink", "admin"}) {
    EXPECT_TRUE(fs::is_socket(kDir + "/" + name)) << name;
  }
  EXPECT_EQ(hub_.stop(), 0) << hub_.output();
  EXPECT_TRUE(fs::is_empty(kDir));
}

// The refused names are an empty name, one of 16 bytes, "." and "..", names with a slash, colon or
// whitespace, duplicates, and names that would collide with the hub's own socket files.
TEST(CanHubStart, RefusesBusNamesLinuxRefuses) {
  const std::string dir = "/tmp/canhub-names";
  const std::vector<std::vector<std::string>> refused = {
      {""},
      {"sixteen-bytes-ab"},
      {"."},
      {".."},
      {"a/b"},
      {"../x"},
      {"a:b"},
      {"a b"},
      {"a\tb"},
      {"a\nb"},
      {"can0", "can0"},
      {"can0", "can0.peer"},
      {"netlink"},
      {"admin"},
  };
  for (const auto& names : refused) {
    std::vector<std::string> args{"--dir", dir};
    for (const auto& name : names) args.insert(args.end(), {"--bus", name});
    const auto [status, output] = testsupport::run_canhub(args);
    // Exit status 2, no "ready" line and no socket left behind are what a refused start must show.
    EXPECT_EQ(status, 2) << "'" << names.back() << "': " << output;
    EXPECT_THAT(output, HasSubstr("canhub: ")) << names.back();
    EXPECT_THAT(output, ::testing::Not(HasSubstr("ready")));
    EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir)) << names.back();
  }
  EXPECT_EQ(testsupport::run_canhub({"--dir", dir}).first, 2);     // no bus
  EXPECT_EQ(testsupport::run_canhub({"--bus", "can0"}).first, 2);  // no directory

  // Fifteen bytes is the longest name.
  CanHub hub({.dir = dir, .buses = {"fifteen-bytes-a"}});
  EXPECT_EQ(hub.state("fifteen-bytes-a").at("index"), "1");
}

// ---- netlink ----------------------------------------------------------------------------------

// Link requests built byte by byte, as the kernel's documentation lays them out.
namespace nl {

// These are the kernel's rtnetlink message types, header flags, attribute types and interface flag
// that the requests below use.
constexpr std::uint16_t kNewLink = 16;
constexpr std::uint16_t kGetLink = 18;
constexpr std::uint16_t kError = 2;
constexpr std::uint16_t kRequestAck = 0x0005;
constexpr std::uint16_t kCapped = 0x0100;
constexpr std::uint16_t kNested = 0x8000;
constexpr std::uint16_t kLinkInfo = 18;
constexpr std::uint16_t kInfoKind = 1;
constexpr std::uint16_t kInfoData = 2;
constexpr std::uint16_t kCanBittiming = 1;
constexpr std::uint16_t kCanRestartMs = 6;
constexpr std::uint32_t kIffUp = 1;

// Netlink fields are in host byte order; these helpers always write and read little-endian.
void put16(std::string& out, std::uint16_t v) {
  out += {static_cast<char>(v), static_cast<char>(v >> 8)};
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  // The loop starts at the most significant byte, at + 3, and shifts each lower byte in after it.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

std::string attr(std::uint16_t type, const std::string& payload) {
  std::string out;
  // The length counts the 4-byte header and the payload but not the padding, e.g. "can" gives
  // length 7 and 8 bytes in all.
  put16(out, static_cast<std::uint16_t>(4 + payload.size()));
  put16(out, type);
  out += payload;
  out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
  return out;
}

std::string u32(std::uint32_t v) {
  std::string out;
  put32(out, v);
  return out;
}

std::string bittiming(std::uint32_t bitrate, std::uint32_t sample_point) {
  // After the bit rate and sample point come six more 32-bit fields left at zero, 32 bytes in all.
  return u32(bitrate) + u32(sample_point) + std::string(24, '\0');
}

std::string can_data(const std::string& data_attrs, const std::string& kind = "can",
                     std::uint16_t nested = 0) {
  // When `nested` is given, the flag goes on both container attributes, IFLA_LINKINFO and its
  // data, but not on the kind.
  return attr(kLinkInfo | nested, attr(kInfoKind, kind) + attr(kInfoData | nested, data_attrs));
}

std::string request(std::int32_t index, std::uint32_t flags, std::uint32_t change,
                    const std::string& attrs, std::uint32_t seq = 0, std::uint16_t type = kNewLink,
                    std::uint32_t pid = 0) {
  std::string body;
  body += {0, 0};  // family AF_UNSPEC, padding
  put16(body, 0);  // device type
  put32(body, static_cast<std::uint32_t>(index));
  put32(body, flags);
  put32(body, change);
  body += attrs;
  std::string out;
  // A 16-byte message header (length, type, flags, sequence, port id) comes before the 16-byte
  // interface header, so attributes begin at byte 32.
  put32(out, static_cast<std::uint32_t>(16 + body.size()));
  put16(out, type);
  put16(out, kRequestAck);
  put32(out, seq);
  put32(out, pid);
  return out + body;
}

std::string up(std::int32_t index) {
  // Up sets the flag and marks it as changed; down marks it as changed with the flag clear.
  return request(index, kIffUp, kIffUp, "");
}
std::string down(std::int32_t index) {
  return request(index, 0, kIffUp, "");
}
std::string set_bittiming(std::int32_t index, std::uint32_t bitrate, std::uint32_t sp = 875) {
  return request(index, 0, 0, can_data(attr(kCanBittiming, bittiming(bitrate, sp))));
}
std::string set_restart_ms(std::int32_t index, std::uint32_t ms) {
  return request(index, 0, 0, can_data(attr(kCanRestartMs, u32(ms))));
}

}  // namespace nl

class CanHubNetlinkTest : public CanHubTest {
 protected:
  // Sends `request` and checks the reply's frame; returns its error code.
  int ask(const std::string& request) {
    // Every request uses a new connection.
    SeqPacketSocket socket(hub_.netlink_path());
    socket.send_raw(request);
    const auto reply = socket.recv_raw();
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return 1;
    }
    last_reply_ = *reply;
    // 36 bytes is the 16-byte message header, the 4-byte error code and the 16 bytes of the
    // request's header.
    EXPECT_GE(reply->size(), 36u);
    if (reply->size() < 36) return 1;
    EXPECT_EQ(nl::get32(*reply, 0), reply->size());  // well-formed requests: no padding
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[4]), nl::kError);
    EXPECT_EQ(reply->substr(8, 8), request.substr(8, 8)) << "seq and pid copied";
    EXPECT_EQ(reply->substr(20, 16), request.substr(0, 16)) << "the request's header";
    const auto error = static_cast<std::int32_t>(nl::get32(*reply, 16));
    const std::uint16_t flags =
        static_cast<std::uint8_t>((*reply)[6]) | static_cast<std::uint8_t>((*reply)[7]) << 8;
    // An ack is capped to the request's header, while an error echoes everything and leaves the
    // flags at 0.
    if (error == 0) {
      EXPECT_EQ(reply->size(), 36u) << "an ack carries the header only";
      EXPECT_EQ(flags, nl::kCapped);
    } else {
      EXPECT_EQ(reply->substr(36), request.substr(16)) << "an error echoes the whole request";
      EXPECT_EQ(flags, 0);
    }
    return error;
  }

  std::string last_reply_;
};

TEST_F(CanHubNetlinkTest, TheFourRequestsChangeTheLink) {
  EXPECT_EQ(ask(nl::set_bittiming(1, 500000)), 0);
  EXPECT_EQ(ask(nl::set_restart_ms(1, 100)), 0);
  auto state = hub_.state("can0");
  EXPECT_EQ(state.at("bitrate"), "500000");
  EXPECT_EQ(state.at("sample_point"), "875");
  EXPECT_EQ(state.at("restart_ms"), "100");
  EXPECT_EQ(state.at("up"), "0");

  EXPECT_EQ(ask(nl::up(1)), 0);
  EXPECT_EQ(hub_.state("can0").at("up"), "1");
  EXPECT_EQ(ask(nl::up(1)), 0);  // already up
  // While the link is up, changes to the bit timing and the restart delay are refused with -16
  // (EBUSY on Linux) and leave the old values.
  EXPECT_EQ(ask(nl::set_bittiming(1, 250000)), -16);
  EXPECT_EQ(ask(nl::set_restart_ms(1, 0)), -16);
  state = hub_.state("can0");
  EXPECT_EQ(state.at("bitrate"), "500000");
  EXPECT_EQ(state.at("restart_ms"), "100");

  EXPECT_EQ(ask(nl::down(1)), 0);
  EXPECT_EQ(hub_.state("can0").at("up"), "0");
  EXPECT_EQ(ask(nl::set_bittiming(1, 250000, 800)), 0);
  EXPECT_EQ(hub_.state("can0").at("bitrate"), "250000");
  EXPECT_EQ(hub_.state("can1").at("bitrate"), "0");  // index 2 untouched

  // Nested attributes may carry NLA_F_NESTED; the kind may carry its terminating zero.
  EXPECT_EQ(ask(nl::request(2, 0, 0,
                            nl::can_data(nl::attr(nl::kCanBittiming, nl::bittiming(125000, 875)),
                                         std::string("can\0", 4), nl::kNested))),
            0);
  EXPECT_EQ(hub_.state("can1").at("bitrate"), "125000");
}

TEST_F(CanHubNetlinkTest, ErrorsAreTheKernels) {
  const std::string bittiming = nl::attr(nl::kCanBittiming, nl::bittiming(500000, 875));
  std::string truncated_attr = nl::set_bittiming(1, 500000);
  // Byte 32 is the low byte of IFLA_LINKINFO's length.
  truncated_attr[32] = static_cast<char>(0xF0);  // IFLA_LINKINFO claims more than there is
  std::string long_header = nl::up(1);
  // The length now claims 4 bytes more than were sent.
  long_header[0] = static_cast<char>(long_header.size() + 4);
  std::string short_header = nl::up(1);
  // 12 is less than the 16-byte message header.
  short_header[0] = 12;
  // The header length matches the 24 bytes sent, but that leaves only 8 of the 16 bytes the
  // interface header needs.
  std::string no_ifinfomsg = nl::up(1).substr(0, 24);
  no_ifinfomsg[0] = 24;

  struct Case {
    const char* name;
    std::string request;
    int error;
  };
  const std::vector<Case> cases = {
      {"bit rate 0", nl::set_bittiming(1, 0), -22},
      {"bit rate above 1 Mbit/s", nl::set_bittiming(1, 1'000'001), -22},
      {"bit rate 1 Mbit/s", nl::set_bittiming(1, 1'000'000), 0},
      {"unknown index", nl::set_bittiming(7, 500000), -19},
      {"index 0", nl::up(0), -19},
      {"unknown index, up", nl::up(3), -19},
      {"kind not can", nl::request(1, 0, 0, nl::can_data(bittiming, "vcan")), -22},
      {"attribute longer than the message", truncated_attr, -22},
      {"bit timing too short",
       nl::request(1, 0, 0, nl::can_data(nl::attr(nl::kCanBittiming, nl::u32(500000)))), -22},
      {"nlmsg_len beyond the packet", long_header, -22},
      {"nlmsg_len below the header", short_header, -22},
      {"no ifinfomsg", no_ifinfomsg, -22},
      {"not RTM_NEWLINK", nl::request(1, 0, 0, "", 0, nl::kGetLink), -22},
      {"another flag", nl::request(1, 0x100, 0x100, ""), -95},
      {"two changes in one", nl::request(1, 1, 1, nl::can_data(bittiming)), -95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("nlmsg_len beyond the packet") ||
        c.name == std::string("nlmsg_len below the header")) {
      // The header cannot be trusted: the reply still copies it and echoes what came.
      SeqPacketSocket socket(hub_.netlink_path());
      socket.send_raw(c.request);
      const auto reply = socket.recv_raw();
      ASSERT_TRUE(reply);
      EXPECT_EQ(static_cast<std::int32_t>(nl::get32(*reply, 16)), c.error);
      EXPECT_EQ(reply->substr(20, 16), c.request.substr(0, 16));
      EXPECT_EQ(reply->substr(36), c.request.substr(16));
      continue;
    }
    EXPECT_EQ(ask(c.request), c.error);
  }
  // Only the case with 1 Mbit/s was accepted; the rejected rates left nothing behind.
  EXPECT_EQ(hub_.state("can0").at("bitrate"), "1000000");

  // The link will not come up without a bit timing, as a CAN controller will not open.
  EXPECT_EQ(ask(nl::up(2)), -22);
  EXPECT_EQ(hub_.state("can1").at("up"), "0");

  // Sequence number and port id come back as sent, on a connection used more than once.
  SeqPacketSocket socket(hub_.netlink_path());
  for (std::uint32_t seq : {7u, 0xDEADBEEFu}) {
    // Flags 0 with a change of the up flag is a down request, which leaves can0 as it is.
    const auto request = nl::request(1, 0, nl::kIffUp, "", seq, nl::kNewLink, 4242);
    socket.send_raw(request);
    const auto reply = socket.recv_raw();
    ASSERT_TRUE(reply);
    EXPECT_EQ(nl::get32(*reply, 8), seq);
    EXPECT_EQ(nl::get32(*reply, 12), 4242u);
  }
  // A packet too short for a header still gets its one answer.
  socket.send_raw("abc");
  const auto reply = socket.recv_raw();
  ASSERT_TRUE(reply);
  EXPECT_EQ(static_cast<std::int32_t>(nl::get32(*reply, 16)), -22);
}

TEST_F(CanHubNetlinkTest, LogListsEveryRequestWithItsResult) {
  ask(nl::set_bittiming(1, 500000));
  ask(nl::set_restart_ms(1, 100));
  ask(nl::up(1));
  ask(nl::set_bittiming(1, 250000, 800));
  ask(nl::set_restart_ms(1, 0));
  ask(nl::down(1));
  ask(nl::set_bittiming(2, 0));
  ask(nl::set_bittiming(7, 500000));
  ask(nl::up(7));
  ask(nl::request(1, 0, 0, "", 0, nl::kGetLink));
  // Entries are numbered from 1. An unknown index appears as "#" and its number, and a request
  // that is not RTM_NEWLINK as "? invalid"; each entry ends with the error code sent back.
  const std::vector<std::string> expected = {
      "1 can0 bittiming bitrate=500000 sample_point=875 -> 0",
      "2 can0 restart-ms ms=100 -> 0",
      "3 can0 up -> 0",
      "4 can0 bittiming bitrate=250000 sample_point=800 -> -16",
      "5 can0 restart-ms ms=0 -> -16",
      "6 can0 down -> 0",
      "7 can1 bittiming bitrate=0 sample_point=875 -> -22",
      "8 #7 bittiming bitrate=500000 sample_point=875 -> -19",
      "9 #7 up -> -19",
      "10 ? invalid -> -22",
      "ok",
  };
  EXPECT_EQ(hub_.admin("log"), expected);
}

TEST_F(CanHubNetlinkTest, BusOffRestartsAfterTheRestartDelay) {
  // A delay long enough for this test to send and watch a frame during bus-off while busy.
  ASSERT_EQ(ask(nl::set_bittiming(1, 500000)), 0);
  // With a delay that is not 0, bus-off ends by itself.
  ASSERT_EQ(ask(nl::set_restart_ms(1, 1000)), 0);
  ASSERT_EQ(ask(nl::up(1)), 0);
  CanPeer device = hub_.device("can0");
  CanPeer peer = hub_.peer("can0");
  CanPeer listener = hub_.peer("can0");
  const auto frame = RawCanFrame::make(0x181, {1, 2});

  const auto start = std::chrono::steady_clock::now();
  expect_admin_ok("busoff can0");
  peer.send(frame);
  EXPECT_EQ(listener.recv(), frame);  // taken by the hub
  EXPECT_EQ(device.recv(50ms), std::nullopt);
  EXPECT_EQ(hub_.state("can0").at("can_state"), "bus-off");
  while (hub_.state("can0").at("can_state") == "bus-off" &&
         std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  // The controller must stay bus-off for at least the restart delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(hub_.state("can0").at("can_state"), "error-active");
  peer.send(frame);
  // Only the frame sent after the restart arrives.
  EXPECT_EQ(device.recv(), frame);  // the one sent during bus-off is gone
  EXPECT_EQ(device.recv(kQuiet), std::nullopt);
}

// ---- pacing -----------------------------------------------------------------------------------

TEST_F(CanHubNetlinkTest, PacedFramesTakeTheirBitTime) {
  ASSERT_EQ(ask(nl::set_bittiming(1, 125000)), 0);
  ASSERT_EQ(ask(nl::up(1)), 0);
  expect_admin_ok("pace can0 on");
  CanPeer device = hub_.device("can0");
  CanPeer peer = hub_.peer("can0");
  // 40 frames of 8 bytes: 111 bits each, 888 us at 125 kbit/s, 35.5 ms in all.
  constexpr int kFrames = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i)
    peer.send(RawCanFrame::make(0x300, {std::uint8_t(i), 0, 0, 0, 0, 0, 0, 0}));
  for (int i = 0; i < kFrames; ++i) {
    const auto frame = device.recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data[0], i);
  }
  // This is a lower bound only, just under the 35.5 ms computed above.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);

  // Off: what is still on the wire arrives at once.
  for (int i = 0; i < kFrames; ++i) peer.send(RawCanFrame::make(0x301, {}));
  expect_admin_ok("pace can0 off");
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(device.recv(), RawCanFrame::make(0x301, {}));
  // Only "on" and "off" are accepted.
  EXPECT_THAT(hub_.admin("pace can0 maybe"), ElementsAre(HasSubstr("error")));
}

}  // namespace
