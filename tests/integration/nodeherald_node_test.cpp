// nodeherald as a node on the bus, end to end: the process against the real modules with the
// demo dictionary (node id 1, 250 kbit/s, restart delay 100 ms) and the CAN hub, watched from a
// peer on the wire, the hub's record of link requests and the dictionary.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "nodeherald_fixture.hpp"
#include "odstore_fixture.hpp"
#include "support/thread_names.hpp"

namespace {

using namespace nhtest;
using odstore::ObjectKind;
using testsupport::CanPeer;
using testsupport::RawCanFrame;

const std::vector<RawCanFrame> kAnnouncement{RawCanFrame::make(0x701, {0x00}),
                                             RawCanFrame::make(0x701, {0x7F}),
                                             RawCanFrame::make(0x701, {0x05})};

class NodeTest : public NodeheraldTest {
 protected:
  void SetUp() override {
    NodeheraldTest::SetUp();
    client_ = std::make_unique<testsupport::RedisClient>(server_->client());
  }
  std::string value(std::string_view key, std::uint8_t s) {
    return odtest::value_text(*client_, key, s);
  }
  void set(std::string_view key, std::uint8_t s, odstore::SubindexValue v) {
    const auto reply =
        odtest::call(*client_, "SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, v});
    ASSERT_EQ(odtest::hex_of(reply), "00");
  }

  std::unique_ptr<testsupport::RedisClient> client_;
};

TEST_F(NodeTest, ConfiguresTheLinkAnnouncesItselfAndBeats) {
  CanPeer peer = hub_->peer("can0");
  const auto launched = std::chrono::steady_clock::now();
  auto daemon = start_daemon({"-s", "can0"});
  const auto announcement = timed_frames(peer, 3);
  EXPECT_EQ(frames_of(announcement), kAnnouncement);
  EXPECT_EQ(link_requests(*hub_),
            (std::vector<std::string>{"can0 bittiming bitrate=250000 sample_point=875 -> 0",
                                      "can0 restart-ms ms=100 -> 0", "can0 up -> 0"}));
  // Every thread tells by its name whose CPU it is, the one that runs the link requests too.
  std::vector<std::string> names;
  EXPECT_TRUE(eventually([&] {
    names = testsupport::thread_names(daemon->pid());
    return testing::Value(names, testing::Contains("nodeherald-link"));
  })) << testing::PrintToString(names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
      << testing::PrintToString(names);
  // The first heartbeat 5 s after start, in the node's state: not before 5 s from the launch,
  // and not much later than 5 s after the announcement, which goes out as the heartbeat's timer
  // starts (timed as the hub sent them; at most 6 ms later measured under the load of the
  // integration tests beside a build).
  const auto beat = timed_frames(peer, 1, 10s);
  EXPECT_EQ(frames_of(beat), std::vector{RawCanFrame::make(0x701, {0x05})});
  if (!beat.empty() && !announcement.empty()) {
    EXPECT_GE(beat[0].sent - launched, 5s);
    EXPECT_LE(beat[0].sent - announcement[0].sent, 5s + 500ms);
  }

  // Again on a link that is up: the kernel refuses both settings, the daemon goes on.
  daemon.reset();
  auto again = start_daemon({"-s", "can0"});
  EXPECT_EQ(frames(peer, 3), kAnnouncement);
  EXPECT_EQ(link_requests(*hub_, 3),
            (std::vector<std::string>{"can0 bittiming bitrate=250000 sample_point=875 -> -16",
                                      "can0 restart-ms ms=100 -> -16", "can0 up -> 0"}));
  again.reset();
}

TEST_F(NodeTest, FollowsNmtCommandsFromTheBus) {
  CanPeer peer = hub_->peer("can0");
  auto daemon = start_daemon({"-s", "can0"});
  ASSERT_EQ(frames(peer, 3), kAnnouncement);
  const struct {
    std::vector<std::uint8_t> command;
    const char* state;
  } steps[] = {
      {{0x02, 0x01}, "Uint8(4)"},    // stop, this node
      {{0x80, 0x00}, "Uint8(127)"},  // pre-operational, all nodes
      {{0x01, 0x09}, "Uint8(127)"},  // start, another node: ignored
      {{0x01, 0x01}, "Uint8(5)"},    // start, this node
  };
  for (const auto& step : steps) {
    peer.send(RawCanFrame::make(0x000, {step.command[0], step.command[1]}));
    EXPECT_TRUE(eventually([&] { return value("CANopen/Node State", 1) == step.state; }))
        << value("CANopen/Node State", 1);
  }
  // The heartbeat carries the state: stopped. (One that was on its way before is let pass.)
  peer.send(RawCanFrame::make(0x000, {0x02, 0x01}));
  EXPECT_TRUE(eventually([&] { return value("CANopen/Node State", 1) == "Uint8(4)"; }));
  flush_frames(peer);
  EXPECT_EQ(frames(peer, 1, 10s), std::vector{RawCanFrame::make(0x701, {0x04})});
  // A reset announces the node again, which ends operational.
  peer.send(RawCanFrame::make(0x000, {0x81, 0x01}));
  EXPECT_EQ(frames(peer, 3), kAnnouncement);
  EXPECT_TRUE(eventually([&] { return value("CANopen/Node State", 1) == "Uint8(5)"; }));
}

// "CANopen/Node State" and "CANopen/CANopen NMT Nodes Status" hold what only the daemon knows:
// the node's state from the start on, and both again once the daemon follows a restarted server,
// which has lost them.
TEST_F(NodeTest, NmtValuesAreWrittenAtStartAndAfterTheServerRestarts) {
  // Node 0x20 is watched, with a heartbeat time of 100 ms.
  set("CANopen/Consumer Heartbeat Time", 1, std::uint32_t{0x20 << 16 | 100});
  CanPeer peer = hub_->peer("can0");
  auto daemon = start_daemon({"-s", "can0"});
  ASSERT_EQ(frames(peer, 3), kAnnouncement);
  EXPECT_TRUE(eventually([&] { return value("CANopen/Node State", 1) == "Uint8(5)"; }, 5s))
      << value("CANopen/Node State", 1);

  // Node 0x20 sends one heartbeat and falls silent; this node is stopped.
  peer.send(RawCanFrame::make(0x720, {0x05}));
  peer.send(RawCanFrame::make(0x000, {0x02, 0x01}));
  const auto lost_and_stopped = [&] {
    return value("CANopen/CANopen NMT Nodes Status", 0x20) == "Uint8(4)" &&
           value("CANopen/Node State", 1) == "Uint8(4)";
  };
  ASSERT_TRUE(eventually(lost_and_stopped, 5s));

  ASSERT_TRUE(eventually([&] { return odtest::info_field(*client_, "aof_buffer_length") == "0"; }));
  server_->restart();
  client_->reconnect();
  ASSERT_TRUE(daemon->wait_for("Change notifications are followed again", 1, 30s))
      << daemon->text();
  EXPECT_TRUE(eventually(lost_and_stopped, 5s))
      << value("CANopen/Node State", 1) << value("CANopen/CANopen NMT Nodes Status", 0x20);
}

TEST_F(NodeTest, CountsWhatItRoutesAndSends) {
  CanPeer peer = hub_->peer("can0");
  auto daemon = start_daemon({"-s", "can0"});
  ASSERT_EQ(frames(peer, 3), kAnnouncement);
  // A PDO, an SDO request, a time stamp, an LSS frame, a heartbeat of node 2, an NMT command
  // for another node.
  for (const std::uint32_t id : {0x181u, 0x601u, 0x100u, 0x7E5u, 0x702u})
    peer.send(RawCanFrame::make(id, {0x05}));
  peer.send(RawCanFrame::make(0x000, {0x01, 0x09}));
  // Published every 2 s: received, handed over, NMT processed, written.
  EXPECT_TRUE(eventually(
      [&] {
        return value("CANopen/CAN 1 Status", 1) == "Uint32(6)" &&
               value("CANopen/CAN 1 Status", 2) == "Uint32(3)" &&
               value("CANopen/CAN 1 Status", 3) == "Uint32(1)" &&
               value("CANopen/CAN 1 Status", 4) == "Uint32(3)";
      },
      10s))
      << value("CANopen/CAN 1 Status", 1) << value("CANopen/CAN 1 Status", 2)
      << value("CANopen/CAN 1 Status", 3) << value("CANopen/CAN 1 Status", 4);
}

// Lines of `output` that hold `text`.
std::vector<std::string> lines_with(const std::string& output, std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// The count a line carries of the lines of its kind held back before it; 0 when none.
std::uint64_t suppressed_of(const std::string& line) {
  const auto at = line.find(" suppressed=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 12));
}

TEST_F(NodeTest, AFloodOfBadNmtFramesLogsAFewLinesThatCountTheRest) {
  CanPeer peer = hub_->peer("can0");
  auto daemon = start_daemon({"-s", "can0"});
  ASSERT_EQ(frames(peer, 3), kAnnouncement);
  // NMT commands of one byte cannot be decoded: each is an error line, were it not held back.
  const RawCanFrame bad = RawCanFrame::make(0x000, {0x01});
  constexpr std::size_t kFlood = 20000;
  const auto flooded = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kFlood; ++i) peer.send(bad);
  // Frames are served in order: once a stop is seen, every bad frame before it was. (The hub may
  // drop frames of a flood, so the stop is sent until it is seen.)
  const auto commanded = [&](std::uint8_t command, const char* state) {
    return eventually(
        [&] {
          peer.send(RawCanFrame::make(0x000, {command, 0x01}));
          return value("CANopen/Node State", 1) == state;
        },
        30s);
  };
  ASSERT_TRUE(commanded(0x02, "Uint8(4)"));
  // A second on, one more bad frame goes out at once with the count of those held back.
  std::this_thread::sleep_for(1100ms);
  peer.send(bad);
  ASSERT_TRUE(commanded(0x01, "Uint8(5)"));
  // Every bad frame was served within this time.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flooded)
          .count();

  const std::string output = daemon->stop();
  const auto lines = lines_with(output, "Error when processing received NMT frame. Frame - ");
  ASSERT_FALSE(lines.empty()) << output.substr(0, 4000);
  // A few lines, not thousands: one a second at most while they came.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1) << output.substr(0, 4000);
  EXPECT_EQ(suppressed_of(lines.front()), 0u) << lines.front();
  EXPECT_GT(suppressed_of(lines.back()), 0u) << lines.back();
  // Every bad frame that reached the node is either written or counted by a later line. The hub
  // drops what finds the node's socket full (how many depends on how busy the machine is) and
  // counts it; the stops sent meanwhile may be among those.
  std::uint64_t accounted = 0;
  for (const std::string& line : lines) accounted += 1 + suppressed_of(line);
  const std::uint64_t overflow = std::stoull(hub_->state("can0").at("overflow"));
  EXPECT_LE(accounted, kFlood + 1);
  EXPECT_GE(accounted + overflow, kFlood + 1) << "overflow=" << overflow;
}

TEST_F(NodeTest, EmergenciesFromEveryNodeIdLogAFewLinesInAll) {
  CanPeer peer = hub_->peer("can0");
  auto daemon = start_daemon({"-s", "can0"});
  ASSERT_EQ(frames(peer, 3), kAnnouncement);
  // One sender posing as each of the 127 nodes in turn, over and over.
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    for (std::uint32_t node = 1; node <= 127; ++node)
      peer.send(RawCanFrame::make(0x080 + node, {0x30, 0x81, 0x11, 0, 0, 0, 0, 0}));
  }
  // Frames are served in order: once a stop is seen, every emergency before it was.
  ASSERT_TRUE(eventually(
      [&] {
        peer.send(RawCanFrame::make(0x000, {0x02, 0x01}));
        return value("CANopen/Node State", 1) == "Uint8(4)";
      },
      30s));
  const auto lasted =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);

  const std::string output = daemon->stop();
  const auto lines = lines_with(output, "Received EMCY message");
  ASSERT_FALSE(lines.empty()) << output.substr(0, 4000);
  // The first few of any nodes at once, then one a second in all: not one a second per node.
  EXPECT_LE(lines.size(), 8u + static_cast<std::size_t>(lasted.count()) + 1)
      << output.substr(0, 4000);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("Received EMCY message indicating that problem occurred with network "
                        "monitoring (lost Heartbeat frames). Error code - 0b1000000100110000, "
                        "error register - 17"),
              std::string::npos)
        << line;
  }
}

TEST_F(NodeTest, ABitRateChangeReconfiguresTheLink) {
  CanPeer peer = hub_->peer("can0");
  auto daemon = start_daemon({"-s", "can0"});
  ASSERT_EQ(frames(peer, 3), kAnnouncement);
  // Changes count from the listener's subscription on.
  ASSERT_TRUE(daemon->wait_for("Start listen")) << daemon->text();
  ASSERT_TRUE(subscriptions_taken_up(*server_));
  set("CANopen/Baudrate", 1, std::uint32_t{500000});
  EXPECT_TRUE(eventually([&] { return link_requests(*hub_, 3).size() == 3; }, 5s));
  EXPECT_EQ(link_requests(*hub_, 3),
            (std::vector<std::string>{"can0 down -> 0",
                                      "can0 bittiming bitrate=500000 sample_point=875 -> 0",
                                      "can0 up -> 0"}));
  EXPECT_EQ(hub_->state("can0").at("bitrate"), "500000");
}

TEST_F(NodeTest, StartUpRefusesSettingsOfTheWrongType) {
  const struct {
    const char* key;
    odstore::SubindexValue value;  // written to subindex 1, the object made anew when its type
                                   // differs
    const char* error;
  } cases[] = {
      {"CANopen/Baudrate", std::uint16_t{250},
       "Error: Internal error : mismatched \"Baudrate\" type when parsing \"CANopen/Baudrate\".\n"},
      {"CANopen/CANopen Node Id", std::uint16_t{1},
       "Error: Internal error : mismatched \"CANopen Node Id 1\" type when parsing \"CANopen Node "
       "Id\".\n"},
      {"CANopen/CANopen Node Id", std::uint8_t{0}, "Error: Node id 0 is outside 1..127\n"},
      {"CANopen/CANopen Node Id", std::uint8_t{128}, "Error: Node id 128 is outside 1..127\n"},
      {"CANopen/Transmit PDO Parameter/1", std::uint16_t{0x181},
       "Error: Internal error : mismatched TPDO №1 COB ID type.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    server_->wipe();
    server_->start();
    client_ = std::make_unique<testsupport::RedisClient>(server_->client());
    ASSERT_NO_FATAL_FAILURE(load_demo_dictionary(*server_));
    const std::string before = value(c.key, 1);
    if (before.substr(0, before.find('(')) ==
        odstore::debug_string(c.value).substr(0, odstore::debug_string(c.value).find('('))) {
      set(c.key, 1, c.value);
    } else {
      ASSERT_EQ(client_->command({"DEL", c.key}).integer, 1);
      odtest::add_object(*client_, c.key, ObjectKind::record(), {odtest::def(1, c.value)});
    }
    auto daemon = start_daemon({"-s", "can0"});
    const auto [output, status] = daemon->finish();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.substr(output.rfind("Error: ")), c.error) << output;
  }
}

class TwoInterfacesTest : public NodeTest {
 protected:
  std::vector<std::string> buses() override { return {"can0", "can1"}; }
};

TEST_F(TwoInterfacesTest, EachInterfaceIsANode) {
  CanPeer first = hub_->peer("can0");
  CanPeer second = hub_->peer("can1");
  auto daemon = start_daemon({"-s", "can0 can1"});
  EXPECT_EQ(frames(first, 3), kAnnouncement);
  EXPECT_EQ(frames(second, 3), kAnnouncement);
  // A command on one bus reaches that interface only; the state object is shared. (A heartbeat
  // on its way before is let pass.)
  first.send(RawCanFrame::make(0x000, {0x02, 0x00}));
  EXPECT_TRUE(eventually([&] { return value("CANopen/Node State", 1) == "Uint8(4)"; }));
  flush_frames(first);
  const auto beats = [](CanPeer& peer) { return frames(peer, 1, 10s); };
  EXPECT_EQ(beats(first), std::vector{RawCanFrame::make(0x701, {0x04})});
  EXPECT_EQ(beats(second), std::vector{RawCanFrame::make(0x701, {0x05})});
}

}  // namespace
