// nodeherald's settings handler against the CAN hub: a new bit rate as the link requests it
// makes, and the node id, consumer heartbeat and PDO changes it applies.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache_storage.hpp"
#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_netlink.hpp"
#include "daemon.hpp"
#include "database_event_handler.hpp"
#include "support/can_hub.hpp"
#include "unit/captured_log.hpp"

namespace nodeherald {
namespace {

using namespace std::chrono_literals;
using odstore::Notification;

// The process id keeps the hub directory apart from any other test process running this suite at
// the same time.
const std::string hub_dir = "/tmp/nodeherald-settings-hub-" + std::to_string(::getpid());
constexpr std::uint32_t kCan0 = 1;  // the hub's first bus
constexpr const char* kTarget = "nodeherald::daemon";

// One hub serves the whole suite. Each test first puts can0 back up at 125 kbit/s and seeds the
// cache's key kinds, then feeds notifications through apply and inspects the hub's request log,
// the link state, the cache, the node id and the captured log lines.
class SettingsHandler : public testing::Test {
 protected:
  // CANHUB_DIR is set before the hub is created and before the backend is selected; the assertion
  // checks that selection picked the hub at this directory.
  static void SetUpTestSuite() {
    ::setenv("CANHUB_DIR", hub_dir.c_str(), 1);
    hub_ = new testsupport::CanHub({.dir = hub_dir, .buses = {"can0"}});
    ASSERT_EQ(canopen::select_can_backend(), "CAN backend: hub at " + hub_dir);
  }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    // If the suite setup failed before the hub was made, every test stops here.
    ASSERT_NE(hub_, nullptr);
    // A running daemon's link: up at 125 kbit/s.
    hub_->admin("down can0");
    ASSERT_TRUE(canopen::CanNetlink::set_bitrate(kCan0, 125000, 875).ok());
    ASSERT_TRUE(canopen::CanNetlink::link_up(kCan0).ok());
    // Only these four keys are classified. The RPDO parameter key is classified but has no PDO
    // entry in the cache, which the last test relies on.
    cache_->write([](CacheStorage& cache) {
      cache.key_kinds = {{kConsumerHeartbeatKey, KeyKind::HeartbeatConsumer},
                         {kBaudrateKey, KeyKind::Baudrate},
                         {kNodeIdKey, KeyKind::NodeId},
                         {"CANopen/Receive PDO Parameter/1", KeyKind::RpdoParameter}};
    });
  }

  // The hub's request log from line `from` on.
  static std::vector<std::string> requests_from(std::size_t from) {
    // The log ends with an "ok" line. Each request line starts with its 1-based number, so with
    // `before` = 4 the first new line reads "5 can0 ...".
    auto lines = hub_->admin("log");
    lines.pop_back();  // "ok"
    // A `from` at or past the end gives an empty list, not an invalid range.
    if (from >= lines.size()) return {};
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }
  static std::size_t request_count() { return requests_from(0).size(); }

  // Runs a handler of can0 over `notifications` until it has applied them all and the channel
  // is closed.
  void apply(const std::vector<Notification>& notifications, std::uint32_t index = kCan0) {
    // All notifications are queued before the handler runs, so they must fit in kChannelCapacity.
    // The handler subscribes first, so it receives every one.
    auto sender = common::make_broadcast_channel<Notification>(kChannelCapacity);
    DatabaseEventHandler handler(sender.subscribe(), index, node_id_, cache_);
    for (const Notification& notification : notifications) sender.send(notification);
    // Replacing the sender with a default one closes the channel; the handler drains the queue and
    // then its run ends.
    sender = common::BroadcastSender<Notification>();

    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await DatabaseEventHandler::run(std::move(handler));
          ended = true;
        },
        boost::asio::detached);
    // The 20 s bound keeps a handler that never ends from hanging the test; `ended` is then false
    // and the expectation fails.
    io.run_for(20s);
    EXPECT_TRUE(ended) << "the handler did not end with its channel";
  }

  static testsupport::CanHub* hub_;
  // The cache and the node id are shared with the handler, which writes into them. The node id
  // starts at 5.
  SharedCache cache_ = std::make_shared<common::RwLocked<CacheStorage>>();
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_ =
      std::make_shared<std::atomic<std::uint8_t>>(5);
};

testsupport::CanHub* SettingsHandler::hub_ = nullptr;

// Produces the captured form of an error logged under kTarget, e.g. "ERROR nodeherald::daemon:
// Node id 0 ...".
std::string error_line(const std::string& message) {
  return std::string("ERROR ") + kTarget + ": " + message;
}

TEST_F(SettingsHandler, BitRateChangeTakesTheLinkDownSetsTheTimingAndBringsItUp) {
  unit::CapturedLog log("");
  const std::size_t before = request_count();
  apply({{kBaudrateKey, 1, std::uint32_t{250000}}});
  const auto requests = requests_from(before);
  ASSERT_EQ(requests.size(), 3u);
  // Turns a position among the new requests into the numbered prefix the hub writes for it.
  const auto n = [&](std::size_t i) { return std::to_string(before + i + 1) + " can0 "; };
  EXPECT_EQ(requests[0], n(0) + "down -> 0");
  EXPECT_EQ(requests[1], n(1) + "bittiming bitrate=250000 sample_point=875 -> 0");
  EXPECT_EQ(requests[2], n(2) + "up -> 0");
  const auto state = hub_->state("can0");
  EXPECT_EQ(state.at("up"), "1");
  EXPECT_EQ(state.at("bitrate"), "250000");

  // A bit rate of another type leaves the link alone.
  apply({{kBaudrateKey, 1, std::uint16_t{50000}}});
  EXPECT_EQ(request_count(), before + 3);
  EXPECT_EQ(hub_->state("can0").at("bitrate"), "250000");
  EXPECT_EQ(
      log.lines_of(kTarget),
      std::vector<std::string>{error_line(
          "Internal error : mismatched type when updating CANopen/Baudrate key 1 subindex.")});
}

TEST_F(SettingsHandler, EveryLinkStepRunsAndEachFailureIsLogged) {
  unit::CapturedLog log("");
  // The hub refuses a bit rate of 0: the link still comes back up, with its old timing.
  const std::size_t before = request_count();
  apply({{kBaudrateKey, 1, std::uint32_t{0}}});
  const auto requests = requests_from(before);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("down -> 0"), std::string::npos) << requests[0];
  // -22 is EINVAL: the timing step fails, yet the next step still brings the link up.
  EXPECT_NE(requests[1].find("bittiming bitrate=0 sample_point=875 -> -22"), std::string::npos)
      << requests[1];
  EXPECT_NE(requests[2].find("up -> 0"), std::string::npos) << requests[2];
  EXPECT_EQ(hub_->state("can0").at("up"), "1");

  // An interface the hub does not serve: all three steps fail, one line each.
  apply({{kBaudrateKey, 1, std::uint32_t{500000}}}, 99);
  const std::string refused = error_line(
      "Error occurred while updating the bitrate - Error response received from netlink: ");
  // The log covers both applies: "Invalid argument." comes from the zero bit rate, then the
  // unknown interface 99 gives three "No such device." lines.
  EXPECT_EQ(log.lines_of(kTarget), (std::vector<std::string>{
                                       refused + "Invalid argument.",
                                       refused + "No such device.",
                                       refused + "No such device.",
                                       refused + "No such device.",
                                   }));
}

TEST_F(SettingsHandler, NodeIdChanges) {
  unit::CapturedLog log("");
  apply({{kNodeIdKey, 1, std::uint8_t{42}}});
  EXPECT_EQ(node_id_->load(), 42);
  // 0 and 128 are rejected with a log line each, the Uint16 is a type mismatch, and subindex 2 is
  // ignored without any log line, so 42 stays.
  apply({
      {kNodeIdKey, 1, std::uint8_t{0}},
      {kNodeIdKey, 1, std::uint8_t{128}},
      {kNodeIdKey, 1, std::uint16_t{7}},
      {kNodeIdKey, 2, std::uint8_t{9}},  // not the node id
  });
  EXPECT_EQ(node_id_->load(), 42);
  EXPECT_EQ(log.lines_of(kTarget),
            (std::vector<std::string>{
                error_line("Node id 0 is outside 1..127, node id 42 is kept."),
                error_line("Node id 128 is outside 1..127, node id 42 is kept."),
                error_line("Internal error : mismatched type when updating CANopen/CANopen Node "
                           "Id key 1 subindex."),
            }));
}

TEST_F(SettingsHandler, ConsumerHeartbeatAndPdoChangesReachTheCache) {
  unit::CapturedLog log("");
  const auto before = request_count();
  apply({
      {kConsumerHeartbeatKey, 4, std::uint32_t{9u << 16 | 100}},
      {kConsumerHeartbeatKey, 5, std::string("9")},
      {"CANopen/Receive PDO Parameter/1", 1, std::uint32_t{0x201}},
  });
  const auto cache = cache_->snapshot();
  EXPECT_EQ(cache.heartbeat_consumers,
            (std::map<std::uint8_t, HeartbeatConsumerRecord>{{9, {100ms, std::nullopt, false}}}));
  EXPECT_EQ(cache.consumer_entries, (std::map<std::uint8_t, std::uint32_t>{{4, 9u << 16 | 100}}));
  EXPECT_EQ(log.lines_of(kTarget),
            (std::vector<std::string>{
                error_line("Internal error : mismatched type when updating CANopen/Consumer "
                           "Heartbeat Time key 5 subindex."),
                error_line("Internal error when updating COB ID with \"CANopen/Receive PDO "
                           "Parameter/1\" key. Key isn't contained in cache."),
            }));
  // None of these settings touch the link.
  EXPECT_EQ(request_count(), before);
}

}  // namespace
}  // namespace nodeherald
