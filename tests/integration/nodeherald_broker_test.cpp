// The daemon's message broker on the CAN hub: frames from another node on the wire routed to the
// channels and counted, batches written in order and counted, a broken socket that neither stops
// the loops nor makes them spin; and the frame counters published in the dictionary of a real
// server.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_socket.hpp"
#include "common/log/log.hpp"
#include "common/redis/connection.hpp"
#include "frame_counter.hpp"
#include "message_broker.hpp"
#include "odstore_fixture.hpp"
#include "support/can_hub.hpp"

namespace nodeherald {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using canopen::CanFrame;
using testsupport::RawCanFrame;

constexpr std::uint32_t kExtended = CanFrame::extended_flag;
constexpr std::uint32_t kRemote = CanFrame::remote_flag;

// Log lines go to standard output, where the tests capture them.
void install_plain_log() {
  logging::InstallOptions options;
  options.filter_env = "";
  ASSERT_TRUE(logging::install(options));
}

std::vector<std::string> lines_containing(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) found.push_back(std::move(line));
    start = end + 1;
  }
  return found;
}

// Polls `take` (a try_receive) until `count` values came or `limit` passed.
template <class T, class Take>
std::vector<T> collect(Take take, std::size_t count, std::chrono::milliseconds limit = 10s) {
  std::vector<T> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto value = take()) {
      got.push_back(std::move(*value));
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return got;
}

std::vector<CanFrame> frames_of(common::Receiver<CanFrame>& receiver, std::size_t count,
                                std::chrono::milliseconds limit = 10s) {
  return collect<CanFrame>([&] { return receiver.try_receive(); }, count, limit);
}

std::vector<CanFrame> frames_of(common::BroadcastReceiver<CanFrame>& receiver, std::size_t count,
                                std::chrono::milliseconds limit = 10s) {
  return collect<CanFrame>(
      [&]() -> std::optional<CanFrame> {
        auto outcome = receiver.try_receive();
        if (!outcome) return std::nullopt;
        auto* frame = std::get_if<CanFrame>(&*outcome);
        if (frame == nullptr) return std::nullopt;
        return *frame;
      },
      count, limit);
}

std::vector<std::uint32_t> ids_of(const std::vector<CanFrame>& frames) {
  std::vector<std::uint32_t> ids;
  for (const CanFrame& frame : frames) ids.push_back(frame.can_id_word());
  return ids;
}

CanFrame data_frame(std::uint16_t id, std::vector<std::uint8_t> data) {
  return *CanFrame::make(*canopen::CanBaseId::make(id), data);
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A runtime thread for the tasks under test; the test thread plays the other parties.
class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  // Tasks still pending are destroyed with the io_context, after the thread has ended.
  ~IoThread() { stop(); }
  // Ends the thread; nothing runs on the runtime afterwards.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  common::Executor executor() { return io_.get_executor(); }
  void spawn(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }
  // Runs `task` on the runtime and waits for it.
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// One hub with can0 up per test, the device's socket on it and another node on the wire.
class BrokerOnHub : public testing::Test {
 protected:
  void TearDown() override { io_.stop(); }
  void SetUp() override {
    install_plain_log();
    static int serial = 0;
    hub_ = std::make_unique<testsupport::CanHub>(testsupport::CanHubOptions{
        .dir = "/tmp/broker-hub-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)});
    ASSERT_EQ(hub_->admin("up can0").back(), "ok");
    auto socket =
        canopen::CanSocket::open(io_.executor(), "can0", canopen::CanBackend::hub(hub_->dir()));
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    socket_ = std::make_shared<canopen::CanSocket>(std::move(*socket));
    peer_.emplace(hub_->peer("can0"));

    auto [sender, receiver] = common::make_channel<FrameCountEvent>(io_.executor(), 2048);
    count_sender_ = sender;
    counts_.emplace(std::move(receiver));
  }

  std::vector<FrameCountEvent> counts(std::size_t expected, std::chrono::milliseconds limit) {
    return collect<FrameCountEvent>([&] { return counts_->try_receive(); }, expected, limit);
  }

  // First: its io_context, with the tasks still pending, goes last.
  IoThread io_;
  std::unique_ptr<testsupport::CanHub> hub_;
  std::optional<testsupport::CanPeer> peer_;
  std::shared_ptr<canopen::CanSocket> socket_;
  common::Sender<FrameCountEvent> count_sender_;
  std::optional<common::Receiver<FrameCountEvent>> counts_;
};

TEST_F(BrokerOnHub, ReceiveLoopRoutesEveryFrameByItsIdentifierAndCountsIt) {
  auto [made, receivers] = MessageBroker::create(io_.executor(), count_sender_);
  struct Emcy {
    std::mutex mutex;
    std::vector<CanFrame> frames;
  };
  const auto emcy = std::make_shared<Emcy>();
  made.set_emcy_handler([emcy](const CanFrame& frame) {
    std::lock_guard lock(emcy->mutex);
    emcy->frames.push_back(frame);
  });
  auto broker = std::make_shared<MessageBroker>(std::move(made));
  auto sync_a = broker->subscribe_sync();
  auto sync_b = broker->subscribe_sync();
  io_.spawn(MessageBroker::run_receive(broker, socket_));

  // A packet that is no frame is skipped without being counted.
  ASSERT_EQ(hub_->admin("inject can0 05").back(), "ok");
  const std::uint32_t sent[] = {
      0x000,
      0x705,
      0x700,
      0x080,
      0x081,
      0x100,
      0x57F,
      0x580,
      0x6FF,
      0x7E3,
      0x7E4,
      0x7E6,
      0x181 | kExtended,
      0x800 | kExtended,
      0x705 | kRemote,
      0x181 | kRemote,
      0x601 | kRemote,
  };
  for (const std::uint32_t can_id : sent) {
    peer_->send((can_id & kRemote) != 0 ? RawCanFrame::make(can_id, {})
                                        : RawCanFrame::make(can_id, {0x01, 0x05}));
  }

  EXPECT_EQ(ids_of(frames_of(receivers.nmt, 3)), (std::vector<std::uint32_t>{0x000, 0x705, 0x7E3}));
  EXPECT_EQ(ids_of(frames_of(receivers.pdo, 2)),
            (std::vector<std::uint32_t>{0x57F, 0x181 | kExtended}));
  const auto sdo = frames_of(receivers.sdo, 2);
  EXPECT_EQ(ids_of(sdo), (std::vector<std::uint32_t>{0x580, 0x6FF}));
  ASSERT_EQ(sdo.size(), 2u);
  EXPECT_EQ(sdo[0].debug_text(),
            "CanFrame { id: CanBaseId(0x580), is_rtr: false, data_length_code: None, data: [01, "
            "05] }");
  EXPECT_EQ(ids_of(frames_of(sync_a, 1)), std::vector<std::uint32_t>{0x080});
  EXPECT_EQ(ids_of(frames_of(sync_b, 1)), std::vector<std::uint32_t>{0x080});

  // Every frame, routed or dropped, and nothing else.
  const auto events = counts(std::size(sent), 10s);
  ASSERT_EQ(events.size(), std::size(sent));
  EXPECT_TRUE(counts(1, 200ms).empty());
  for (const FrameCountEvent& event : events) {
    EXPECT_EQ(event.kind, frame_count_kind::kReceived);
    EXPECT_EQ(event.count, 1u);
  }
  // Nothing more reached the channels: the dropped frames went nowhere.
  EXPECT_TRUE(frames_of(receivers.nmt, 1, 100ms).empty());
  EXPECT_TRUE(frames_of(receivers.pdo, 1, 0ms).empty());
  EXPECT_TRUE(frames_of(receivers.sdo, 1, 0ms).empty());
  EXPECT_TRUE(frames_of(sync_a, 1, 0ms).empty());
  std::lock_guard lock(emcy->mutex);
  EXPECT_EQ(ids_of(emcy->frames), std::vector<std::uint32_t>{0x081});
}

TEST_F(BrokerOnHub, AChannelWithoutItsReceiverLosesOnlyItsOwnFrames) {
  auto [made, receivers] = MessageBroker::create(io_.executor(), count_sender_);
  auto broker = std::make_shared<MessageBroker>(std::move(made));
  receivers.pdo.close();
  // No SYNC subscriber and no EMCY handler.
  io_.spawn(MessageBroker::run_receive(broker, socket_));

  testing::internal::CaptureStdout();
  for (const std::uint32_t can_id : {0x181u, 0x080u, 0x0A0u, 0x581u}) {
    peer_->send(RawCanFrame::make(can_id, {0x11}));
  }
  const auto sdo = frames_of(receivers.sdo, 1);
  const auto events = counts(4, 10s);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(ids_of(sdo), std::vector<std::uint32_t>{0x581});
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(lines_containing(log,
                             "nodeherald::message_broker: Internal error occured while "
                             "sending frames to PDO channel - channel closed.")
                .size(),
            1u)
      << log;
  EXPECT_EQ(lines_containing(log,
                             "nodeherald::message_broker: Internal error occured while "
                             "sending frame to SYNC channel - channel closed.")
                .size(),
            1u)
      << log;
}

TEST_F(BrokerOnHub, TransmitLoopWritesBatchesInOrderAndCountsThem) {
  auto [tx_sender, tx_receiver] = common::make_channel<TxBatch>(io_.executor(), 2048);
  io_.spawn(MessageBroker::run_transmit(std::move(tx_receiver), socket_, count_sender_));

  const TxBatch first{data_frame(0x705, {0x00}), data_frame(0x705, {0x7F}),
                      data_frame(0x705, {0x05})};
  const TxBatch second{data_frame(0x185, {1, 2, 3, 4})};
  io_.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx_sender.send(first));
    EXPECT_TRUE(co_await tx_sender.send(second));
  }());

  std::vector<std::string> on_wire;
  for (int i = 0; i < 4; ++i) {
    const auto frame = peer_->recv();
    ASSERT_TRUE(frame) << "frame " << i;
    on_wire.push_back(frame->encode());
  }
  std::vector<std::string> expected;
  for (const TxBatch* batch : {&first, &second}) {
    for (const CanFrame& frame : *batch) {
      const auto raw = frame.raw();
      expected.emplace_back(raw.begin(), raw.end());
    }
  }
  EXPECT_EQ(on_wire, expected);

  const auto events = counts(4, 10s);
  ASSERT_EQ(events.size(), 4u);
  const std::pair<std::uint8_t, std::uint32_t> want[] = {{frame_count_kind::kHandedOver, 3},
                                                         {frame_count_kind::kWritten, 3},
                                                         {frame_count_kind::kHandedOver, 1},
                                                         {frame_count_kind::kWritten, 1}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, want[i].first) << i;
    EXPECT_EQ(events[i].count, want[i].second) << i;
  }
}

TEST_F(BrokerOnHub, ABrokenSocketDropsBatchesAndIsReadWithGrowingPauses) {
  auto [made, receivers] = MessageBroker::create(io_.executor(), count_sender_);
  auto broker = std::make_shared<MessageBroker>(std::move(made));
  auto [tx_sender, tx_receiver] = common::make_channel<TxBatch>(io_.executor(), 2048);
  io_.spawn(MessageBroker::run_receive(broker, socket_));
  io_.spawn(MessageBroker::run_transmit(std::move(tx_receiver), socket_, count_sender_));

  testing::internal::CaptureStdout();
  // The hub goes away: every read and every write of the socket fails from now on.
  hub_->stop();
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(1s);
  const double cpu_spent = process_cpu_seconds() - cpu_before;
  if (cpu_spent > 0.5) {
    // A loop that never suspends holds the runtime thread: nothing below could finish.
    std::fprintf(stderr, "the loops spun while the socket was broken (%.2f s of CPU in 1 s)\n",
                 cpu_spent);
    std::abort();
  }

  const TxBatch batch{data_frame(0x181, {1}), data_frame(0x182, {2}), data_frame(0x183, {3})};
  io_.run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await tx_sender.send(batch)); }());
  // Three frames handed over, none written (watched for a while once they were handed over).
  const auto events = counts(1, 10s);
  EXPECT_TRUE(counts(1, 500ms).empty());
  const std::string log = testing::internal::GetCapturedStdout();

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, frame_count_kind::kHandedOver);
  EXPECT_EQ(events[0].count, 3u);
  const auto write_errors = lines_containing(
      log, "nodeherald::message_broker: Error occurred while writing frames to the CAN bus - ");
  ASSERT_EQ(write_errors.size(), 1u) << log;
  EXPECT_TRUE(write_errors[0].ends_with(". Frames will be dropped.")) << write_errors[0];

  // Reads that keep failing are logged once and paced: about 15 reads a second, no busy loop.
  const auto read_errors = lines_containing(
      log, "nodeherald::message_broker: Error occurred while reading frames from the CAN bus - ");
  ASSERT_EQ(read_errors.size(), 1u) << log;
  EXPECT_NE(read_errors[0].find("connection reset"), std::string::npos) << read_errors[0];
  EXPECT_LT(cpu_spent, 0.3) << "the loops spun while the socket was broken";
}

// Standard output sent to a file while it lives, which can be read at any time: the log lines
// written so far.
class StdoutFile {
 public:
  StdoutFile() {
    std::fflush(stdout);
    fd_ = ::mkstemp(path_.data());
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::dup2(fd_, STDOUT_FILENO), 0);
  }
  ~StdoutFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StdoutFile(const StdoutFile&) = delete;
  StdoutFile& operator=(const StdoutFile&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_ = "/tmp/nodeherald-stdout-XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};

// "CANopen/CAN 1 Status" as the demo dictionary has it, on a real server with libodstore.
class FrameCounterPublication : public odtest::OdstoreTest {
 protected:
  void TearDown() override {
    io_.stop();
    OdstoreTest::TearDown();
  }
  void SetUp() override {
    install_plain_log();
    OdstoreTest::SetUp();
    std::vector<odstore::SubindexDef> defs;
    for (std::uint8_t s = 1; s <= 4; ++s) defs.push_back(odtest::def(s, std::uint32_t{0}));
    add_object("CANopen/CAN 1 Status", odstore::ObjectKind::record(), defs);
    connection_ = redis::Connection::create(io_.executor(), server_->socket_path());
    auto [sender, receiver] = common::make_channel<FrameCountEvent>(io_.executor(), 2048);
    sender_ = sender;
    receiver_.emplace(std::move(receiver));
  }

  void send(std::vector<FrameCountEvent> events) {
    io_.run([&]() -> asio::awaitable<void> {
      for (const FrameCountEvent& event : events) EXPECT_TRUE(co_await sender_.send(event));
    }());
  }
  std::vector<std::string> published() {
    std::vector<std::string> texts;
    for (std::uint8_t s = 1; s <= 4; ++s)
      texts.push_back(odtest::value_text(*client_, "CANopen/CAN 1 Status", s));
    return texts;
  }

  IoThread io_;
  Connection connection_;
  common::Sender<FrameCountEvent> sender_;
  std::optional<common::Receiver<FrameCountEvent>> receiver_;
  std::shared_ptr<FrameCounters> counters_ = std::make_shared<FrameCounters>();
};

TEST_F(FrameCounterPublication, WritesTheCountsEveryTwoSeconds) {
  (*counters_)[frame_count_kind::kNmtProcessed] = 4294967295u;
  const auto start = std::chrono::steady_clock::now();
  io_.spawn(FrameCounter::run(std::move(*receiver_), counters_, connection_));
  // Ten frames received, a batch of three handed over and written, one NMT frame processed.
  std::vector<FrameCountEvent> events(10, {frame_count_kind::kReceived, 1});
  events.push_back({frame_count_kind::kHandedOver, 3});
  events.push_back({frame_count_kind::kWritten, 3});
  events.push_back({frame_count_kind::kNmtProcessed, 1});
  send(events);

  // The first write 2 s after the start, the next 2 s after it. Seen here (polled every 20 ms):
  // never too early, and at most 23 ms late under the load of the integration tests beside a
  // build.
  const std::vector<std::string> zeros(4, "Uint32(0)");
  const auto write_after = [&](const std::vector<std::string>& before) {
    EXPECT_TRUE(testsupport::wait_until([&] { return published() != before; }, 10s, 20ms));
    const auto at = std::chrono::steady_clock::now() - start;
    // Read again: the four reads above may have straddled the write.
    return std::pair{published(), at};
  };
  const auto [first, first_at] = write_after(zeros);
  EXPECT_EQ(first, (std::vector<std::string>{"Uint32(10)", "Uint32(3)", "Uint32(0)", "Uint32(3)"}));
  EXPECT_GE(first_at, 2s);
  EXPECT_LE(first_at, 2s + 500ms);

  // A batch whose write failed: handed over, not written.
  send({{frame_count_kind::kReceived, 1}, {frame_count_kind::kHandedOver, 3}});
  const auto [second, second_at] = write_after(first);
  EXPECT_EQ(second,
            (std::vector<std::string>{"Uint32(11)", "Uint32(6)", "Uint32(0)", "Uint32(3)"}));
  EXPECT_GE(second_at, 4s);
  EXPECT_LE(second_at, 4s + 2 * 500ms);
}

TEST_F(FrameCounterPublication, AFailedWriteIsLoggedWithItsRequest) {
  (*counters_)[frame_count_kind::kReceived] = 7;
  server_->stop();
  server_.reset();
  // The first write, 2 s after the start, fails; the next would come 2 s after it.
  StdoutFile output;
  io_.spawn(FrameCounter::publish(counters_, connection_));
  std::string log;
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return !lines_containing(log = output.text(), "nodeherald::frame_counter: ").empty(); },
      10s));

  const auto lines = lines_containing(log, "nodeherald::frame_counter: ");
  ASSERT_EQ(lines.size(), 1u) << log;
  const std::string expected =
      "nodeherald::frame_counter: Internal error occured while updating CAN 1 Status : invalid "
      "response from database. Request - SetSubindicesRequest { key: \"CANopen/CAN 1 Status\", "
      "check_access: false, values: [(2, Uint32(0)), (4, Uint32(0)), (1, Uint32(7)), (3, "
      "Uint32(0))] } Error - ";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(".")) << lines[0];
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace nodeherald
