// The worker frame of regrelay and the services its workers share: the asynchronous mutex, the
// worker object's start/stop/status rules, the poll timer, the name maps, the request and trigger
// slots, and the Modbus client model. Everything runs on a pool of threads, as in the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "captured_log.hpp"
#include "common/log/log.hpp"
#include "workers/common/async_mutex.hpp"
#include "workers/common/client_map.hpp"
#include "workers/common/poll_timer.hpp"
#include "workers/common/request_slot.hpp"
#include "workers/common/serial_port_map.hpp"
#include "workers/common/trigger_slot.hpp"
#include "workers/common/worker.hpp"
#include "workers/models/modbus_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using logging::Level;
using modbus::CodecError;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using regrelay::ClientError;

// ---- harness ------------------------------------------------------------------------------

// A multi-threaded runtime for the duration of a test. Declared before the objects under test,
// so it outlives them.
class Runtime {
 public:
  asio::any_io_executor executor() { return pool_.get_executor(); }

  template <class T>
  std::future<T> spawn(awaitable<T> task) {
    return spawn(std::move(task), pool_.get_executor());
  }
  // The same on `executor` (a strand of the pool, for instance).
  template <class T>
  std::future<T> spawn(awaitable<T> task, const asio::any_io_executor& executor) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    asio::co_spawn(executor, fulfil(std::move(task), std::move(promise)), asio::detached);
    return result;
  }
  // Runs `task` to its end; a task that hangs fails the test instead of the whole run.
  template <class T>
  T run(awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    auto done = spawn(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task hangs");
    return done.get();
  }

 private:
  // Rather than co_spawn's use_future, which needs default-constructible results.
  template <class T>
  static awaitable<void> fulfil(awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::thread_pool pool_{4};
};

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
bool still_waiting(std::future<T>& f, std::chrono::milliseconds grace = 50ms) {
  return f.wait_for(grace) == std::future_status::timeout;
}

// Whether `predicate` holds within a deadline that only a broken worker or timer reaches.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- asynchronous locks -------------------------------------------------------------------

// A read-modify-write with a suspension in the middle: it loses updates without exclusion.
awaitable<void> increment(regrelay::AsyncMutex& mutex, long& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto lock = co_await mutex.lock();
    const long seen = counter;
    co_await asio::post(asio::use_awaitable);
    counter = seen + 1;
  }
}

awaitable<void> take_turn(regrelay::AsyncMutex& mutex,
                          regrelay::AsyncLocked<std::vector<int>>& order, int turn) {
  auto lock = co_await mutex.lock();
  auto turns = co_await order.lock();
  turns->push_back(turn);
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndServesWaitersInArrivalOrder) {
  Runtime rt;
  regrelay::AsyncMutex mutex;

  long counter = 0;
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w) workers.push_back(rt.spawn(increment(mutex, counter, 300)));
  for (auto& w : workers) w.get();
  EXPECT_EQ(counter, 8 * 300);

  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  regrelay::AsyncLocked<std::vector<int>> order;
  std::vector<std::future<void>> waiters;
  // On one strand each waiter runs until it waits for the lock before the next one starts: they
  // arrive in turn order, however late the threads run.
  const asio::any_io_executor strand = asio::make_strand(rt.executor());
  for (int turn = 1; turn <= 5; ++turn) {
    waiters.push_back(rt.spawn(take_turn(mutex, order, turn), strand));
    EXPECT_TRUE(still_waiting(waiters.back(), 20ms));
  }
  held->unlock();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(*rt.run(order.lock()), (std::vector<int>{1, 2, 3, 4, 5}));
}

// ---- worker frame -------------------------------------------------------------------------

constexpr logging::Target kTestWorkerLog{"regrelay::workers::test_worker"};

// A worker kind whose body does what the test asks and records what it did.
struct TestContext : regrelay::WorkerFrame {
  enum class Ending { Normal, Error, Throw };

  // Read by a body when it ends.
  std::atomic<Ending> ending{Ending::Normal};
  // The body returns before it gets its resources up (disabled, missing port), with a state code.
  bool ends_at_once = false;
  std::chrono::milliseconds wind_down{0};
  // When set, the body waits for this latch before it enters its loop (reading its settings).
  std::optional<common::CancellationToken> settings_read;

  std::atomic<int> bodies{0};
  std::atomic<int> winding_down{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  std::mutex mutex;
  std::vector<std::string> events;

  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct TestKind {
  using Context = TestContext;

  static const logging::Target& log_target() { return kTestWorkerLog; }

  static awaitable<common::Result<void, regrelay::Error>> run(std::shared_ptr<TestContext> ctx,
                                                              common::CancellationToken token) {
    const int n = ++ctx->bodies;
    const int active = ++ctx->active;
    ctx->most_active.store(std::max(ctx->most_active.load(), active));
    ctx->record(fmt::format("start {}", n));
    if (ctx->settings_read) co_await ctx->settings_read->cancelled();

    if (!ctx->ends_at_once) {
      ctx->running = true;
      ctx->status_changed = true;
      kTestWorkerLog.info(fmt::format("body {} running", n));
      co_await token.cancelled();
      ++ctx->winding_down;
      co_await sleep_for(ctx->wind_down);
      ctx->running = false;
    }
    ctx->status_changed = true;
    ctx->record(fmt::format("end {}", n));
    --ctx->active;

    switch (ctx->ending.load()) {
      case TestContext::Ending::Normal:
        co_return common::Result<void, regrelay::Error>{};
      case TestContext::Ending::Error:
        co_return common::fail(regrelay::Error("[port][Client] Serial Port does not exist"));
      case TestContext::Ending::Throw:
        throw std::runtime_error("kaput");
    }
    co_return common::Result<void, regrelay::Error>{};
  }

  static awaitable<std::vector<regrelay::StatusUpdate>> take_status_updates(TestContext&) {
    co_return std::vector<regrelay::StatusUpdate>{{"Test/port/Status", {}}};
  }
};

static_assert(regrelay::WorkerKind<TestKind>);

struct WorkerFixture {
  Runtime rt;
  std::shared_ptr<TestContext> context = std::make_shared<TestContext>();
  std::shared_ptr<regrelay::Worker<TestKind>> worker =
      regrelay::make_worker<TestKind>(rt.executor(), context);

  bool running_soon() {
    return eventually([&] { return worker->is_running(); });
  }
};

TEST(WorkerFrame, StopOnAnIdleWorkerReturnsAtOnce) {
  WorkerFixture f;
  // A stop that waited for a body's wind-down would take an hour, far past the run's bound.
  f.context->wind_down = 1h;
  f.rt.run(f.worker->stop());
  EXPECT_FALSE(f.worker->is_running());
  EXPECT_EQ(f.context->bodies, 0);
}

TEST(WorkerFrame, StartOnARunningWorkerEndsTheOldBodyFirst) {
  WorkerFixture f;
  f.context->wind_down = 50ms;  // a slow wind-down must still come before the next body
  f.rt.run(f.worker->start());
  ASSERT_TRUE(f.running_soon());

  f.rt.run(f.worker->start());
  EXPECT_EQ(f.context->recorded(), (std::vector<std::string>{"start 1", "end 1", "start 2"}));
  ASSERT_TRUE(f.running_soon());

  f.rt.run(f.worker->stop());
  EXPECT_FALSE(f.worker->is_running());
  EXPECT_EQ(f.context->recorded().back(), "end 2");
}

TEST(WorkerFrame, StopDuringTheBodysStartUpStillEndsIt) {
  WorkerFixture f;
  f.context->settings_read.emplace();
  f.rt.run(f.worker->start());

  // The body has its token but has not reached its loop yet.
  auto stopped = f.rt.spawn(f.worker->stop());
  EXPECT_TRUE(still_waiting(stopped));
  f.context->settings_read->cancel();

  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.worker->is_running());
  EXPECT_EQ(f.context->recorded(), (std::vector<std::string>{"start 1", "end 1"}));
}

TEST(WorkerFrame, AStopQueuedBehindARestartEndsTheNewBody) {
  WorkerFixture f;
  f.context->wind_down = 300ms;
  f.rt.run(f.worker->start());
  ASSERT_TRUE(f.running_soon());

  // The restart holds the task while body 1 winds down; the stop comes meanwhile, so the token
  // it cancels first is body 1's, and the body it then waits for is body 2. On one strand the
  // restart runs until it waits for body 1's end, with the task held, before the stop starts.
  const asio::any_io_executor strand = asio::make_strand(f.rt.executor());
  auto restarted = f.rt.spawn(f.worker->start(), strand);
  auto stopped = f.rt.spawn(f.worker->stop(), strand);
  ASSERT_TRUE(eventually([&] { return f.context->winding_down == 1; }));
  ASSERT_TRUE(still_waiting(restarted, 0ms));

  ASSERT_EQ(restarted.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.worker->is_running());
  EXPECT_EQ(f.context->recorded(),
            (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
}

TEST(WorkerFrame, LogsHowTheBodyEnded) {
  const std::string target(kTestWorkerLog.name());
  const struct {
    TestContext::Ending ending;
    std::vector<std::string> lines;
  } cases[] = {
      {TestContext::Ending::Normal, {}},
      // A returned error is logged by the task itself; stop finds a task that ended normally.
      {TestContext::Ending::Error,
       {"ERROR " + target + ": Worker Panicked: [port][Client] Serial Port does not exist"}},
      // A throw is the join error that stop finds.
      {TestContext::Ending::Throw, {"ERROR " + target + ": Worker Panicked: task panicked: kaput"}},
  };
  for (const auto& c : cases) {
    WorkerFixture f;
    f.context->ends_at_once = true;
    f.context->ending = c.ending;
    unit::CapturedLog log;
    f.rt.run(f.worker->start());
    f.rt.run(f.worker->stop());
    f.rt.run(f.worker->stop());  // nothing left to log
    EXPECT_EQ(log.lines_of(target), c.lines) << static_cast<int>(c.ending);
  }
}

TEST(WorkerFrame, AnOldBodysPanicIsLoggedBeforeTheNewBodyRuns) {
  WorkerFixture f;
  f.context->ending = TestContext::Ending::Throw;  // read by body 1 once it is cancelled
  unit::CapturedLog log;
  f.rt.run(f.worker->start());
  ASSERT_TRUE(f.running_soon());
  f.rt.run(f.worker->start());
  ASSERT_TRUE(eventually([&] { return f.context->bodies == 2 && f.worker->is_running(); }));
  f.context->ending = TestContext::Ending::Normal;
  f.rt.run(f.worker->stop());

  const std::string target(kTestWorkerLog.name());
  EXPECT_EQ(log.lines_of(target), (std::vector<std::string>{
                                      "INFO " + target + ": body 1 running",
                                      "ERROR " + target + ": Worker Panicked: task panicked: kaput",
                                      "INFO " + target + ": body 2 running",
                                  }));
}

TEST(WorkerFrame, StatusUpdatesStopExactlyOnceAfterTheWorkerStops) {
  WorkerFixture f;
  auto take = [&] { return f.rt.run(f.worker->take_status_updates()); };
  const std::vector<regrelay::StatusUpdate> one_record{{"Test/port/Status", {}}};

  EXPECT_EQ(take(), std::nullopt);  // never ran, never changed a state

  f.rt.run(f.worker->start());
  ASSERT_TRUE(f.running_soon());
  EXPECT_EQ(take(), one_record);  // while running: every call, changed or not
  EXPECT_EQ(take(), one_record);

  f.rt.run(f.worker->stop());
  EXPECT_EQ(take(), one_record);  // the final state codes
  EXPECT_EQ(take(), std::nullopt);

  // A body that ends at once (disabled) after writing its state code reports it once.
  f.context->ends_at_once = true;
  f.rt.run(f.worker->start());
  f.rt.run(f.worker->stop());
  EXPECT_EQ(take(), one_record);
  EXPECT_EQ(take(), std::nullopt);
}

TEST(WorkerFrame, ConcurrentStartsAndStopsNeverOverlapBodies) {
  WorkerFixture f;
  f.context->wind_down = 1ms;
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(f.rt.spawn(i % 3 == 2 ? f.worker->stop() : f.worker->start()));
  }
  for (auto& call : calls) ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  f.rt.run(f.worker->stop());

  EXPECT_FALSE(f.worker->is_running());
  EXPECT_EQ(f.context->most_active, 1);
  EXPECT_EQ(f.context->active, 0);
  const auto events = f.context->recorded();
  const auto ends = std::count_if(events.begin(), events.end(),
                                  [](const std::string& e) { return e.starts_with("end"); });
  EXPECT_EQ(static_cast<std::size_t>(ends) * 2, events.size());
}

// ---- poll timer ---------------------------------------------------------------------------

struct TimerState {
  std::uint32_t elapsed_secs;
  std::uint32_t expirations;
  bool expired;
  bool operator==(const TimerState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TimerState& s) {
  return out << "{elapsed " << s.elapsed_secs << ", expirations " << s.expirations << ", expired "
             << s.expired << "}";
}

awaitable<TimerState> state_of(regrelay::PollTimer& timer) {
  co_return TimerState{co_await timer.elapsed_secs(), co_await timer.expirations(),
                       co_await timer.is_expired()};
}

TEST(PollTimer, NewTimerIsIdle) {
  Runtime rt;
  const auto timer = regrelay::PollTimer::create(std::uint16_t{5});
  EXPECT_EQ(timer->period(), 5s);
  EXPECT_EQ(rt.run(state_of(*timer)), (TimerState{0, 0, false}));
}

// The whole seconds from the start (made between `started` and `start_returned`) to a state read
// between `read` and `read_returned` lie between these two.
std::pair<std::uint32_t, std::uint32_t> seconds_between(
    std::chrono::steady_clock::time_point started,
    std::chrono::steady_clock::time_point start_returned,
    std::chrono::steady_clock::time_point read,
    std::chrono::steady_clock::time_point read_returned) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return {static_cast<std::uint32_t>(duration_cast<seconds>(read - start_returned).count()),
          static_cast<std::uint32_t>(duration_cast<seconds>(read_returned - started).count())};
}

TEST(PollTimer, ExpiresOnceWhenLeftAloneWhileElapsedTimeGrows) {
  using Clock = std::chrono::steady_clock;
  Runtime rt;
  constexpr auto period = 100ms;
  const auto timer = regrelay::PollTimer::create(period);
  const auto started = Clock::now();
  const bool expired_at_once = rt.run([](auto timer) -> awaitable<bool> {
    co_await timer->start();
    co_return co_await timer->is_expired();
  }(timer));
  const auto start_returned = Clock::now();
  // Meaningful only when this thread was not held up past the period.
  if (start_returned - started < period) {
    EXPECT_FALSE(expired_at_once);
  }

  // Several periods: still one expiry.
  ASSERT_TRUE(eventually([&] { return rt.run(timer->is_expired()); }));
  std::this_thread::sleep_for(4 * period);
  auto read = Clock::now();
  auto state = rt.run(state_of(*timer));
  auto [least, most] = seconds_between(started, start_returned, read, Clock::now());
  EXPECT_EQ(state.expirations, 1u);
  EXPECT_TRUE(state.expired);
  EXPECT_GE(state.elapsed_secs, least);
  EXPECT_LE(state.elapsed_secs, most);

  // The elapsed time grows by whole seconds from the start.
  std::this_thread::sleep_until(start_returned + 1100ms);
  read = Clock::now();
  state = rt.run(state_of(*timer));
  std::tie(least, most) = seconds_between(started, start_returned, read, Clock::now());
  EXPECT_EQ(state, (TimerState{state.elapsed_secs, 1, true}));
  EXPECT_GE(state.elapsed_secs, std::max(least, 1u));
  EXPECT_LE(state.elapsed_secs, most);
}

TEST(PollTimer, StartsWithinThePeriodKeepItFromExpiring) {
  Runtime rt;
  constexpr auto period = 300ms;
  const auto timer = regrelay::PollTimer::create(period);

  rt.run(timer->start());
  std::this_thread::sleep_for(period / 2);
  rt.run(timer->start());
  const auto restarted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(period / 2);
  const auto state = rt.run(state_of(*timer));
  // Meaningful only when this thread was not held up past the re-armed period.
  if (std::chrono::steady_clock::now() - restarted < period) {
    EXPECT_EQ(state, (TimerState{0, 0, false}));
  }

  ASSERT_TRUE(eventually([&] { return rt.run(timer->is_expired()); }));
  EXPECT_EQ(rt.run(timer->expirations()), 1u);

  // A start clears `expired`; expirations count every expiry.
  rt.run(timer->start());
  EXPECT_FALSE(rt.run(timer->is_expired()));
  ASSERT_TRUE(eventually([&] { return rt.run(timer->is_expired()); }));
  EXPECT_EQ(rt.run(timer->expirations()), 2u);
}

TEST(PollTimer, ConcurrentStartsArmASingleTimer) {
  Runtime rt;
  // Far longer than the starts take, also on a loaded machine: a start after the expiry would
  // rightly arm the timer again.
  constexpr auto period = 1s;
  const auto timer = regrelay::PollTimer::create(period);
  const auto first = std::chrono::steady_clock::now();
  std::vector<std::future<void>> starts;
  for (int i = 0; i < 16; ++i) starts.push_back(rt.spawn(timer->start()));
  for (auto& s : starts) s.get();
  const auto spread = std::chrono::steady_clock::now() - first;
  ASSERT_LT(spread, period) << "the starts took longer than the period";

  // Timers armed by the other starts would run out within the spread of the starts.
  ASSERT_TRUE(eventually([&] { return rt.run(timer->is_expired()); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rt.run(timer->expirations()), 1u);
}

// ---- name maps ----------------------------------------------------------------------------

TEST(ClientMap, ALaterClientOfTheSameNameReplacesTheEarlierWithAWarning) {
  regrelay::ClientMap map;
  const auto first = std::make_shared<regrelay::RequestSlot>();
  const auto second = std::make_shared<regrelay::RequestSlot>();
  const auto tcp = std::make_shared<regrelay::RequestSlot>();

  unit::CapturedLog log;
  map.insert_rtu("ttyS1", first);
  map.insert_tcp("ttyS1", tcp);  // the tables are separate: no collision
  map.insert_rtu("ttyS1", second);
  map.insert_tcp("ttyS1", tcp);

  EXPECT_EQ(map.find_rtu("ttyS1"), second);
  EXPECT_EQ(map.find_tcp("ttyS1"), tcp);
  EXPECT_EQ(map.find_rtu("ttyS2"), nullptr);
  EXPECT_EQ(map.find_tcp("eth0"), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN regrelay::workers::common::client_map: Collision detected for RTU Client "
                "called 'ttyS1'. The previous value is discarded.",
                "WARN regrelay::workers::common::client_map: Collision detected for TCP Client "
                "called 'ttyS1'. The previous value is discarded.",
            }));
}

TEST(SerialPortMap, ALaterPortOfTheSameNameReplacesTheEarlierWithAWarning) {
  regrelay::SerialPortMap map;
  unit::CapturedLog log;
  map.insert("ttyS1", "/dev/ttyS1");
  map.find("ttyS1")->try_take_permit();
  map.insert("ttyS1", "/dev/ttyUSB0");

  regrelay::SerialPortEntry* port = map.find("ttyS1");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->path(), "/dev/ttyUSB0");
  EXPECT_EQ(map.find("ttyS2"), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN regrelay::workers::common::serial_port_map: Collision detected "
                             "for Serial Port called 'ttyS1'. The previous value is discarded.",
                         }));

  // The new entry comes with its own permit, and there is exactly one of it.
  EXPECT_TRUE(port->try_take_permit());
  EXPECT_FALSE(port->try_take_permit());
  port->release_permit();
  EXPECT_TRUE(port->try_take_permit());
}

// ---- trigger and request slots ------------------------------------------------------------

TEST(TriggerSlot, EventsAreDroppedWhileNoWorkerReceives) {
  Runtime rt;
  regrelay::TriggerSlot slot;
  EXPECT_FALSE(rt.run(slot.send()));  // as created: no receiver

  {
    auto receiver = rt.run(slot.renew(rt.executor()));
    EXPECT_TRUE(rt.run(slot.send()));
    EXPECT_TRUE(receiver.try_receive().has_value());
  }
  EXPECT_FALSE(rt.run(slot.send()));  // the body that received is gone
}

TEST(TriggerSlot, SendWaitsWhileFullAndAReplacementWaitsForTheSend) {
  Runtime rt;
  regrelay::TriggerSlot slot;
  auto old_receiver = rt.run(slot.renew(rt.executor()));
  for (std::size_t i = 0; i < regrelay::kTriggerQueueCapacity; ++i) {
    ASSERT_TRUE(rt.run(slot.send()));
  }

  // On one strand the send runs until it waits for room, holding the slot, before the
  // replacement starts.
  const asio::any_io_executor strand = asio::make_strand(rt.executor());
  auto blocked_send = rt.spawn(slot.send(), strand);
  EXPECT_TRUE(still_waiting(blocked_send));
  auto [sender, new_receiver] =
      common::make_channel<regrelay::TriggerEvent>(rt.executor(), regrelay::kTriggerQueueCapacity);
  auto replaced = rt.spawn(slot.replace(std::move(sender)), strand);
  EXPECT_TRUE(still_waiting(replaced));

  ASSERT_TRUE(old_receiver.try_receive().has_value());  // room for the waiting event
  EXPECT_TRUE(blocked_send.get());
  replaced.get();

  // The waiting event went to the old channel; the new one starts empty and takes what follows.
  std::size_t queued = 0;
  while (old_receiver.try_receive()) ++queued;
  EXPECT_EQ(queued, regrelay::kTriggerQueueCapacity);
  EXPECT_FALSE(new_receiver.try_receive().has_value());
  EXPECT_TRUE(rt.run(slot.send()));
  EXPECT_TRUE(rt.run(new_receiver.receive()).has_value());
}

TEST(TriggerSlot, ASendWaitingForRoomFailsWhenTheReceiverCloses) {
  Runtime rt;
  regrelay::TriggerSlot slot;
  auto receiver = rt.run(slot.renew(rt.executor()));
  for (std::size_t i = 0; i < regrelay::kTriggerQueueCapacity; ++i) {
    ASSERT_TRUE(rt.run(slot.send()));
  }
  auto blocked_send = rt.spawn(slot.send());
  EXPECT_TRUE(still_waiting(blocked_send));
  receiver.close();
  ASSERT_EQ(blocked_send.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked_send.get());
}

regrelay::ClientMessage read_coils(regrelay::OneshotSender<regrelay::ClientResult> reply) {
  return {std::nullopt, 1, ModbusRequest::ReadCoils{0, 8}, std::move(reply)};
}

TEST(RequestSlot, ARequestBeforeTheFirstStartFailsAndClosesItsReply) {
  Runtime rt;
  regrelay::RequestSlot slot;
  auto [reply, answer] = regrelay::make_oneshot<regrelay::ClientResult>(rt.executor());
  EXPECT_FALSE(rt.run(slot.accepts_requests()));
  EXPECT_FALSE(rt.run(slot.send(read_coils(std::move(reply)))));
  EXPECT_FALSE(rt.run(answer.receive()).has_value());
}

TEST(RequestSlot, TheWorkerAnswersThroughTheReplyAndQueuedRequestsAreDroppedAtWindDown) {
  Runtime rt;
  regrelay::RequestSlot slot;
  auto queue = rt.run(slot.renew(rt.executor()));
  EXPECT_TRUE(rt.run(slot.accepts_requests()));

  auto [reply, answer] = regrelay::make_oneshot<regrelay::ClientResult>(rt.executor());
  ASSERT_TRUE(rt.run(slot.send(read_coils(std::move(reply)))));
  auto job = rt.run(queue.receive());
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->request, ModbusRequest(ModbusRequest::ReadCoils{0, 8}));
  EXPECT_TRUE(job->reply.send(ModbusResponse(ModbusResponse::ReadCoils{{0x05}})));
  const auto result = rt.run(answer.receive());
  ASSERT_TRUE(result.has_value() && result->ok());
  EXPECT_EQ(result->value(), ModbusResponse(ModbusResponse::ReadCoils{{0x05}}));

  // Two requests still queued when the worker winds down: both requesters see their reply close.
  std::vector<regrelay::OneshotReceiver<regrelay::ClientResult>> waiting;
  for (int i = 0; i < 2; ++i) {
    auto [pending_reply, pending_answer] =
        regrelay::make_oneshot<regrelay::ClientResult>(rt.executor());
    ASSERT_TRUE(rt.run(slot.send(read_coils(std::move(pending_reply)))));
    waiting.push_back(std::move(pending_answer));
  }
  queue.close();
  for (auto& pending : waiting) EXPECT_FALSE(rt.run(pending.receive()).has_value());
  EXPECT_FALSE(rt.run(slot.accepts_requests()));
  auto [late_reply, late_answer] = regrelay::make_oneshot<regrelay::ClientResult>(rt.executor());
  EXPECT_FALSE(rt.run(slot.send(read_coils(std::move(late_reply)))));
}

// ---- Modbus client model ------------------------------------------------------------------

using ReceiveResult = common::Result<modbus::UnitResponse, CodecError>;

// A transport that answers from a script and remembers what it was asked.
class ScriptedTransport : public modbus::ClientTransport {
 public:
  ScriptedTransport(modbus::TransportResult send_result, ReceiveResult receive_result)
      : send_result_(std::move(send_result)), receive_result_(std::move(receive_result)) {}

  awaitable<modbus::TransportResult> clear() override { co_return modbus::TransportResult{}; }
  awaitable<modbus::TransportResult> send(std::uint8_t unit, const ModbusRequest&) override {
    sent_to.push_back(unit);
    co_return send_result_;
  }
  awaitable<ReceiveResult> receive() override {
    ++receives;
    co_return receive_result_;
  }

  std::vector<std::uint8_t> sent_to;
  int receives = 0;

 private:
  modbus::TransportResult send_result_;
  ReceiveResult receive_result_;
};

CodecError io_error(std::errc code) {
  return CodecError::IOError{std::make_error_code(code), {}};
}

TEST(ModbusClient, OutcomesOfOneExchange) {
  const std::string target = "regrelay::workers::models::modbus_client";
  const auto debug = [&](std::string message) { return "DEBUG " + target + ": " + message; };
  const auto error = [&](std::string message) { return "ERROR " + target + ": " + message; };
  const ModbusResponse registers = ModbusResponse::ReadHoldingRegisters{{0x00, 0x2A}};
  const ModbusResponse exception =
      ModbusResponse::Exception{3, modbus::ExceptionCode::IllegalDataAddress};
  const ClientError invalid = ClientError::InvalidResponse{};
  const std::string request_line = "[rtu0][TX][REQ][1]: ReadHoldingRegisters(0, 1)";

  const struct Case {
    const char* what;
    std::uint8_t unit;
    modbus::TransportResult sent;
    ReceiveResult received;
    std::variant<ModbusResponse, ClientError> result;
    regrelay::ClientCounterValues counters;  // responses, sent, CRC, invalid, timeouts
    std::vector<std::string> lines;
  } cases[] = {
      {"response from the unit asked",
       1,
       {},
       modbus::UnitResponse{1, registers},
       registers,
       {1, 1, 0, 0, 0},
       {debug(request_line), debug("[rtu0][RX][RESP][1]: ReadHoldingRegisters([00, 2A])")}},
      {"exception response from the unit asked",
       1,
       {},
       modbus::UnitResponse{1, exception},
       exception,
       {1, 1, 0, 0, 0},
       {debug(request_line),
        debug("[rtu0][RX][RESP][1]: Exception(ModbusException { function_code: 3, "
              "exception_code: IllegalDataAddress })")}},
      {"response from another unit",
       1,
       {},
       modbus::UnitResponse{2, registers},
       invalid,
       {0, 1, 0, 1, 0},
       {debug(request_line),
        debug("[rtu0][RX][RESP]: Unexpected Address (2) - ReadHoldingRegisters([00, 2A])")}},
      {"timeout",
       1,
       {},
       common::fail(io_error(std::errc::timed_out)),
       ClientError::Timeout{},
       {0, 1, 0, 0, 1},
       {debug(request_line), debug("[rtu0][RX][RESP]: TimedOut")}},
      {"broadcast waits for an answer too",
       0,
       {},
       common::fail(io_error(std::errc::timed_out)),
       ClientError::Timeout{},
       {0, 1, 0, 0, 1},
       {debug("[rtu0][TX][REQ][0]: ReadHoldingRegisters(0, 1)"),
        debug("[rtu0][RX][RESP]: TimedOut")}},
      {"read failure",
       1,
       {},
       common::fail(io_error(std::errc::io_error)),
       ClientError::IOError{std::make_error_code(std::errc::io_error), {}},
       {0, 1, 0, 0, 0},
       {debug(request_line), error("[rtu0][RX][RESP]: IOError - Input/output error")}},
      {"invalid frame",
       1,
       {},
       common::fail(
           CodecError(CodecError::InvalidFrame{1, {3, modbus::ExceptionCode::IllegalDataValue}})),
       invalid,
       {0, 1, 0, 1, 0},
       {debug(request_line),
        debug("[rtu0][RX][RESP][1]: InvalidFrame - ModbusException { function_code: 3, "
              "exception_code: IllegalDataValue }")}},
      {"malformed TCP frame",
       1,
       {},
       common::fail(CodecError(CodecError::Malformed{})),
       invalid,
       {0, 1, 0, 1, 0},
       {debug(request_line), debug("[rtu0][RX][RESP]: InvalidFrameTCP")}},
      {"CRC error",
       1,
       {},
       common::fail(CodecError(CodecError::CRCError{})),
       invalid,
       {0, 1, 1, 0, 0},
       {debug(request_line), debug("[rtu0][RX][RESP]: CRCError")}},
      {"frame for another unit",
       1,
       {},
       common::fail(CodecError(CodecError::WrongAddress{7})),
       invalid,
       {0, 1, 0, 1, 0},
       {debug(request_line), debug("[rtu0][RX][RESP]: Wrong Address (7)")}},
      {"send failure",
       1,
       common::fail(io_error(std::errc::broken_pipe)),
       modbus::UnitResponse{1, registers},
       ClientError::IOError{std::make_error_code(std::errc::broken_pipe), {}},
       {0, 0, 0, 0, 0},
       {debug("[rtu0][TX][REQ]: IOError - Broken pipe")}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt;
    auto owned = std::make_unique<ScriptedTransport>(c.sent, c.received);
    ScriptedTransport& transport = *owned;
    const auto counters = std::make_shared<regrelay::ClientCounters>();
    regrelay::ModbusClient client("rtu0", std::move(owned), counters);

    unit::CapturedLog log;
    const auto result = rt.run(client.request(c.unit, ModbusRequest::ReadHoldingRegisters{0, 1}));
    EXPECT_EQ(log.lines(), c.lines);

    if (const auto* response = std::get_if<ModbusResponse>(&c.result)) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *response);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), std::get<ClientError>(c.result));
    }
    EXPECT_EQ(counters->snapshot(), c.counters);
    EXPECT_EQ(transport.sent_to, std::vector<std::uint8_t>{c.unit});
    EXPECT_EQ(transport.receives, c.sent.ok() ? 1 : 0);
  }
}

TEST(ModbusClient, CountersAreSharedAndWrap) {
  Runtime rt;
  const auto counters = std::make_shared<regrelay::ClientCounters>();
  counters->write([](auto& values) { values[regrelay::kRequestsSent] = 0xFFFFFFFF; });
  regrelay::ModbusClient client(
      "tcp0",
      std::make_unique<ScriptedTransport>(
          modbus::TransportResult{},
          modbus::UnitResponse{5, ModbusResponse::WriteSingleRegister{10, 7}}),
      counters);

  unit::CapturedLog quiet("regrelay=info");  // no debug lines, and nothing formatted for them
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rt.run(client.request(5, ModbusRequest::WriteSingleRegister{10, 7})).ok());
  }
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_EQ(counters->snapshot(), (regrelay::ClientCounterValues{2, 1, 0, 0, 0}));
}

}  // namespace
