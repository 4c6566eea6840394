// The node's NMT slave against a real server: the master's commands with "CANopen/Node State"
// after each, the monitor of other nodes' heartbeats with "CANopen/CANopen NMT Nodes Status",
// both written again when the daemon follows the server anew, and the heartbeat producer's
// frames on the TX channel. Frames are fed straight into the NMT
// channel; what the dictionary sees is watched through the change-notification socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "changecast_subscriber.hpp"
#include "common/asio/runtime.hpp"
#include "common/redis/connection.hpp"
#include "heartbeat.hpp"
#include "nmt.hpp"
#include "odstore_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace nodeherald;
using namespace std::chrono_literals;
using odstore::Notification;
using odstore::ObjectKind;
using odtest::def;
using odtest::Subscriber;
using steady = std::chrono::steady_clock;

constexpr const char* kNodeState = "CANopen/Node State";
constexpr const char* kNodesStatus = "CANopen/CANopen NMT Nodes Status";

canopen::CanFrame frame(std::uint16_t id, std::vector<std::uint8_t> data) {
  return *canopen::CanFrame::make(*canopen::CanBaseId::make(id), data);
}

std::vector<std::string> texts(const TxBatch& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch) out.push_back(f.debug_text());
  return out;
}

Notification notification(const char* key, std::uint8_t s, std::uint8_t value) {
  return Notification{key, s, SubindexValue(value)};
}

// A server with libodstore and the change-notification module, the two objects the NMT slave
// writes (as the demo dictionary defines them), and the runtime, cells and channels of one
// interface.
class NmtTest : public odtest::OdstoreTest {
 protected:
  testsupport::RedisServer::Options server_options() override {
    auto options = odtest::odstore_server_options("nmt");
    options.modules.push_back({CHANGECAST_MODULE_PATH, {}});
    return options;
  }

  void SetUp() override {
    OdstoreTest::SetUp();
    add_object(
        kNodeState, ObjectKind::record(),
        {def(1, std::uint8_t{0}, odstore::Access::ReadOnly, odstore::kVolatile, "Node State")});
    add_nodes_status();

    auto runtime = common::Runtime::create({.threads = 1, .log_target = "nodeherald_nmt_test"});
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::move(runtime).value();
    connection_ = redis::Connection::create(executor(), server_->socket_path());
    auto [counts_sender, counts_receiver] =
        common::make_channel<FrameCountEvent>(executor(), kChannelCapacity);
    counts_sender_ = std::move(counts_sender);
    counts_receiver_.emplace(std::move(counts_receiver));
    auto [tx_sender, tx_receiver] = common::make_channel<TxBatch>(executor(), kChannelCapacity);
    tx_sender_ = std::move(tx_sender);
    tx_receiver_.emplace(std::move(tx_receiver));
  }
  void TearDown() override {
    // The tasks' frames go with the runtime; the handles here, channel ends included (their
    // channels hold the runtime's executor), go first.
    connection_.reset();
    frames_ = {};
    counts_sender_ = {};
    counts_receiver_.reset();
    tx_sender_ = {};
    tx_receiver_.reset();
    followed_again_ = {};
    runtime_.reset();
    OdstoreTest::TearDown();
  }

  common::Executor executor() { return runtime_->executor(); }

  void add_nodes_status() {
    std::vector<odstore::SubindexDef> nodes;
    for (unsigned s = 1; s <= 127; ++s)
      nodes.push_back(def(static_cast<std::uint8_t>(s), std::uint8_t{0}, odstore::Access::ReadOnly,
                          odstore::kVolatile, "Node " + std::to_string(s)));
    add_object(kNodesStatus, ObjectKind::array(odstore::DataType::Unsigned8), std::move(nodes));
  }

  // Starts the NMT slave of node `node_id` on `consumers`, and waits until it has written the
  // state it starts in (the cell's) to "CANopen/Node State".
  void start_nmt(std::uint8_t node_id,
                 std::map<std::uint8_t, HeartbeatConsumerRecord> consumers = {}) {
    node_id_->store(node_id);
    cache_->write([&](CacheStorage& cache) { cache.heartbeat_consumers = std::move(consumers); });
    auto [frame_sender, frame_receiver] =
        common::make_channel<canopen::CanFrame>(executor(), kChannelCapacity);
    frames_ = std::move(frame_sender);
    const std::string state = "Uint8(" + std::to_string(cell()) + ")";
    Nmt::start(Nmt(connection_, node_id_, state_, cache_, counts_sender_, std::move(frame_receiver),
                   tx_sender_, followed_again_.subscribe()),
               executor());
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return odtest::value_text(*client_, kNodeState, 1) == state; }, 5s))
        << "the state it starts in was not written: "
        << odtest::value_text(*client_, kNodeState, 1);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return asio::co_spawn(executor(), std::move(operation), asio::use_future).get();
  }
  void feed(const canopen::CanFrame& f) { ASSERT_TRUE(run(frames_.send(f))); }
  std::uint8_t cell() {
    return run([](auto state) -> asio::awaitable<std::uint8_t> {
      co_return *co_await state->read();
    }(state_));
  }
  void set_cell(std::uint8_t value) {
    run([](auto state, std::uint8_t v) -> asio::awaitable<void> { *co_await state->write() = v; }(
                                           state_, value));
  }

  // NMT frames counted: waits for `expected`, then makes sure no further count follows.
  int counted(int expected) {
    int seen = 0;
    const auto take = [&] {
      while (auto event = counts_receiver_->try_receive()) {
        EXPECT_EQ(event->kind, 3);
        EXPECT_EQ(event->count, 1u);
        ++seen;
      }
      return seen >= expected;
    };
    testsupport::wait_until(take, 5s, 1ms);
    std::this_thread::sleep_for(100ms);
    take();
    return seen;
  }

  // Subscribes `s` to `key` and waits until the server has taken the subscription up: writes to
  // subindex `probe` then come back as notifications. The probe ends at 0, its notifications
  // taken.
  void subscribe(Subscriber& s, const char* key, std::uint8_t probe) {
    s.send(odtest::subscription_request({key}));
    ASSERT_TRUE(odtest::subscriptions_taken_up(*server_));
    for (const std::uint8_t value : {std::uint8_t{1}, std::uint8_t{0}}) {
      ASSERT_EQ(
          odtest::hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, probe,
                                                                          SubindexValue(value)})),
          "00");
      ASSERT_EQ(s.records(1), std::vector{notification(key, probe, value)})
          << "the write of " << key << " was not notified";
    }
  }

  long long status_writes() { return odtest::command_calls(*client_, "SET_SUBINDEX_HASH"); }
  // Writes `key`/`s` as a server that has lost it holds it.
  void clear(const char* key, std::uint8_t s) {
    ASSERT_EQ(odtest::hex_of(
                  call("SET_SUBINDEX",
                       odstore::SetSubindexRequest{key, false, s, SubindexValue(std::uint8_t{0})})),
              "00");
  }
  bool lost(std::uint8_t node) {
    return cache_->read(
        [&](const CacheStorage& cache) { return cache.heartbeat_consumers.at(node).lost; });
  }
  // When the slave last took a heartbeat of `node`: it stamps the record then.
  steady::time_point stamp(std::uint8_t node) {
    return cache_->read([&](const CacheStorage& cache) {
      return cache.heartbeat_consumers.at(node).last_heartbeat.value_or(steady::time_point{});
    });
  }
  // Feeds a heartbeat of a watched node and returns once the slave has taken it: its stamp.
  steady::time_point heartbeat(std::uint8_t node, std::uint8_t state) {
    const steady::time_point before = stamp(node);
    feed(frame(static_cast<std::uint16_t>(0x700 + node), {state}));
    steady::time_point taken = before;
    EXPECT_TRUE(testsupport::wait_until([&] { return (taken = stamp(node)) != before; }, 5s, 1ms))
        << "the heartbeat of node " << int(node) << " was not taken";
    return taken;
  }

  std::unique_ptr<common::Runtime> runtime_;
  Connection connection_;
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_ =
      std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> state_ =
      std::make_shared<common::AsyncRwLocked<std::uint8_t>>(kInitialNmtState);
  SharedCache cache_ = std::make_shared<common::RwLocked<CacheStorage>>();
  // Marked as the change listener marks it when it follows the server again.
  common::WatchSender followed_again_ = common::make_watch_channel();
  common::Sender<canopen::CanFrame> frames_;
  common::Sender<FrameCountEvent> counts_sender_;
  std::optional<common::Receiver<FrameCountEvent>> counts_receiver_;
  common::Sender<TxBatch> tx_sender_;
  std::optional<common::Receiver<TxBatch>> tx_receiver_;
};

// Each command in turn, on node 5 and then on node 9: the state the other tasks see, what the
// dictionary was written (every write, in order), whether the frame counted and whether the
// node announced itself again.
TEST_F(NmtTest, CommandTable) {
  Subscriber subscriber;
  subscribe(subscriber, kNodeState, 1);
  start_nmt(5);
  // The state it starts in, before any command.
  EXPECT_EQ(subscriber.records(1, 2s), std::vector{notification(kNodeState, 1, 5)});

  const std::vector<std::string> announcement_5{
      "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [00] }",
      "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [7F] }",
      "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [05] }"};
  const struct {
    const char* what;
    std::uint8_t node_id;  // of this node, when the frame comes
    std::vector<std::uint8_t> data;
    std::uint8_t cell;                  // the state afterwards
    std::vector<std::uint8_t> written;  // to "CANopen/Node State", in order
    bool announced;
  } rows[] = {
      {"stop, own id", 5, {0x02, 5}, 0x04, {0x04}, false},
      {"pre-operational, all nodes", 5, {0x80, 0}, 0x7F, {0x7F}, false},
      {"start, another node", 5, {0x01, 6}, 0x7F, {}, false},
      {"start, own id", 5, {0x01, 5}, 0x05, {0x05}, false},
      {"stop, all nodes", 5, {0x02, 0}, 0x04, {0x04}, false},
      {"reset communication, own id", 5, {0x82, 5}, 0x05, {0x00, 0x05}, true},
      {"pre-operational, own id", 5, {0x80, 5}, 0x7F, {0x7F}, false},
      {"reset node, all nodes", 5, {0x81, 0}, 0x05, {0x00, 0x05}, true},
      {"reset node, another node", 5, {0x81, 7}, 0x05, {}, false},
      {"stop, node 127", 5, {0x02, 127}, 0x05, {}, false},
      {"not a command", 5, {0x03, 5}, 0x05, {}, false},
      {"one byte only", 5, {0x02}, 0x05, {}, false},
      // The node id changed at run time: the old id is another node now.
      {"stop, old id", 9, {0x02, 5}, 0x05, {}, false},
      {"stop, new id", 9, {0x02, 9}, 0x04, {0x04}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    node_id_->store(row.node_id);
    feed(frame(0x000, row.data));
    // A heartbeat of a node nobody watches counts as the last frame of the row.
    feed(frame(0x77F, {0x05}));
    const bool acted = !row.written.empty();
    EXPECT_EQ(counted(acted ? 2 : 1), acted ? 2 : 1);
    EXPECT_EQ(cell(), row.cell);

    std::vector<Notification> expected;
    for (const std::uint8_t value : row.written)
      expected.push_back(notification(kNodeState, 1, value));
    EXPECT_EQ(subscriber.records(expected.size(), 2s), expected);
    EXPECT_TRUE(subscriber.silent_for(50ms));
    EXPECT_EQ(odtest::value_text(*client_, kNodeState, 1),
              "Uint8(" + std::to_string(row.cell) + ")");

    const auto batch = tx_receiver_->try_receive();
    if (row.announced) {
      ASSERT_TRUE(batch) << "no announcement";
      EXPECT_EQ(texts(*batch), announcement_5);
    } else {
      EXPECT_FALSE(batch) << texts(*batch).front();
    }
  }
}

// A reset from a stopped node: the announcement goes out while the state is boot-up, and the
// node ends operational.
TEST_F(NmtTest, ResetFromStoppedEndsOperational) {
  set_cell(0x04);
  start_nmt(12);
  feed(frame(0x000, {0x81, 12}));
  EXPECT_EQ(counted(1), 1);
  const auto batch = tx_receiver_->try_receive();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ(batch->front().debug_text(),
            "CanFrame { id: CanBaseId(0x70C), is_rtr: false, data_length_code: None, data: [00] }");
  EXPECT_EQ(cell(), 0x05);
  EXPECT_EQ(odtest::value_text(*client_, kNodeState, 1), "Uint8(5)");
}

// Node 3 (300 ms) sends heartbeats every 50 ms and is never reported; once it falls silent it is
// reported lost once, its heartbeat time to about 100 ms more after its last heartbeat, and back
// with its next one. Node 9 never sent a heartbeat and is not reported; entries a consumer table
// must not hold (node 0, time 0) are never written, and subindex 0 keeps the entry count.
TEST_F(NmtTest, MonitorReportsLostAndBack) {
  // Heartbeats 50 ms apart leave this thread 250 ms to be late by before the node looks lost.
  constexpr auto kHeartbeatTime = 300ms;
  Subscriber subscriber;
  subscribe(subscriber, kNodesStatus, 127);
  const std::string entry_count = odtest::value_text(*client_, kNodesStatus, 0);
  const auto now = steady::now();
  start_nmt(5, {
                   {3, {kHeartbeatTime, std::nullopt, false}},
                   {9, {150ms, std::nullopt, false}},
                   {0, {100ms, now, false}},
                   {64, {0ms, now, false}},
               });
  const long long writes_before = status_writes();
  int heartbeats = 0;
  // When the slave took node 3's heartbeat.
  const auto heartbeat_3 = [&](std::uint8_t state) {
    ++heartbeats;
    return heartbeat(3, state);
  };
  // A heartbeat of a node without a (watched) record.
  const auto heartbeat_other = [&](std::uint16_t id) {
    feed(frame(id, {0x05}));
    ++heartbeats;
  };

  steady::time_point last{};
  for (int i = 0; i < 12; ++i) {
    last = heartbeat_3(0x05);
    std::this_thread::sleep_for(50ms);
  }
  // The loop slept 50 ms after the last heartbeat: nothing reported yet.
  EXPECT_TRUE(subscriber.records(1, 0ms).empty());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "first loss" : "second loss");
    const auto lost = subscriber.records(1, 5s);
    const auto after = steady::now() - last;
    EXPECT_EQ(lost, std::vector<Notification>{notification(kNodesStatus, 3, 4)});
    // Checked every 100 ms, each check 100 ms after the one before ended, then written and
    // notified: seen here at most 98 ms after the heartbeat time under the load of the
    // integration tests beside a build. 100 ms more for this thread and the server.
    EXPECT_GE(after, kHeartbeatTime);
    EXPECT_LE(after, kHeartbeatTime + 100ms + 100ms);
    // Once only, and nothing about the other records.
    EXPECT_TRUE(subscriber.silent_for(400ms));
    EXPECT_EQ(status_writes() - writes_before, 2 * round - 1);

    last = heartbeat_3(0x7F);  // the state byte plays no part
    EXPECT_EQ(subscriber.records(1, 5s),
              std::vector<Notification>{notification(kNodesStatus, 3, 5)});
    EXPECT_EQ(status_writes() - writes_before, 2 * round);
  }
  const auto lost_again = subscriber.records(1, 5s);
  EXPECT_EQ(lost_again, std::vector<Notification>{notification(kNodesStatus, 3, 4)});

  // Heartbeats of nodes without a (watched) record: counted, nothing written. 0x7E3 is node
  // 0x63; 0x700 would be node 0. Counted after whatever they would write.
  heartbeat_other(0x7E3);
  heartbeat_other(0x700);
  heartbeat_other(0x740);
  EXPECT_EQ(counted(heartbeats), heartbeats);
  EXPECT_TRUE(subscriber.silent_for(300ms));
  EXPECT_EQ(status_writes() - writes_before, 5);
  EXPECT_EQ(odtest::value_text(*client_, kNodesStatus, 0), entry_count);
  EXPECT_EQ(odtest::value_text(*client_, kNodesStatus, 9), "Uint8(0)");

  // A heartbeat that does not decode is neither counted nor written.
  feed(frame(0x703, {0x06}));
  EXPECT_EQ(counted(0), 0);
  EXPECT_TRUE(
      cache_->read([](const CacheStorage& cache) { return cache.heartbeat_consumers.at(3).lost; }));
}

// A report that the dictionary does not store (here its object is gone) is made again until it
// is stored, and the node counts as reported only then: lost on the monitor's next passes, back
// with the node's next heartbeat.
TEST_F(NmtTest, AReportThatIsNotStoredIsMadeAgain) {
  start_nmt(5, {{3, {300ms, std::nullopt, false}}});
  ASSERT_EQ(client_->command({"DEL", kNodesStatus}).integer, 1);
  long long writes = status_writes();
  heartbeat(3, 0x05);
  // The monitor passes every 100 ms: each pass from the heartbeat time on makes the report.
  EXPECT_TRUE(testsupport::wait_until([&] { return status_writes() >= writes + 3; }, 5s))
      << status_writes() - writes << " reports made";
  EXPECT_FALSE(lost(3));
  ASSERT_NO_FATAL_FAILURE(add_nodes_status());
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return odtest::value_text(*client_, kNodesStatus, 3) == "Uint8(4)"; }, 5s))
      << odtest::value_text(*client_, kNodesStatus, 3);
  EXPECT_TRUE(testsupport::wait_until([&] { return lost(3); }, 5s));
  // Stored: no more reports.
  writes = status_writes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status_writes(), writes);

  // A heartbeat time the test never reaches: only the report of the node's return is made now.
  cache_->write([](CacheStorage& cache) { cache.heartbeat_consumers.at(3).heartbeat_time = 60s; });
  ASSERT_EQ(client_->command({"DEL", kNodesStatus}).integer, 1);
  heartbeat(3, 0x05);
  EXPECT_TRUE(testsupport::wait_until([&] { return status_writes() > writes; }, 5s));
  EXPECT_TRUE(testsupport::wait_until([&] { return lost(3); }, 5s));
  ASSERT_NO_FATAL_FAILURE(add_nodes_status());
  heartbeat(3, 0x05);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return odtest::value_text(*client_, kNodesStatus, 3) == "Uint8(5)"; }, 5s))
      << odtest::value_text(*client_, kNodesStatus, 3);
  EXPECT_FALSE(lost(3));
}

// The node's state and the lost nodes' reports are written again each time the daemon follows
// the server anew: a restarted server holds neither. The state written is the cell's.
TEST_F(NmtTest, NmtValuesAreWrittenAgainWhenTheServerIsFollowedAgain) {
  start_nmt(5, {{3, {100ms, std::nullopt, false}}, {4, {60'000ms, std::nullopt, false}}});
  heartbeat(3, 0x05);
  heartbeat(4, 0x05);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return odtest::value_text(*client_, kNodesStatus, 3) == "Uint8(4)"; }, 5s));
  ASSERT_TRUE(testsupport::wait_until([&] { return lost(3); }, 5s));

  for (const std::uint8_t state : {std::uint8_t{0x7F}, std::uint8_t{0x04}}) {
    SCOPED_TRACE(int(state));
    set_cell(state);
    clear(kNodeState, 1);
    clear(kNodesStatus, 3);
    followed_again_.send();
    const std::string expected = "Uint8(" + std::to_string(state) + ")";
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return odtest::value_text(*client_, kNodeState, 1) == expected; }, 5s))
        << odtest::value_text(*client_, kNodeState, 1);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return odtest::value_text(*client_, kNodesStatus, 3) == "Uint8(4)"; }, 5s))
        << odtest::value_text(*client_, kNodesStatus, 3);
    EXPECT_TRUE(testsupport::wait_until([&] { return lost(3); }, 5s));
  }
  // A node that is not lost is not reported.
  EXPECT_EQ(odtest::value_text(*client_, kNodesStatus, 4), "Uint8(0)");
}

// A command takes effect while the republish's write of the state waits for the server, and its
// own write follows that one: the state stored last is the current one. Writes are held at the
// server (CLIENT PAUSE WRITE) until the command has changed the state.
TEST_F(NmtTest, CommandTakesEffectWhileTheRepublishWaitsForTheServer) {
  start_nmt(5);
  // A client blocked (flag b) on SET_SUBINDEX_HASH.
  const auto state_write_held = [&] {
    std::istringstream clients(client_->command({"CLIENT", "LIST"}).str);
    for (std::string entry; std::getline(clients, entry);) {
      std::istringstream fields(entry);
      bool blocked = false;
      bool writing = false;
      for (std::string field; fields >> field;) {
        if (field.starts_with("flags=")) blocked = field.find('b') != std::string::npos;
        if (field == "cmd=SET_SUBINDEX_HASH") writing = true;
      }
      if (blocked && writing) return true;
    }
    return false;
  };
  ASSERT_TRUE(client_->command({"CLIENT", "PAUSE", "60000", "WRITE"}).is_ok());
  followed_again_.send();
  ASSERT_TRUE(testsupport::wait_until(state_write_held, 5s))
      << "the republish wrote nothing: " << client_->command({"CLIENT", "LIST"}).str;

  feed(frame(0x000, {0x02, 5}));
  EXPECT_TRUE(testsupport::wait_until([&] { return cell() == 0x04; }, 5s))
      << "the stop waited for the republish's write";
  ASSERT_TRUE(client_->command({"CLIENT", "UNPAUSE"}).is_ok());
  EXPECT_EQ(counted(1), 1);
  EXPECT_EQ(cell(), 0x04);
  EXPECT_EQ(odtest::value_text(*client_, kNodeState, 1), "Uint8(4)");
}

// The heartbeat producer: the first frame 5 s after its start, the next 5 s later, each with the
// node id and the NMT state of that moment. A producer whose TX channel is closed ends.
TEST_F(NmtTest, HeartbeatProducer) {
  node_id_->store(5);
  const auto started = steady::now();
  auto running = asio::co_spawn(
      executor(),
      [producer = HeartbeatProducer(node_id_, state_, tx_sender_)] { return producer.run(); },
      asio::use_future);

  auto [closed_sender, closed_receiver] = common::make_channel<TxBatch>(executor(), 1);
  closed_receiver.close();
  auto ending = asio::co_spawn(
      executor(),
      [producer = HeartbeatProducer(node_id_, state_, closed_sender)] { return producer.run(); },
      asio::use_future);

  const auto next_batch = [&] {
    std::optional<TxBatch> batch;
    testsupport::wait_until([&] { return (batch = tx_receiver_->try_receive()).has_value(); }, 7s,
                            1ms);
    return batch;
  };
  // Both timed from the start: the time a batch is seen here is late by this thread's own delay
  // too, which would shorten the gap after a late first one. Seen at most 11 ms late under the
  // load of the integration tests beside a build.
  const auto first = next_batch();
  const auto first_at = steady::now() - started;
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), std::vector<std::string>{"CanFrame { id: CanBaseId(0x705), is_rtr: "
                                                    "false, data_length_code: None, data: [05] }"});
  EXPECT_GE(first_at, 5s);
  EXPECT_LE(first_at, 5s + 500ms);

  node_id_->store(6);
  set_cell(0x7F);
  const auto second = next_batch();
  const auto second_at = steady::now() - started;
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second),
            std::vector<std::string>{"CanFrame { id: CanBaseId(0x706), is_rtr: "
                                     "false, data_length_code: None, data: [7F] }"});
  EXPECT_GE(second_at, 10s);
  EXPECT_LE(second_at, 10s + 500ms);

  EXPECT_EQ(ending.wait_for(0s), std::future_status::ready) << "still running on a closed channel";
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
}

}  // namespace
