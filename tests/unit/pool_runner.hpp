// Runs coroutines on a pool of threads for the duration of a test, as the daemons run them, and
// bounds every wait so that a hang fails the test instead of the run.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace unit {

// Declare it before the objects under test, so that it outlives them.
class PoolRunner {
 public:
  explicit PoolRunner(std::size_t threads = 4) : pool_(threads) {}

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    boost::asio::co_spawn(pool_, fulfil(std::move(task), std::move(promise)),
                          boost::asio::detached);
    return result;
  }
  // Runs `task` to its end; a task that hangs throws instead.
  template <class T>
  T run(boost::asio::awaitable<T> task,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto done = spawn(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task hangs");
    return done.get();
  }

 private:
  // Rather than co_spawn's use_future, which needs default-constructible results.
  template <class T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task,
                                             std::shared_ptr<std::promise<T>> promise) {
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

  boost::asio::thread_pool pool_;
};

// `operation`'s result, or nothing when `limit` passes first (the operation is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

template <class T>
bool still_waiting(std::future<T>& f,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(50)) {
  return f.wait_for(grace) == std::future_status::timeout;
}

}  // namespace unit
