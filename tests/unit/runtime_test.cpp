// The daemons' runtime: its threads run tasks side by side, each on a loop of its own, placed on
// the least loaded thread; a handler that throws is logged on the runtime's target and the loop
// goes on, idle threads sleep, and every thread carries a name.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "captured_log.hpp"
#include "common/asio/runtime.hpp"
#include "common/thread_name.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<common::Runtime> start(std::size_t threads,
                                       std::string log_target = "common::runtime_test") {
  auto created =
      common::Runtime::create({.threads = threads, .log_target = std::move(log_target)});
  if (!created) throw std::runtime_error(created.error());
  return std::move(created).value();
}

// Handlers that each hold their thread until `expected` of them run at the same time (or a
// while has passed).
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  // True when all met.
  bool arrive() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) met_.notify_all();
    return met_.wait_for(lock, 5s, [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  const int expected_;
};

TEST(Runtime, EveryThreadRunsTasks) {
  const auto runtime = start(3, "rt_test");
  EXPECT_EQ(runtime->threads(), 3u);
  ASSERT_EQ(runtime->places()->size(), 3u);
  Rendezvous rendezvous(3);
  std::vector<std::future<std::string>> met;
  std::vector<common::Places::Place> places;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<std::string>>();
    met.push_back(promise->get_future());
    places.push_back(runtime->places()->take());
    boost::asio::post(places.back().executor(), [&rendezvous, promise] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      promise->set_value(rendezvous.arrive() ? name : "");
    });
  }
  // Each thread met the others, and carries its runtime's name and its index.
  std::vector<std::string> names;
  for (auto& m : met) names.push_back(m.get());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rt_test-0", "rt_test-1", "rt_test-2"}));
}

TEST(Runtime, ThreadNamesKeepTheirIndexWithinTheKernelsLimit) {
  EXPECT_EQ(common::indexed_thread_name("regrelay", 3), "regrelay-3");
  EXPECT_EQ(common::indexed_thread_name("nodeherald_broker_bench", 12), "nodeherald_b-12");
}

TEST(Runtime, TasksGoToTheThreadThatHoldsTheFewestAndGiveTheirPlaceBack) {
  const auto runtime = start(3);
  const auto& places = *runtime->places();
  const auto held = [&] {
    return std::vector<std::size_t>{places.held(0), places.held(1), places.held(2)};
  };
  // Which thread runs a place's tasks.
  const auto thread_of = [](const common::Places::Place& place) {
    std::promise<std::thread::id> id;
    boost::asio::post(place.executor(), [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };

  std::vector<common::Places::Place> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(runtime->places()->take());
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(thread_of(taken[0]), thread_of(taken[3]));  // the first thread, twice
  EXPECT_NE(thread_of(taken[0]), thread_of(taken[1]));
  EXPECT_NE(thread_of(taken[1]), thread_of(taken[2]));

  // A dropped place counts no more; a moved one counts once.
  taken.erase(taken.begin() + 1);
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 0, 1}));
  common::Places::Place moved = std::move(taken[1]);  // the third thread's
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 0, 1}));
  common::Places::Place next = runtime->places()->take();
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 1, 1}));
  moved = std::move(next);  // gives the place it held back
  EXPECT_EQ(held(), (std::vector<std::size_t>{2, 1, 0}));
  taken.clear();
  moved = {};
  EXPECT_EQ(held(), (std::vector<std::size_t>{0, 0, 0}));
}

TEST(Runtime, WithoutAThreadCountItRunsOneThreadPerCoreItMayUse) {
  const auto runtime = start(0);
  EXPECT_EQ(runtime->threads(), common::processor_cores());
  EXPECT_EQ(runtime->places()->size(), common::processor_cores());
}

TEST(Runtime, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  unit::CapturedLog log("common::runtime_test=error");
  {
    const auto runtime = start(1);
    std::promise<void> after;
    boost::asio::post(runtime->executor(), [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(runtime->executor(), [&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(log.lines_of("common::runtime_test"),
            (std::vector<std::string>{"ERROR common::runtime_test: handler failed"}));
}

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(Runtime, IdleThreadsSleep) {
  const auto runtime = start(2);
  // Let both threads get into the loop and finish some work first.
  for (int i = 0; i < 2; ++i) {
    std::promise<void> ran;
    boost::asio::post(runtime->executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  std::this_thread::sleep_for(20ms);

  const auto cpu_before = process_cpu_time();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  const auto cpu = process_cpu_time() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  // One polling thread alone would take about the whole wall time.
  EXPECT_LT(cpu, wall / 10) << "cpu " << cpu.count() << " ns over " << wall.count() << " ns";
}

}  // namespace
