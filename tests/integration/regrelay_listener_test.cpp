// The change listener and the status writer against a real server: enable switches start and
// stop test workers, triggers wake them once and read 0 again, the writer sends at most one
// batch a second and nothing while idle and sends again what a failed batch carried, and a foreign
// server on the socket path is refused.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "changecast_subscriber.hpp"
#include "notification_listener.hpp"
#include "notification_sender.hpp"
#include "regrelay_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace regrelay;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::def;
using regtest::kPatience;
using testsupport::RedisClient;
using testsupport::wait_until;

// A worker that only records what is asked of it.
class TestWorker : public WorkerControl {
 public:
  bool is_running() const override { return running_; }
  boost::asio::awaitable<void> start() override {
    ++starts_;
    running_ = true;
    co_return;
  }
  boost::asio::awaitable<void> stop() override {
    ++stops_;
    running_ = false;
    co_return;
  }
  boost::asio::awaitable<std::optional<std::vector<StatusUpdate>>> take_status_updates() override {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) co_return std::nullopt;
    co_return std::exchange(pending_, {});
  }
  void report(StatusUpdate update) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(update));
  }
  // Whether the writer has taken every reported update.
  bool reported_all() {
    std::lock_guard lock(mutex_);
    return pending_.empty();
  }
  int starts() const { return starts_; }
  int stops() const { return stops_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0}, stops_{0};
  std::mutex mutex_;
  std::vector<StatusUpdate> pending_;
};

// The status writer on a strand of its own, cancelled (and waited for) when the test is done.
class WriterTask {
 public:
  WriterTask(boost::asio::thread_pool& pool, std::shared_ptr<const EnableMap> enables,
             redis::ConnectionPtr redis)
      : strand_(boost::asio::make_strand(pool)) {
    boost::asio::co_spawn(strand_, run_notification_sender(std::move(enables), std::move(redis)),
                          boost::asio::bind_cancellation_slot(
                              stop_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
  }
  ~WriterTask() {
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::all); });
    done_.get_future().wait();
  }

 private:
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> done_;
};

// Trigger subindices of the object "Probes", one for each probe of a test.
constexpr std::uint8_t kProbes = 40;

class ListenerTest : public regtest::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    add_object("Settings A", ObjectKind::record(),
               {def(1, false), def(2, std::uint8_t{0}), def(3, std::uint8_t{0})});
    add_object("Settings B", ObjectKind::record(), {def(1, false)});
    add_object("Status A", ObjectKind::record(),
               {def(1, std::uint32_t{0}), def(2, std::uint32_t{0})});
    std::vector<odstore::SubindexDef> probes;
    for (std::uint8_t s = 1; s <= kProbes; ++s) probes.push_back(def(s, std::uint8_t{0}));
    add_object("Probes", ObjectKind::record(), probes);
  }
  // Starts the listener with workers A (enable "Settings A"/1, trigger "Settings A"/3) and B, and
  // the probe triggers.
  void start_listener(std::string socket = changecast::kSocketPath) {
    receiver_.emplace(run(trigger_->renew(pool_.get_executor())));
    EnableMap enables{{{"Settings A", 1}, worker_a_}, {{"Settings B", 1}, worker_b_}};
    TriggerMap triggers{{{"Settings A", 3}, trigger_}};
    for (std::uint8_t s = 1; s <= kProbes; ++s) triggers.emplace(SubindexKey{"Probes", s}, probes_);
    boost::asio::co_spawn(
        pool_,
        [this, enables = std::move(enables), triggers = std::move(triggers),
         socket]() mutable -> boost::asio::awaitable<void> {
          auto result = co_await run_notification_listener(
              std::move(triggers), std::make_shared<const EnableMap>(std::move(enables)), redis_,
              socket);
          listener_error_ = result ? "" : result.error().message;
          listener_done_ = true;
        },
        boost::asio::detached);
    ASSERT_TRUE(followed());
  }
  // Whether the listener follows the stream: a probe trigger written now comes back as 0 within
  // the patience. The server takes a subscription up a moment after it was sent, key by key in
  // the order sent (the switches' objects before the triggers'), and notifies nobody of what is
  // written before; so a probe that does not come back soon is followed by another one, on a
  // subindex of its own: a late reset of an earlier one cannot pass for it. Once one is back,
  // the listener has also handled every notification of what was written before it (it handles
  // them in order), so this is also a barrier behind earlier writes.
  bool followed() {
    auto wait = 100ms;
    for (const auto give_up = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < give_up && next_probe_ <= kProbes; wait *= 2) {
      const std::uint8_t s = next_probe_++;
      set("Probes", s, std::uint8_t{1});
      if (wait_until([&] { return get("Probes", s) == SubindexValue(std::uint8_t{0}); },
                     std::min<std::chrono::milliseconds>(wait, 5s)))
        return true;
    }
    return false;
  }
  // Whether the listener follows the stream again after it was lost, its subscription taken up:
  // a probe back at 0 (set back by the catch-up, or notified) shows that the new subscription
  // was sent, and the server has taken that up once it takes one of ours sent later. A write made
  // after this is notified.
  bool followed_again() { return followed() && odtest::subscriptions_taken_up(*server_); }
  void set(std::string_view key, std::uint8_t s, SubindexValue value) {
    ASSERT_EQ(
        odtest::hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, value})),
        "00");
  }
  SubindexValue get(std::string_view key, std::uint8_t s) {
    const auto reply = call("GET_SUBINDEX", odstore::GetSubindexRequest{key, false, s});
    auto value = odstore::decode_from<SubindexValue>(std::string_view(reply.str).substr(1));
    return value ? *value : SubindexValue{};
  }

  std::shared_ptr<TestWorker> worker_a_ = std::make_shared<TestWorker>();
  std::shared_ptr<TestWorker> worker_b_ = std::make_shared<TestWorker>();
  std::shared_ptr<TriggerSlot> trigger_ = std::make_shared<TriggerSlot>();
  // No receiver: the probes' events are dropped, their triggers still reset.
  std::shared_ptr<TriggerSlot> probes_ = std::make_shared<TriggerSlot>();
  std::uint8_t next_probe_ = 1;
  std::optional<common::Receiver<TriggerEvent>> receiver_;
  std::atomic<bool> listener_done_{false};
  std::string listener_error_;
};

TEST_F(ListenerTest, EnableSwitchesStartAndStopTheirWorkers) {
  start_listener();
  set("Settings A", 1, true);
  ASSERT_TRUE(wait_until([&] { return worker_a_->is_running(); }, kPatience));
  set("Settings A", 1, true);  // already running: nothing
  set("Settings A", 1, false);
  ASSERT_TRUE(wait_until([&] { return worker_a_->stops() == 1; }, kPatience));
  EXPECT_EQ(worker_a_->starts(), 1);
  EXPECT_FALSE(worker_a_->is_running());
  EXPECT_EQ(worker_b_->starts(), 0);  // a write of another object's switch only
  set("Settings B", 1, true);
  ASSERT_TRUE(wait_until([&] { return worker_b_->is_running(); }, kPatience));
}

TEST_F(ListenerTest, ATriggerWakesItsWorkerOnceAndReadsZeroAgain) {
  start_listener();
  set("Settings A", 3, std::uint8_t{5});
  ASSERT_TRUE(wait_until([&] { return get("Settings A", 3) == SubindexValue(std::uint8_t{0}); },
                         kPatience));
  ASSERT_TRUE(followed());  // the notification of the written-back 0 is handled by now
  EXPECT_TRUE(receiver_->try_receive().has_value());
  EXPECT_FALSE(receiver_->try_receive().has_value());  // the written-back 0 wakes nothing

  // 0, or a value of another type, does nothing.
  set("Settings A", 3, std::uint8_t{0});
  ASSERT_TRUE(followed());
  EXPECT_FALSE(receiver_->try_receive().has_value());

  // With the worker's receiver gone the event is lost, but the trigger still reads 0.
  receiver_.reset();
  set("Settings A", 3, std::uint8_t{1});
  EXPECT_TRUE(wait_until([&] { return get("Settings A", 3) == SubindexValue(std::uint8_t{0}); },
                         kPatience));
}

TEST_F(ListenerTest, AFailedWriteBackDoesNotEndTheListener) {
  start_listener();
  // The object goes away before the listener can write the trigger back to 0.
  client_->append({"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                       "Settings A", false, 3, std::uint8_t{7}})});
  client_->append(
      {"REMOVE_INDEX", odstore::encode_to_string(odstore::ObjectKeyRequest{"Settings A"})});
  ASSERT_EQ(odtest::hex_of(client_->get_reply()), "00");
  ASSERT_EQ(odtest::hex_of(client_->get_reply()), "00");
  // The listener goes on: the switch of another object still works.
  set("Settings B", 1, true);
  ASSERT_TRUE(wait_until([&] { return worker_b_->is_running(); }, kPatience));
  EXPECT_FALSE(listener_done_);
}

TEST_F(ListenerTest, AfterTheServerRestartsTheSwitchesAreFollowedAgain) {
  start_listener();
  set("Settings A", 1, true);
  ASSERT_TRUE(wait_until([&] { return worker_a_->starts() == 1; }, kPatience));
  // The shutdown of the first restart writes every object to the append-only file; the writes
  // before the kill are there once the server has answered them.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "kill -9" : "shutdown");
    if (killed) {
      server_->kill(SIGKILL);
      server_->start();
    } else {
      server_->restart();
    }
    client_->reconnect();
    ASSERT_TRUE(followed_again());
    const bool was_on = worker_a_->is_running();
    const int stops = worker_a_->stops(), starts = worker_a_->starts();
    set("Settings A", 1, !was_on);
    EXPECT_TRUE(wait_until(
        [&] { return was_on ? worker_a_->stops() > stops : worker_a_->starts() > starts; },
        kPatience))
        << "the switch was not followed after the restart";
    EXPECT_FALSE(listener_done_);
  }
}

TEST_F(ListenerTest, WhatChangedWhileNobodyListenedIsCaughtUpAndTriggersAreNotReplayed) {
  start_listener();
  set("Settings A", 1, true);
  ASSERT_TRUE(wait_until([&] { return worker_a_->starts() == 1; }, kPatience));
  // The server comes back (its shutdown wrote the objects to the append-only file) without the
  // notification module: the listener waits for it.
  const auto load_changecast = server_->leave_out_module("libchangecast");
  ASSERT_TRUE(load_changecast);
  server_->restart();
  client_->reconnect();
  set("Settings A", 1, false);
  set("Settings B", 1, true);
  set("Settings A", 3, std::uint8_t{7});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(worker_a_->stops(), 0);

  ASSERT_TRUE(client_->command(*load_changecast).is_status());
  EXPECT_TRUE(wait_until([&] { return worker_a_->stops() == 1; }, kPatience));
  EXPECT_TRUE(wait_until([&] { return worker_b_->starts() == 1; }, kPatience));
  // The trigger left at 7 is set back to 0 without waking the worker.
  EXPECT_TRUE(wait_until([&] { return get("Settings A", 3) == SubindexValue(std::uint8_t{0}); },
                         kPatience));
  // And the stream is followed again.
  ASSERT_TRUE(followed_again());
  EXPECT_FALSE(receiver_->try_receive()) << "a trigger written while nobody listened fired";
  set("Settings A", 1, true);
  EXPECT_TRUE(wait_until([&] { return worker_a_->starts() == 2; }, kPatience));
}

TEST_F(ListenerTest, AServerOfAnotherUserIsRefused) {
  // A foreign process, running as nobody, listening on a socket path of its own.
  const std::string path = "/tmp/foreign.sock";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "socat",
           ("UNIX-LISTEN:" + path + ",fork,mode=777").c_str(), "EXEC:cat", nullptr);
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return access(path.c_str(), F_OK) == 0; }, kPatience));
  EnableMap enables{{{"Settings A", 1}, worker_a_}};
  auto result = run(run_notification_listener(
      {}, std::make_shared<const EnableMap>(std::move(enables)), redis_, path));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(result);
  EXPECT_NE(
      result.error().message.find("Refusing the change notification socket /tmp/foreign.sock"),
      std::string::npos)
      << result.error().message;
}

TEST_F(ListenerTest, WithoutTheServerTheListenerFailsToConnect) {
  auto result = run(run_notification_listener({}, std::make_shared<const EnableMap>(), redis_,
                                              "/tmp/nothing-here.sock"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cannot connect to /tmp/nothing-here.sock");
}

// --- the status writer -----------------------------------------------------------------------

TEST_F(ListenerTest, TheWriterSendsAtMostOneBatchASecondAndNothingWhileIdle) {
  RedisClient monitor = server_->client();
  ASSERT_TRUE(monitor.command({"MONITOR"}).is_status());
  auto enables = std::make_shared<const EnableMap>(
      EnableMap{{{"Settings A", 1}, worker_a_}, {{"Settings B", 1}, worker_b_}});
  WriterTask writer(pool_, enables, redis_);

  // Two workers' changes within one second go out in one command, in worker order; then nothing
  // for two more cycles of a second.
  worker_b_->report({"Status A", {{2, std::uint32_t{2}}}});
  worker_a_->report({"Status A", {{1, std::uint32_t{1}}}});
  std::vector<std::string> batches;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A read that times out loses the connection, and a batch could pass while the monitor is
  // taken up again: each read waits until the deadline.
  for (auto left = kPatience; left > 0ms;) {
    monitor.set_command_timeout(left);
    const auto line = monitor.get_reply();
    if (line.is_status() && line.str.find("SET_SUBINDICES_BATCH") != std::string::npos) {
      if (batches.empty()) deadline = std::chrono::steady_clock::now() + 2500ms;
      batches.push_back(line.str);
    }
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
    if (!monitor.connected() && left > 0ms) {
      monitor = server_->client();
      ASSERT_TRUE(monitor.command({"MONITOR"}).is_status());
    }
  }
  EXPECT_EQ(batches.size(), 1u) << ::testing::PrintToString(batches);
  EXPECT_EQ(get("Status A", 1), SubindexValue(std::uint32_t{1}));
  EXPECT_EQ(get("Status A", 2), SubindexValue(std::uint32_t{2}));
}

TEST_F(ListenerTest, TheChangesOfBatchesThatFailedGoOutOnceTheServerIsBackTheNewestWinning) {
  auto enables = std::make_shared<const EnableMap>(EnableMap{{{"Settings A", 1}, worker_a_}});
  WriterTask writer(pool_, enables, redis_);
  worker_a_->report({"Status A", {{1, std::uint32_t{7}}}});
  ASSERT_TRUE(
      wait_until([&] { return get("Status A", 1) == SubindexValue(std::uint32_t{7}); }, kPatience));

  // Two cycles take changes while the server is down, the later one a newer value of a field of
  // the earlier one. Cycles follow each other: the second change is taken after the first
  // cycle's write has failed.
  server_->stop();
  worker_a_->report({"Status A", {{1, std::uint32_t{8}}, {2, std::uint32_t{5}}}});
  ASSERT_TRUE(wait_until([&] { return worker_a_->reported_all(); }, kPatience));
  worker_a_->report({"Status A", {{1, std::uint32_t{9}}}});
  ASSERT_TRUE(wait_until([&] { return worker_a_->reported_all(); }, kPatience));
  server_->start();
  *client_ = server_->client();
  // Without another change, both fields reach the dictionary, each with its newest value.
  EXPECT_TRUE(wait_until(
      [&] {
        return get("Status A", 1) == SubindexValue(std::uint32_t{9}) &&
               get("Status A", 2) == SubindexValue(std::uint32_t{5});
      },
      kPatience))
      << "Status A holds " << ::testing::PrintToString(get("Status A", 1)) << " and "
      << ::testing::PrintToString(get("Status A", 2));
  // A later cycle still writes.
  worker_a_->report({"Status A", {{2, std::uint32_t{6}}}});
  EXPECT_TRUE(
      wait_until([&] { return get("Status A", 2) == SubindexValue(std::uint32_t{6}); }, kPatience));
  EXPECT_EQ(get("Status A", 1), SubindexValue(std::uint32_t{9}));
}

}  // namespace
