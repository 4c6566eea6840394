// The node's own NMT frames and the rules of the heartbeat monitor: which records are watched
// and when a silent node is due to be reported.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "heartbeat.hpp"
#include "nmt.hpp"

namespace {

using namespace nodeherald;
using namespace std::chrono_literals;
using canopen::NmtCommandSpecifier;

std::vector<std::string> texts(const TxBatch& batch) {
  std::vector<std::string> out;
  for (const auto& frame : batch) out.push_back(frame.debug_text());
  return out;
}

TEST(NodeheraldNmt, AnnouncementAndHeartbeatFrames) {
  EXPECT_EQ(
      texts(announcement_batch(5)),
      (std::vector<std::string>{
          "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [00] }",
          "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [7F] }",
          "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [05] }"}));
  EXPECT_EQ(announcement_batch(127).front().debug_text(),
            "CanFrame { id: CanBaseId(0x77F), is_rtr: false, data_length_code: None, data: [00] }");

  // The heartbeat carries the state it is given, not a fixed operational byte.
  const struct {
    std::uint8_t node, state;
    const char* text;
  } heartbeats[] = {
      {5, 0x05,
       "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [05] }"},
      {5, 0x04,
       "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [04] }"},
      {1, 0x7F,
       "CanFrame { id: CanBaseId(0x701), is_rtr: false, data_length_code: None, data: [7F] }"},
      {127, 0x00,
       "CanFrame { id: CanBaseId(0x77F), is_rtr: false, data_length_code: None, data: [00] }"},
  };
  for (const auto& c : heartbeats) EXPECT_EQ(heartbeat_frame(c.node, c.state).debug_text(), c.text);
}

TEST(NodeheraldNmt, CommandedStates) {
  EXPECT_EQ(commanded_state(NmtCommandSpecifier::Start), std::optional<std::uint8_t>(0x05));
  EXPECT_EQ(commanded_state(NmtCommandSpecifier::Stop), std::optional<std::uint8_t>(0x04));
  EXPECT_EQ(commanded_state(NmtCommandSpecifier::EnterPreOperational),
            std::optional<std::uint8_t>(0x7F));
  EXPECT_EQ(commanded_state(NmtCommandSpecifier::ResetNode), std::nullopt);
  EXPECT_EQ(commanded_state(NmtCommandSpecifier::ResetCommunication), std::nullopt);
}

TEST(NodeheraldNmt, NodesDue) {
  const Clock::time_point now = Clock::now();
  const auto record = [](std::chrono::milliseconds time, std::optional<Clock::time_point> last,
                         bool lost = false) {
    return HeartbeatConsumerRecord{time, last, lost};
  };
  const std::map<std::uint8_t, HeartbeatConsumerRecord> consumers{
      {0, record(100ms, now - 1s)},        // node 0: its status would land on the entry count
      {2, record(100ms, now - 100ms)},     // exactly its time: due
      {3, record(100ms, now - 99ms)},      // not yet
      {4, record(100ms, std::nullopt)},    // never heard: not watched yet
      {5, record(100ms, now - 1s, true)},  // reported already
      {6, record(0ms, now - 1s)},          // time 0: unused entry
      {7, record(1000ms, now + 1s)},       // a heartbeat stamped after `now`
      {8, record(1000ms, now - 5s)},       // due
      {127, record(100ms, now - 1s)},      // the highest node id: due
      {128, record(100ms, now - 1s)},      // above the node ids: unused
      {255, record(100ms, now - 1s)},
  };
  EXPECT_EQ(nodes_due(consumers, now), (std::vector<std::uint8_t>{2, 8, 127}));
  EXPECT_TRUE(nodes_due({}, now).empty());

  EXPECT_FALSE(is_watched(0, record(100ms, now)));
  EXPECT_FALSE(is_watched(128, record(100ms, now)));
  EXPECT_FALSE(is_watched(9, record(0ms, now)));
  EXPECT_TRUE(is_watched(1, record(1ms, std::nullopt)));
}

}  // namespace
