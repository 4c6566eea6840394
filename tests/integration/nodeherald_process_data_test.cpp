// nodeherald's process data end to end: the daemon against the real modules with the demo
// dictionary (node 1; TPDO 1 maps the eight digital inputs, RPDO 1 the four analogue outputs)
// and the CAN hub, driven by a test master on the wire and by writes into the dictionary.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "nodeherald_fixture.hpp"
#include "odstore_fixture.hpp"

namespace {

using namespace nhtest;
using testsupport::CanPeer;
using testsupport::RawCanFrame;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kExtended = 0x80000000;
constexpr std::uint32_t kRtr = 0x40000000;

const std::string kTpdoParameter = "CANopen/Transmit PDO Parameter/";
const std::string kTpdoMapping = "CANopen/Transmit PDO Mapping/";
const std::string kRpdoParameter = "CANopen/Receive PDO Parameter/";
const std::string kRpdoMapping = "CANopen/Receive PDO Mapping/";
const std::string kInputs = "Modules/1/DI Read Bit";   // 0x6020, Bool 1 ... 8
const std::string kOutputs = "Modules/2/AO Value";     // 0x6411, Uint16 1 ... 4
const std::string kControl = "Device/Device Control";  // 0x2002, Uint32 1

constexpr std::uint32_t entry(std::uint16_t index, std::uint8_t subindex, std::uint8_t bits) {
  return std::uint32_t{index} << 16 | std::uint32_t{subindex} << 8 | bits;
}
// An index CANOPEN_SYSTEM_MAPPINGS does not map.
constexpr std::uint16_t kUnmapped = 0x7777;

const RawCanFrame kSync = RawCanFrame::make(0x080, {});
constexpr std::uint32_t kHeartbeat = 0x701;
bool not_heartbeat(const RawCanFrame& frame) {
  return frame.can_id != kHeartbeat;
}
constexpr const char* kTimersStarted = "Event timers started, periods in ms: ";

// How much later than due a frame of one of the daemon's timers (event timer, inhibit time) may
// leave the hub, timed by when the hub sent it. A frame waits for three wake-ups: the daemon's
// timer, the server's reply to the read of its values, and the hub. Beside the integration tests
// and a build at the lowest priority on eight cores, a plain sleeper among the tests woke up to
// 33 ms late, and single frames left up to 94 ms late.
constexpr auto kTimerLateness = 150ms;

class PdoTest : public NodeheraldTest {
 protected:
  void SetUp() override {
    NodeheraldTest::SetUp();
    client_ = std::make_unique<testsupport::RedisClient>(server_->client());
    peer_ = std::make_unique<CanPeer>(hub_->peer("can0"));
  }

  std::string value(const std::string& key, std::uint8_t s) {
    return odtest::value_text(*client_, key, s);
  }
  void set(const std::string& key, std::uint8_t s, odstore::SubindexValue v) {
    const auto reply =
        odtest::call(*client_, "SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, v});
    ASSERT_EQ(odtest::hex_of(reply), "00") << key << " " << int(s);
  }
  // A PDO's mapping record: the entries, then the count (as a master rewrites it).
  void map(const std::string& key, const std::vector<std::uint32_t>& entries) {
    set(key, 0, std::uint8_t{0});
    for (std::size_t i = 0; i < entries.size(); ++i)
      set(key, static_cast<std::uint8_t>(i + 1), entries[i]);
    set(key, 0, static_cast<std::uint8_t>(entries.size()));
  }

  // Starts the daemon and waits until its announcement is out and changes are followed.
  void start() {
    daemon_ = start_daemon({"-s", "can0"});
    ASSERT_EQ(taken(3, 10s, [](const RawCanFrame&) { return true; }).size(), 3u);
    ASSERT_TRUE(daemon_->wait_for("Start listen")) << daemon_->text();
    ASSERT_TRUE(subscriptions_taken_up(*server_));
  }

  // The frames within `limit` that `wanted` accepts, with the time the hub sent each, until
  // `count` have come.
  template <class Wanted>
  std::vector<testsupport::TimedFrame> taken(std::size_t count, std::chrono::milliseconds limit,
                                             Wanted wanted) {
    return timed_frames(*peer_, count, limit, wanted);
  }
  // The frames other than the node's heartbeats.
  std::vector<RawCanFrame> frames(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::vector<RawCanFrame> received;
    for (const auto& t : taken(count, limit, not_heartbeat)) received.push_back(t.frame);
    return received;
  }
  // What answers a SYNC or a change: the first frame (within a few seconds), and those that
  // follow it within `after`.
  std::vector<RawCanFrame> answer(std::chrono::milliseconds after = 500ms) {
    auto received = frames(1);
    if (received.empty()) return received;
    for (const RawCanFrame& frame : frames(1000, after)) received.push_back(frame);
    return received;
  }
  // Frames on `can_id` (with its flags), until `count` have come.
  std::vector<testsupport::TimedFrame> on(std::uint32_t can_id, std::size_t count,
                                          std::chrono::milliseconds limit = 5s) {
    return taken(count, limit, [&](const RawCanFrame& f) { return f.can_id == can_id; });
  }
  // Whether `frame` comes within a few seconds; other frames pass.
  bool comes(const RawCanFrame& frame) {
    return !taken(1, 5s, [&](const RawCanFrame& f) { return f == frame; }).empty();
  }
  void nmt(std::uint8_t command) { peer_->send(RawCanFrame::make(0x000, {command, 0x01})); }
  // NMT state `state` in the dictionary: the PDO tasks act on it from then on.
  bool state_is(std::uint8_t state) {
    return eventually(
        [&] { return value("CANopen/Node State", 1) == "Uint8(" + std::to_string(state) + ")"; });
  }
  // Waits until the event timers have started again with `periods` (as the daemon logs them),
  // and until the frames of the round before are out.
  bool timers_restart(const std::string& periods, std::size_t restarts_before) {
    const std::string line = kTimersStarted + periods;
    if (!daemon_->wait_for(line, restarts_before + 1)) return false;
    flush_frames(*peer_);
    return true;
  }

  // The daemon's output up to its end.
  std::string output() { return daemon_->stop(); }

  std::unique_ptr<testsupport::RedisClient> client_;
  std::unique_ptr<CanPeer> peer_;
  std::unique_ptr<Daemon> daemon_;
};

// Frames from a timer of `period`. The timer keeps its grid: a late frame delays none after it.
// With the grid placed at the least late frame, no frame leaves more than kTimerLateness after
// its point. A period off by some milliseconds moves every frame that much further from its
// point, so a series of n frames shows an error beyond kTimerLateness / (n - 1). An expiry lost
// or made up moves every frame after it by a whole period, which is longer than twice
// kTimerLateness: more than the lateness of the frames before it and after it together.
void expect_period(const std::vector<testsupport::TimedFrame>& frames,
                   std::chrono::milliseconds period) {
  ASSERT_GT(period, 2 * kTimerLateness);
  ASSERT_GE(frames.size(), 2u);
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::vector<Clock::duration> from_grid;
  std::string gaps;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    from_grid.push_back(frames[i].sent - frames[0].sent - static_cast<int>(i) * period);
    if (i > 0) gaps += " " + std::to_string(ms(frames[i].sent - frames[i - 1].sent));
  }
  const auto least = *std::min_element(from_grid.begin(), from_grid.end());
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_LE(from_grid[i] - least, kTimerLateness)
        << "frame " << i << " left " << ms(from_grid[i] - least)
        << " ms after its point; gaps in ms:" << gaps;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(PdoTest, TpdosGoOutOnSyncAndOnChangeWhileOperational) {
  // TPDO 1: synchronous (type 0), the eight inputs as single bits.
  set(kTpdoParameter + "1", 2, std::uint8_t{0});
  // TPDO 2: on change, 300 ms inhibit; an output, an entry of an unmapped index, an output. The
  // COB-ID carries the "no RTR" bit.
  set(kTpdoParameter + "2", 1, std::uint32_t{0x40000182});
  set(kTpdoParameter + "2", 3, std::uint16_t{300});
  map(kTpdoMapping + "2", {entry(0x6411, 1, 16), entry(kUnmapped, 1, 8), entry(0x6411, 2, 16)});
  // TPDO 3: synchronous, switched off by bit 31.
  set(kTpdoParameter + "3", 1, std::uint32_t{0x80000183});
  set(kTpdoParameter + "3", 2, std::uint8_t{0});
  map(kTpdoMapping + "3", {entry(0x6411, 3, 16)});
  // TPDO 4: types 1 ... 240 are sent on change, not on SYNC.
  set(kTpdoParameter + "4", 2, std::uint8_t{10});
  map(kTpdoMapping + "4", {entry(0x6411, 4, 8)});
  ASSERT_NO_FATAL_FAILURE(start());

  // SYNC: TPDO 1 alone.
  peer_->send(kSync);
  EXPECT_EQ(answer(), std::vector{RawCanFrame::make(0x181, {0x00})});
  peer_->send(kSync);
  EXPECT_EQ(answer(), std::vector{RawCanFrame::make(0x181, {0x00})});

  // A change of a mapped input sends TPDO 1 as well.
  set(kInputs, 3, true);
  EXPECT_EQ(frames(1), std::vector{RawCanFrame::make(0x181, {0x04})});
  set(kOutputs, 4, std::uint16_t{0x0107});
  EXPECT_EQ(frames(1), std::vector{RawCanFrame::make(0x481, {0x07})});

  // TPDO 2: the placeholder keeps the second output in its place. A change within the inhibit
  // time goes out once that time is over, with the values of then (the changes here follow the
  // first frame by a few milliseconds). Timed by when the hub sent each frame.
  set(kOutputs, 1, std::uint16_t{0x1234});
  const auto first = taken(1, 5s, not_heartbeat);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].frame, RawCanFrame::make(0x182, {0x34, 0x12, 0x00, 0x00, 0x00}));
  set(kOutputs, 2, std::uint16_t{0x5678});
  set(kOutputs, 1, std::uint16_t{0x4321});
  const auto deferred = taken(1, 5s, not_heartbeat);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].frame, RawCanFrame::make(0x182, {0x21, 0x43, 0x00, 0x78, 0x56}));
  EXPECT_GE(deferred[0].sent - first[0].sent, 300ms - kTimerLateness);
  EXPECT_LE(deferred[0].sent - first[0].sent, 300ms + kTimerLateness);
  EXPECT_TRUE(frames(1, 500ms).empty());

  // Stopped: neither a SYNC nor a change sends anything, and nothing follows later.
  nmt(0x02);
  ASSERT_TRUE(state_is(4));
  flush_frames(*peer_);
  peer_->send(kSync);
  set(kInputs, 1, true);
  EXPECT_TRUE(frames(1, 700ms).empty());
  nmt(0x01);
  ASSERT_TRUE(state_is(5));
  peer_->send(kSync);
  EXPECT_EQ(answer(), std::vector{RawCanFrame::make(0x181, {0x05})});

  // The switched-off TPDO is reported once, not at every SYNC.
  EXPECT_EQ(occurrences(output(),
                        "Error when creating CAN COB ID - 0x80000183. Please check "
                        "TPDO Parameter & Mapping №3."),
            1u);
}

TEST_F(PdoTest, EventTimersFollowTheirSettings) {
  // TPDO 2 every 500 ms on a 29-bit identifier with the control word; TPDO 3 every 200 ms with
  // an empty mapping, which sends nothing.
  set(kControl, 1, std::uint32_t{0xA1B2C3D4});
  set(kTpdoParameter + "2", 1, std::uint32_t{0x20000382});
  set(kTpdoParameter + "2", 5, std::uint16_t{500});
  map(kTpdoMapping + "2", {entry(0x2002, 1, 32)});
  set(kTpdoParameter + "3", 5, std::uint16_t{200});
  ASSERT_NO_FATAL_FAILURE(start());

  // The first frames of TPDO 2, timed by when the hub sent them.
  const std::uint32_t id = kExtended | 0x382;
  auto timed = on(id, 6, 15s);
  ASSERT_EQ(timed.size(), 6u);
  EXPECT_EQ(timed[0].frame, RawCanFrame::make(id, {0xD4, 0xC3, 0xB2, 0xA1}));
  expect_period(timed, 500ms);

  // A new period, a new COB-ID and a new mapping take effect while the timer runs: the timers
  // start again with the new period, and the frames carry the rest once it has reached the
  // daemon.
  set(kTpdoParameter + "2", 5, std::uint16_t{400});
  set(kTpdoParameter + "2", 1, std::uint32_t{0x282});
  map(kTpdoMapping + "2", {entry(0x6411, 1, 16)});
  set(kOutputs, 1, std::uint16_t{0xBEEF});
  ASSERT_TRUE(timers_restart("200 400", 0)) << daemon_->text();
  const auto beef = RawCanFrame::make(0x282, {0xEF, 0xBE});
  ASSERT_TRUE(comes(beef));
  timed = on(0x282, 8, 15s);
  ASSERT_EQ(timed.size(), 8u);
  for (const auto& t : timed) EXPECT_EQ(t.frame, beef);
  expect_period(timed, 400ms);

  // Stopped: the timer sends nothing; operational again, it goes on on its grid. The expiries of
  // the stop, made up for, would come at once after the start, off the grid; the old period of
  // 500 ms would drift 400 ms over the series.
  nmt(0x02);
  ASSERT_TRUE(state_is(4));
  flush_frames(*peer_);
  EXPECT_TRUE(frames(1, 1s).empty());
  nmt(0x01);
  timed = on(0x282, 5, 15s);
  ASSERT_EQ(timed.size(), 5u);
  expect_period(timed, 400ms);

  // No event timer: no more frames (TPDO 3 maps nothing and sends nothing).
  const std::size_t started = daemon_->count(std::string(kTimersStarted) + "200");
  set(kTpdoParameter + "2", 5, std::uint16_t{0});
  ASSERT_TRUE(timers_restart("200", started)) << daemon_->text();
  EXPECT_TRUE(frames(1, 500ms).empty());
}

TEST_F(PdoTest, RpdosWriteTheDictionary) {
  // RPDO 2: types 1 ... 240 write at the next SYNC; a 4-bit field of the control word, 4 bits
  // of an unmapped index, and an output. Its COB-ID carries the "no RTR" bit.
  set(kRpdoParameter + "2", 1, std::uint32_t{0x40000202});
  set(kRpdoParameter + "2", 2, std::uint8_t{1});
  map(kRpdoMapping + "2", {entry(0x2002, 1, 4), entry(kUnmapped, 1, 4), entry(0x6411, 4, 16)});
  // RPDO 3: a 29-bit COB-ID, which nodeherald does not receive.
  set(kRpdoParameter + "3", 1, std::uint32_t{0x20000203});
  map(kRpdoMapping + "3", {entry(0x6411, 3, 16)});
  ASSERT_NO_FATAL_FAILURE(start());

  const auto outputs = [&] {
    std::string text;
    for (std::uint8_t s = 1; s <= 4; ++s) text += value(kOutputs, s) + " ";
    return text;
  };
  // RPDO 1 (type 255) writes at once.
  peer_->send(RawCanFrame::make(0x201, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00}));
  EXPECT_TRUE(eventually([&] { return outputs() == "Uint16(1) Uint16(2) Uint16(3) Uint16(4) "; }))
      << outputs();

  // A remote request and frames of the 29-bit RPDO write nothing. RPDO 2 waits for the SYNC; a
  // newer frame replaces the older one. Short frames write nothing either; the line that reports
  // them shows that every frame before them was taken (frames are taken in order).
  peer_->send(RawCanFrame::make(kRtr | 0x201, {}));
  peer_->send(RawCanFrame::make(0x203, {0x09, 0x00}));
  peer_->send(RawCanFrame::make(kExtended | 0x203, {0x09, 0x00}));
  peer_->send(RawCanFrame::make(0x202, {0xA3, 0x34, 0x12}));
  peer_->send(RawCanFrame::make(0x202, {0xB5, 0x78, 0x56}));
  peer_->send(RawCanFrame::make(0x201, {0x09, 0x00}));
  peer_->send(RawCanFrame::make(0x201, {0x09, 0x00}));
  const std::string short_frames = "RPDO №1 received 2 data bytes, its mapping takes 64 bits.";
  ASSERT_TRUE(daemon_->wait_for(short_frames, 1)) << daemon_->text();
  EXPECT_EQ(outputs(), "Uint16(1) Uint16(2) Uint16(3) Uint16(4) ");
  EXPECT_EQ(value(kControl, 1), "Uint32(0)");
  peer_->send(kSync);
  EXPECT_TRUE(eventually([&] { return value(kOutputs, 4) == "Uint16(22136)"; }))
      << value(kOutputs, 4);
  EXPECT_EQ(value(kControl, 1), "Uint32(5)");
  EXPECT_EQ(outputs(), "Uint16(1) Uint16(2) Uint16(3) Uint16(22136) ");

  // A frame of the right length after short ones writes again.
  peer_->send(RawCanFrame::make(0x201, {0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x00}));
  EXPECT_TRUE(eventually([&] {
    return outputs() == "Uint16(10) Uint16(11) Uint16(12) Uint16(13) ";
  })) << outputs();

  // Short again: reported again. The frame after it shows that it was taken.
  peer_->send(RawCanFrame::make(0x201, {0x09, 0x00}));
  peer_->send(RawCanFrame::make(0x201, {0x14, 0x00, 0x15, 0x00, 0x16, 0x00, 0x17, 0x00}));
  EXPECT_TRUE(eventually([&] {
    return outputs() == "Uint16(20) Uint16(21) Uint16(22) Uint16(23) ";
  })) << outputs();

  // A new COB-ID moves RPDO 1: frames on it write, frames on the old one write nothing (shown by
  // a short frame after them). The daemon applies settings in the order they were written: once
  // a bit rate written after the COB-ID has cycled the link, the COB-ID is in force.
  const std::size_t requests = link_requests(*hub_).size();
  set(kRpdoParameter + "1", 1, std::uint32_t{0x301});
  set("CANopen/Baudrate", 1, std::uint32_t{500000});
  ASSERT_TRUE(eventually([&] { return link_requests(*hub_, requests).size() >= 3; }))
      << daemon_->text();
  peer_->send(RawCanFrame::make(0x301, {0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00}));
  EXPECT_TRUE(eventually([&] { return outputs() == "Uint16(2) Uint16(2) Uint16(2) Uint16(2) "; }))
      << outputs();
  peer_->send(RawCanFrame::make(0x201, {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00}));
  peer_->send(RawCanFrame::make(0x301, {0x09, 0x00}));
  ASSERT_TRUE(daemon_->wait_for(short_frames, 3)) << daemon_->text();
  EXPECT_EQ(outputs(), "Uint16(2) Uint16(2) Uint16(2) Uint16(2) ");

  // Outside OPERATIONAL nothing is written (watched for a while once the state is in force).
  nmt(0x80);
  ASSERT_TRUE(state_is(127));
  peer_->send(RawCanFrame::make(0x301, {0x03, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x00}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(outputs(), "Uint16(2) Uint16(2) Uint16(2) Uint16(2) ");

  const std::string log = output();
  EXPECT_EQ(occurrences(log, short_frames), 3u) << log;  // once per run of short frames
}

TEST_F(PdoTest, MissedReceptionDeadlinesAreReportedAndCleared) {
  ASSERT_NO_FATAL_FAILURE(start());
  // No TPDO has an event timer: the line says so.
  EXPECT_TRUE(daemon_->wait_for(std::string(kTimersStarted) + "none")) << daemon_->text();
  const auto status = [&] { return value(kRpdoParameter + "1", 7); };
  const auto receive = [&] { peer_->send(RawCanFrame::make(0x201, {1, 0, 2, 0, 3, 0, 4, 0})); };
  // Receptions every 50 ms for `span` (the deadline leaves room for this thread to be late);
  // returns when the last one was sent.
  const auto receive_for = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    for (;;) {
      const auto sent = Clock::now();
      receive();
      if (sent >= end) return sent;
      std::this_thread::sleep_for(50ms);
    }
  };
  // Set at run time, with receptions coming. Once the check finds them in time it writes the
  // status word back unchanged.
  const auto status_writes = [&] {
    return odtest::command_calls(*client_, "SET_SUBINDEX_BATCH_HASH");
  };
  const long long writes_before = status_writes();
  set(kRpdoParameter + "1", 5, std::uint16_t{500});
  ASSERT_TRUE(eventually([&] {
    receive();
    return status_writes() > writes_before;
  }));
  // In time, it stays clear.
  const auto last = receive_for(1s);
  EXPECT_EQ(status(), "Uint16(0)");
  // Silence: the deadline is reported once it has passed, at most a check (500 ms) late. Seen
  // here at most 1013 ms after the last reception under the load of the integration tests beside
  // a build.
  EXPECT_TRUE(eventually([&] { return status() == "Uint16(256)"; })) << status();
  const auto reported = Clock::now() - last;
  EXPECT_GE(reported, 500ms);
  EXPECT_LE(reported, 1000ms + 500ms);
  // Receptions in time again clear it, at the first check after the first of them: at most a
  // check (500 ms) later.
  const auto resumed = Clock::now();
  std::thread receptions([&] { receive_for(1500ms); });
  const bool cleared = eventually([&] { return status() == "Uint16(0)"; }, 1s);
  const auto cleared_after = Clock::now() - resumed;
  receptions.join();
  EXPECT_TRUE(cleared) << status();
  EXPECT_LE(cleared_after, 500ms + 500ms);
}

}  // namespace
