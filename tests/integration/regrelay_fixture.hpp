// A real redis-server with every module regrelay talks to (libodstore, libchangecast, the JSON
// module and libregplan), a runtime of four threads, and the daemon's shared Redis connection.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/redis/connection.hpp"
#include "odstore_fixture.hpp"

namespace regtest {

using odtest::RedisServer;

// How long a test waits for an effect that a working daemon shows within a second or two: only a
// broken one makes the test wait this long, and a build on every core beside the tests can hold a
// working one up for seconds.
constexpr std::chrono::milliseconds kPatience{30000};

inline RedisServer::Options daemon_server_options(std::string name = "regrelay") {
  auto options = odtest::odstore_server_options(std::move(name));
  options.modules.push_back({CHANGECAST_MODULE_PATH, {}});
  options.modules.push_back({JSONMODULE_PATH, {}});
  options.modules.push_back({ODWEAVE_MODULE_PATH, {}});
  options.modules.push_back({REGPLAN_MODULE_PATH, {}});
  return options;
}

class DaemonTest : public odtest::OdstoreTest {
 protected:
  RedisServer::Options server_options() override { return daemon_server_options(); }

  void SetUp() override {
    OdstoreTest::SetUp();
    redis_ = redis::Connection::create(pool_.get_executor(), server_->socket_path());
  }
  void TearDown() override {
    pool_.stop();
    pool_.join();
    OdstoreTest::TearDown();
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> awaitable) {
    std::optional<T> result;
    auto future = boost::asio::co_spawn(
        pool_,
        [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(awaitable)); },
        boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("a coroutine did not finish");
    future.get();
    return std::move(*result);
  }

  void run(boost::asio::awaitable<void> awaitable) {
    auto future = boost::asio::co_spawn(pool_, std::move(awaitable), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("a coroutine did not finish");
    future.get();
  }

  boost::asio::thread_pool pool_{4};
  redis::ConnectionPtr redis_;
};

}  // namespace regtest
