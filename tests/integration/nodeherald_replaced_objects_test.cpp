// nodeherald when objects it follows are replaced, in each way a dictionary object can be
// replaced: DEBUG RELOAD, REMOVE_INDEX followed by ADD_INDEX and ADD_SUBINDICES (at once, and
// with half a second between each step), RESTORE with REPLACE, and FLUSHALL followed by
// re-creation of the dictionary. The replaced objects are the bit rate (a setting) and the
// digital inputs that TPDO 1 maps. The server ends the change-notification connection of a
// replaced object; the daemon subscribes again and catches up. Watched from a peer on the bus
// and the hub's record of link requests: values that came back unchanged send nothing and leave
// the link alone; a bit rate the new object was created with reconfigures the link once, its
// inputs send no TPDO; and writes made afterwards take effect within a second.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The daemon's output, line by line, read on a thread of its own so that a test can wait for a
// line with a time limit.
class OutputLines {
 public:
  explicit OutputLines(interop::Child& daemon)
      : reader_([this, &daemon] {
          while (auto line = daemon.read_line()) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(*line));
            arrived_.notify_all();
          }
        }) {}
  ~OutputLines() { reader_.join(); }
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }
  // Whether `count` lines hold `text` within `limit`.
  bool wait_for(std::string_view text, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return count_locked(text) >= count; });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::size_t count_locked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::thread reader_;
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
    output_.emplace(*daemon_);
    ASSERT_TRUE(output_->wait_for("Start listen", 1, 10s)) << output_->text();
    ASSERT_EQ(frames(*peer_, 3).size(), 3u) << "no announcement";
    // Followed once an input change sends TPDO 1 (the subscription is taken up a moment after
    // it was sent).
    bool on = false;
    ASSERT_TRUE(eventually(
        [&] {
          on = !on;
          set(kInputs, 1, on);
          return !tpdos(500ms).empty();
        },
        10s))
        << output_->text();
    // The inputs all off again, and the bus quiet.
    if (on) set(kInputs, 1, false);
    sent(1s);
    requests_seen_ = link_requests(*hub_).size();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->terminate();
      output_.reset();
      daemon_.reset();
    }
  }

  void set(const std::string& key, std::uint8_t s, odstore::SubindexValue v) {
    const auto reply =
        odtest::call(*client_, "SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, v});
    ASSERT_EQ(odtest::hex_of(reply), "00") << key << " " << int(s);
  }

  // The frames other than heartbeats that the bus carries within `limit`.
  std::vector<RawCanFrame> sent(std::chrono::milliseconds limit) {
    std::vector<RawCanFrame> taken;
    for (const RawCanFrame& frame : frames(*peer_, 1000, limit))
      if (frame.can_id != kHeartbeat) taken.push_back(frame);
    return taken;
  }
  // The TPDO 1 frames among the frames the bus carries within `limit`.
  std::vector<RawCanFrame> tpdos(std::chrono::milliseconds limit) {
    std::vector<RawCanFrame> taken;
    for (const RawCanFrame& frame : sent(limit))
      if (frame.can_id == 0x181) taken.push_back(frame);
    return taken;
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

  // Replaces the bit rate and the inputs by objects holding the values the demo starts with (a
  // reload keeps what is there), and waits until the daemon has caught up.
  void replace() {
    const std::size_t caught_up = output_->count(kCaughtUp);
    std::vector<odstore::SubindexDef> inputs;
    for (std::uint8_t s = 1; s <= 10; ++s) inputs.push_back(odtest::def(s, false));
    odtest::replace_objects(
        *client_, GetParam(),
        {{kBaudrate, ObjectKind::record(), {odtest::def(1, kStartBitrate)}, dumps_.at(kBaudrate)},
         {kInputs, ObjectKind::array(odstore::DataType::Boolean), inputs, dumps_.at(kInputs)}},
        [&] { ASSERT_NO_FATAL_FAILURE(load_demo_dictionary(*server_)); });
    ASSERT_TRUE(output_->wait_for(kCaughtUp, caught_up + 1, 5s)) << output_->text();
  }

  std::unique_ptr<testsupport::RedisClient> client_;
  std::unique_ptr<CanPeer> peer_;
  std::unique_ptr<interop::Child> daemon_;
  std::optional<OutputLines> output_;
  std::map<std::string, std::string> dumps_;
  std::size_t requests_seen_ = 0;
};

TEST_P(ReplacedObjectsTest, OnlyWhatTheValuesCallForHappens) {
  // Replaced by objects with the values the daemon runs with: nothing on the bus, the link alone.
  ASSERT_NO_FATAL_FAILURE(replace());
  EXPECT_EQ(sent(700ms), std::vector<RawCanFrame>{});
  EXPECT_EQ(new_link_requests(), std::vector<std::string>{});

  // Writes made afterwards take effect within a second.
  set(kBaudrate, 1, std::uint32_t{500000});
  EXPECT_TRUE(eventually([&] { return link_requests(*hub_, requests_seen_).size() >= 3; }, 1s));
  EXPECT_EQ(new_link_requests(), link_cycle(500000));
  set(kInputs, 3, true);
  EXPECT_EQ(tpdos(1s), std::vector{RawCanFrame::make(0x181, {0x04})});

  // Replaced by objects created with the starting values: the link takes the bit rate once; the
  // inputs, changed as they are, send nothing.
  ASSERT_NO_FATAL_FAILURE(replace());
  const auto expected =
      odtest::creates_values(GetParam()) ? link_cycle(kStartBitrate) : std::vector<std::string>{};
  if (!expected.empty()) {
    EXPECT_TRUE(eventually([&] { return link_requests(*hub_, requests_seen_).size() >= 3; }, 1s));
  }
  EXPECT_EQ(sent(700ms), std::vector<RawCanFrame>{});
  EXPECT_EQ(new_link_requests(), expected);

  // And the replaced objects are followed from then on.
  set(kBaudrate, 1, std::uint32_t{125000});
  EXPECT_TRUE(eventually([&] { return link_requests(*hub_, requests_seen_).size() >= 3; }, 1s));
  EXPECT_EQ(new_link_requests(), link_cycle(125000));
  set(kInputs, 5, true);
  // (The inputs keep no value across a reload either: they came back off in every way.)
  EXPECT_EQ(tpdos(1s), std::vector{RawCanFrame::make(0x181, {0x10})});
}

INSTANTIATE_TEST_SUITE_P(EachWay, ReplacedObjectsTest, odtest::every_way(), odtest::WayName());

}  // namespace
