// nodeherald's CAN layer through the CAN hub: the link requests as the hub parses them, and
// frames between the device's socket and another node on the wire.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_netlink.hpp"
#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/nmt.hpp"
#include "support/can_hub.hpp"

namespace canopen {
namespace {

using namespace std::chrono_literals;
using testsupport::RawCanFrame;

// The process id keeps this directory apart from that of any other test process running the suite
// at the same time.
const std::string hub_dir = "/tmp/canopen-hub-" + std::to_string(::getpid());

class HubBackend : public testing::Test {
 protected:
  // Runs once before the suite, in this order: CANHUB_DIR is set first, then the hub is started
  // (it creates the directory), and only then does select_can_backend() read the environment. The
  // backend it reports is therefore the hub at hub_dir.
  static void SetUpTestSuite() {
    ::setenv("CANHUB_DIR", hub_dir.c_str(), 1);
    // The hub's directory must exist for the environment to choose it.
    hub_ = new testsupport::CanHub({.dir = hub_dir, .buses = {"can0", "can1"}});
    ASSERT_EQ(select_can_backend(), "CAN backend: hub at " + hub_dir);
  }
  static void TearDownTestSuite() {
    delete hub_;
    // Clearing the pointer makes SetUp's check fail instead of using a deleted hub.
    hub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(hub_, nullptr);
    // Each test starts with the links down.
    for (const char* bus : {"can0", "can1"}) hub_->admin(std::string("down ") + bus);
  }

  // Opens the named bus on the fixture's io_context, so its recv and send make progress only while
  // run() or io_.run_for() drives that context.
  CanSocket open(const char* name) {
    auto socket = CanSocket::open(io_.get_executor(), name);
    EXPECT_TRUE(socket.ok()) << socket.error().message();
    return std::move(*socket);
  }

  // A link comes up once it has a bit rate.
  static void bring_up(const CanSocket& socket) {
    // Bit timing is set before link_up because the hub refuses it with -EBUSY once the link is up.
    // 875 is also the sample point the hub records for netlink::default_sample_point.
    const auto timing = CanNetlink::set_bitrate(socket.interface_index(), 125000, 875);
    ASSERT_TRUE(timing.ok()) << timing.error().message();
    const auto up = CanNetlink::link_up(socket.interface_index());
    ASSERT_TRUE(up.ok()) << up.error().message();
  }

  // Runs the test's io_context until `task` finishes (at most `limit`); other tasks spawned
  // before stay pending.
  template <class Task>
  void run(Task task, std::chrono::milliseconds limit = 10s) {
    // Set only when `task` completed, which tells a finished run apart from run_for() running out
    // of time.
    bool finished = false;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          co_await task();
          finished = true;
          // Stopping the context makes run_for() return as soon as `task` is done, so coroutines
          // still waiting, such as a pending recv, are left for a later run.
          io_.stop();
        },
        boost::asio::detached);
    // restart() is needed because an earlier stop(), or a run that ran out of work, leaves the
    // context stopped, and run_for() would return at once.
    io_.restart();
    io_.run_for(limit);
    EXPECT_TRUE(finished) << "task did not finish in time";
  }

  static testsupport::CanHub* hub_;
  boost::asio::io_context io_;
};

testsupport::CanHub* HubBackend::hub_ = nullptr;

// The lines of the hub's request log after the first `skip`.
std::vector<std::string> log_lines(const testsupport::CanHub& hub, std::size_t skip) {
  auto lines = hub.admin("log");
  // The admin reply ends with an "ok" status line after the entries. Example: with 10 entries and
  // skip 3, the seven entries from the fourth on come back; a skip at or past the end gives none.
  lines.pop_back();  // "ok"
  if (skip >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()};
}

TEST_F(HubBackend, LinkRequestsAsTheHubReadsThem) {
  CanSocket socket = open("can1");
  const std::uint32_t index = socket.interface_index();
  // The test expects can1, the second of the buses given to the hub, at index 2.
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(socket.interface_name(), "can1");
  // Entries already logged by earlier tests; only requests made after this count are checked.
  const std::size_t before = log_lines(*hub_, 0).size();

  EXPECT_TRUE(CanNetlink::set_bitrate(index, 250000, netlink::default_sample_point).ok());
  EXPECT_TRUE(CanNetlink::set_restart_ms(index, 100).ok());
  EXPECT_TRUE(CanNetlink::link_up(index).ok());
  const auto state = hub_->state("can1");
  EXPECT_EQ(state.at("up"), "1");
  EXPECT_EQ(state.at("bitrate"), "250000");
  EXPECT_EQ(state.at("sample_point"), "875");
  EXPECT_EQ(state.at("restart_ms"), "100");

  // Bit timing and restart delay wait for the link to be down.
  const auto busy = CanNetlink::set_bitrate(index, 500000, netlink::default_sample_point);
  ASSERT_FALSE(busy.ok());
  // Netlink errors carry the negative errno, so this -EBUSY appears in the hub's log as -16.
  EXPECT_EQ(busy.error().error_code(), -EBUSY);
  EXPECT_EQ(busy.error().message(),
            "Error response received from netlink: Device or resource busy");
  EXPECT_EQ(CanNetlink::set_restart_ms(index, 0).error().error_code(), -EBUSY);
  EXPECT_TRUE(CanNetlink::link_down(index).ok());
  EXPECT_EQ(hub_->state("can1").at("up"), "0");
  // Even with the link down, a bit rate of 0 is refused as invalid (-22 in the log).
  EXPECT_EQ(CanNetlink::set_bitrate(index, 0, 875).error().error_code(), -EINVAL);

  const auto lines = log_lines(*hub_, before);
  ASSERT_EQ(lines.size(), 7u);
  // Entries are numbered from 1 over the hub's whole life, so entry i of this test is number
  // before + i + 1. With before = 3, the first entry starts "4 can1 ".
  const auto n = [&](std::size_t i) { return std::to_string(before + i + 1) + " can1 "; };
  EXPECT_EQ(lines[0], n(0) + "bittiming bitrate=250000 sample_point=875 -> 0");
  EXPECT_EQ(lines[1], n(1) + "restart-ms ms=100 -> 0");
  EXPECT_EQ(lines[2], n(2) + "up -> 0");
  EXPECT_EQ(lines[3], n(3) + "bittiming bitrate=500000 sample_point=875 -> -16");
  EXPECT_EQ(lines[4], n(4) + "restart-ms ms=0 -> -16");
  EXPECT_EQ(lines[5], n(5) + "down -> 0");
  EXPECT_EQ(lines[6], n(6) + "bittiming bitrate=0 sample_point=875 -> -22");
}

TEST_F(HubBackend, UnknownInterfaces) {
  // Neither an index nor a name outside the hub's buses exists; both fail as no such device.
  const auto link = CanNetlink::link_up(99);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().error_code(), -ENODEV);
  const auto socket = CanSocket::open(io_.get_executor(), "can9");
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().message(), "No such device");
}

TEST_F(HubBackend, FramesBothWaysOnOneSocket) {
  CanSocket socket = open("can0");
  bring_up(socket);
  testsupport::CanPeer peer = hub_->peer("can0");

  // One base frame with one data byte, and one extended frame with eight bytes and an explicit
  // length code of 8.
  const std::vector<CanFrame> out = {
      *CanFrame::make(*CanBaseId::make(0x705), std::vector<std::uint8_t>{0x05}),
      *CanFrame::make(*CanExtendedId::make(0x1ABCDE),
                      std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, 8),
  };
  std::optional<Result<CanFrame, std::error_code>> received;
  std::optional<Result<std::size_t, std::error_code>> sent;
  // The receive loop waits first; a send on the same socket must not wait behind it.
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        // Spawned before run(), so this recv is already waiting when the send starts; it stops io_
        // once a frame arrives.
        received.emplace(co_await socket.recv());
        io_.stop();
      },
      boost::asio::detached);
  run([&]() -> boost::asio::awaitable<void> { sent.emplace(co_await socket.send_frames(out)); });
  ASSERT_TRUE(sent && sent->ok()) << (sent ? sent->error().message() : "no result");
  // Two frames of 16 bytes each on the wire give 32 bytes sent. The receive must still be pending,
  // since the peer has sent nothing yet.
  EXPECT_EQ(**sent, 32u);
  EXPECT_FALSE(received);

  for (const CanFrame& frame : out) {
    const auto on_wire = peer.recv();
    ASSERT_TRUE(on_wire);
    const auto raw = frame.raw();
    // The peer sees each frame in order, byte for byte as CanFrame::raw() encodes it.
    EXPECT_EQ(on_wire->encode(), std::string(raw.begin(), raw.end()));
  }

  peer.send(RawCanFrame::make(0x77F, {0x7F}));
  // Running the context again resumes the pending receive, which stops the context once the peer's
  // frame is in.
  io_.restart();
  io_.run_for(10s);
  ASSERT_TRUE(received && received->ok()) << (received ? received->error().message() : "none");
  EXPECT_EQ((*received)->debug_text(),
            "CanFrame { id: CanBaseId(0x77F), is_rtr: false, data_length_code: None, data: [7F] }");
  // 0x77F is the heartbeat identifier of node 0x7F (0x700 + 0x7F), and data byte 0x7F is the
  // pre-operational state.
  const auto heartbeat = NmtFrame::decode(**received);
  ASSERT_TRUE(heartbeat.ok());
  EXPECT_EQ(*heartbeat, (NmtFrame{Heartbeat{0x7F, NmtState::PreOperational}}));
}

TEST_F(HubBackend, BadPacketsAreReportedAndSkipped) {
  CanSocket socket = open("can0");
  bring_up(socket);
  const std::string good =
      "0507000001000000"
      "0500000000000000";
  // Four malformed packets (17 bytes, 15 bytes, a length field of 9, and a single byte) come
  // before one good 16-byte packet. All five are queued before the first read.
  const std::string injected[] = {
      "05070000010000000500000000000000"
      "00",                              // 17 bytes
      "050700000100000005000000000000",  // 15 bytes
      "0507000009000000"
      "0500000000000000",  // len 9
      "05",                // 1 byte
      good,
  };
  for (const std::string& hex : injected) {
    const auto reply = hub_->admin("inject can0 " + hex);
    ASSERT_EQ(reply.back(), "ok") << hex;
  }
  std::vector<Result<CanFrame, std::error_code>> results;
  run([&]() -> boost::asio::awaitable<void> {
    // One recv per packet. Each malformed packet must yield an error result, rather than end the
    // reads or merge into the next packet, for the good packet to arrive as the fifth result.
    for (std::size_t i = 0; i < std::size(injected); ++i) results.push_back(co_await socket.recv());
  });
  ASSERT_EQ(results.size(), std::size(injected));
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    ASSERT_FALSE(results[i].ok()) << injected[i];
    EXPECT_EQ(results[i].error(), CanFrameError::BadFrame) << results[i].error().message();
  }
  ASSERT_TRUE(results.back().ok()) << results.back().error().message();
  // The good packet reads as base id 0x705 with the single data byte 0x05.
  EXPECT_EQ(results.back()->id(), CanId(*CanBaseId::make(0x705)));
  ASSERT_EQ(results.back()->data().size(), 1u);
  EXPECT_EQ(results.back()->data()[0], 0x05);
}

}  // namespace
}  // namespace canopen
