// nodeherald when objects it follows are replaced, in each way a dictionary object can be
// replaced: DEBUG RELOAD, REMOVE_INDEX followed by ADD_INDEX and ADD_SUBINDICES (at once, and
// with half a second between each step), RESTORE with REPLACE, and FLUSHALL followed by
// re-creation of the dictionary. The replaced objects are the bit rate (a setting) and the
// digital inputs that TPDO 1 maps. The server ends the change-notification connection of a
// replaced object; the daemon subscribes again and catches up. Watched from a peer on the bus
// and the hub's record of link requests: values that came back unchanged send nothing and leave
// the link alone; a bit rate the new object was created with reconfigures the link once, its
// inputs send no TPDO; and a write made once afterwards takes effect.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodeherald_fixture.hpp"
#include "odstore_fixture.hpp"
#include "replacement_ways.hpp"

namespace {

using namespace nhtest;
using odstore::ObjectKind;
using testsupport::CanPeer;
using testsupport::RawCanFrame;

const std::string kBaudrate = "CANopen/Baudrate";
const std::string kInputs = "Modules/1/DI Read Bit";  // mapped by TPDO 1, one bit each
constexpr std::uint32_t kStartBitrate = 250000;       // the demo's
constexpr std::uint32_t kHeartbeat = 0x701;
constexpr const char* kCaughtUp = "settings caught up";
constexpr const char* kStreamEnded = "are followed again once subscribed anew";

// Keeps a process stopped (SIGSTOP) while it lives, from the moment every thread of it is.
class Held {
 public:
  explicit Held(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    stopped_ = eventually([&] {
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the name, which ends in the last ')'.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos || line.compare(name_end, 3, ") T") != 0) return false;
      }
      return true;
    });
  }
  ~Held() { ::kill(pid_, SIGCONT); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

class ReplacedObjectsTest : public NodeheraldTest, public testing::WithParamInterface<odtest::Way> {
 protected:
  void configure(testsupport::RedisServer::Options& options) override {
    options.config.push_back({"enable-debug-command", "yes"});
  }

  void SetUp() override {
    NodeheraldTest::SetUp();
    client_ = std::make_unique<testsupport::RedisClient>(server_->client());
    peer_ = std::make_unique<CanPeer>(hub_->peer("can0"));
    for (const std::string& key : {kBaudrate, kInputs})
      dumps_[key] = client_->command({"DUMP", key}).str;
    daemon_ = start_daemon({"-s", "can0"});
    ASSERT_TRUE(daemon_->wait_for("Start listen")) << daemon_->text();
    ASSERT_EQ(frames(*peer_, 3).size(), 3u) << "no announcement";
    ASSERT_TRUE(subscriptions_taken_up(*server_));
    // Followed: an input change sends TPDO 1 (one frame a change, with the values of when it is
    // sent), and so does its return to off. The bus is quiet after those.
    set(kInputs, 1, true);
    ASSERT_EQ(tpdos(5s, 1), std::vector{RawCanFrame::make(0x181, {0x01})}) << daemon_->text();
    set(kInputs, 1, false);
    ASSERT_EQ(tpdos(5s, 1), std::vector{RawCanFrame::make(0x181, {0x00})}) << daemon_->text();
    requests_seen_ = link_requests(*hub_).size();
  }
  void set(const std::string& key, std::uint8_t s, odstore::SubindexValue v) {
    const auto reply =
        odtest::call(*client_, "SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, v});
    ASSERT_EQ(odtest::hex_of(reply), "00") << key << " " << int(s);
  }

  // The frames on the bus within `limit` that `wanted` accepts, until `count` have come.
  template <class Wanted>
  std::vector<RawCanFrame> taken(std::chrono::milliseconds limit, std::size_t count,
                                 Wanted wanted) {
    return frames_of(timed_frames(*peer_, count, limit, wanted));
  }
  // The frames other than heartbeats.
  std::vector<RawCanFrame> sent(std::chrono::milliseconds limit, std::size_t count = 1000) {
    return taken(limit, count, [](const RawCanFrame& f) { return f.can_id != kHeartbeat; });
  }
  // The TPDO 1 frames.
  std::vector<RawCanFrame> tpdos(std::chrono::milliseconds limit, std::size_t count = 1000) {
    return taken(limit, count, [](const RawCanFrame& f) { return f.can_id == 0x181; });
  }
  // A change of an input sends one TPDO 1 frame, `expected`: the first within a few seconds,
  // and nothing more for a while after it.
  void expect_one_tpdo(const RawCanFrame& expected) {
    EXPECT_EQ(tpdos(5s, 1), std::vector{expected});
    EXPECT_EQ(sent(300ms), std::vector<RawCanFrame>{});
  }
  // The link requests made since the last call.
  std::vector<std::string> new_link_requests() {
    auto requests = link_requests(*hub_, requests_seen_);
    requests_seen_ += requests.size();
    return requests;
  }
  static std::vector<std::string> link_cycle(std::uint32_t bitrate) {
    return {"can0 down -> 0",
            "can0 bittiming bitrate=" + std::to_string(bitrate) + " sample_point=875 -> 0",
            "can0 up -> 0"};
  }

  // Waits until the daemon follows the objects as they are now: the server has made every end of
  // the stream that the replacement called for (it takes a request of ours only after those),
  // the daemon has caught up after each (a replacement in steps ends the stream up to three
  // times, the last one after the first catch-up; an input written before the last catch-up
  // would send no TPDO), and the server has taken up the subscription that came with the last
  // catch-up.
  bool settled(std::size_t caught_up_before) {
    if (!subscriptions_taken_up(*server_)) return false;
    for (;;) {
      std::size_t ends = 0;
      const bool caught_up_after_each = eventually([&] {
        ends = daemon_->count(kStreamEnded);
        const std::size_t caught_up = daemon_->count(kCaughtUp);
        return caught_up > caught_up_before && caught_up == ends;
      });
      if (!caught_up_after_each || !subscriptions_taken_up(*server_)) return false;
      if (daemon_->count(kStreamEnded) == ends) return true;
    }
  }

  // Replaces the bit rate and the inputs by objects holding the values the demo starts with (a
  // reload keeps what is there), and waits until the daemon follows the new objects.
  void replace() {
    const std::size_t caught_up = daemon_->count(kCaughtUp);
    std::vector<odstore::SubindexDef> inputs;
    for (std::uint8_t s = 1; s <= 10; ++s) inputs.push_back(odtest::def(s, false));
    // The demo tool re-creates the dictionary in hundreds of commands. A catch-up in their midst
    // can read an object just before its creation while the server takes up the subscription
    // just after it; the daemon then hears of the object only when the stream next ends (the
    // window the README states). So the daemon is held meanwhile: it finds the stream ended
    // and the new dictionary complete. The way with pauses shows the daemon among the steps.
    std::optional<Held> held;
    if (GetParam() == odtest::Way::FlushAndCreate) {
      held.emplace(daemon_->pid());
      ASSERT_TRUE(held->stopped());
    }
    odtest::replace_objects(
        *client_, GetParam(),
        {{kBaudrate, ObjectKind::record(), {odtest::def(1, kStartBitrate)}, dumps_.at(kBaudrate)},
         {kInputs, ObjectKind::array(odstore::DataType::Boolean), inputs, dumps_.at(kInputs)}},
        [&] { ASSERT_NO_FATAL_FAILURE(load_demo_dictionary(*server_)); });
    held.reset();
    ASSERT_TRUE(settled(caught_up)) << daemon_->text();
  }

  std::unique_ptr<testsupport::RedisClient> client_;
  std::unique_ptr<CanPeer> peer_;
  std::unique_ptr<Daemon> daemon_;
  std::map<std::string, std::string> dumps_;
  std::size_t requests_seen_ = 0;
};

TEST_P(ReplacedObjectsTest, OnlyWhatTheValuesCallForHappens) {
  // Replaced by objects with the values the daemon runs with: nothing on the bus, the link alone.
  ASSERT_NO_FATAL_FAILURE(replace());
  EXPECT_EQ(sent(700ms), std::vector<RawCanFrame>{}) << daemon_->text();
  EXPECT_EQ(new_link_requests(), std::vector<std::string>{});

  // A write made afterwards, once, takes effect.
  set(kBaudrate, 1, std::uint32_t{500000});
  EXPECT_TRUE(eventually([&] { return link_requests(*hub_, requests_seen_).size() >= 3; }, 5s))
      << daemon_->text() << server_->output_text();
  EXPECT_EQ(new_link_requests(), link_cycle(500000));
  set(kInputs, 3, true);
  expect_one_tpdo(RawCanFrame::make(0x181, {0x04}));

  // Replaced by objects created with the starting values: the link takes the bit rate once; the
  // inputs, changed as they are, send nothing.
  ASSERT_NO_FATAL_FAILURE(replace());
  const auto expected =
      odtest::creates_values(GetParam()) ? link_cycle(kStartBitrate) : std::vector<std::string>{};
  if (!expected.empty()) {
    EXPECT_TRUE(eventually([&] { return link_requests(*hub_, requests_seen_).size() >= 3; }, 5s))
        << daemon_->text() << server_->output_text();
  }
  EXPECT_EQ(sent(700ms), std::vector<RawCanFrame>{});
  EXPECT_EQ(new_link_requests(), expected);

  // And the replaced objects are followed from then on.
  set(kBaudrate, 1, std::uint32_t{125000});
  EXPECT_TRUE(eventually([&] { return link_requests(*hub_, requests_seen_).size() >= 3; }, 5s))
      << daemon_->text() << server_->output_text();
  EXPECT_EQ(new_link_requests(), link_cycle(125000));
  set(kInputs, 5, true);
  // (The inputs keep no value across a reload either: they came back off in every way.)
  expect_one_tpdo(RawCanFrame::make(0x181, {0x10}));
}

INSTANTIATE_TEST_SUITE_P(EachWay, ReplacedObjectsTest, odtest::every_way(), odtest::WayName());

}  // namespace
