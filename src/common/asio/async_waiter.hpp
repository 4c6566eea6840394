// A coroutine suspended in one of the asynchronous locks or channels, and how to wake it: on its
// own executor, never inline in the thread that releases the lock or sends.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace common {

class AsyncWaiter {
 public:
  virtual ~AsyncWaiter() = default;
  // Posts the suspended coroutine's continuation to its executor. Called once.
  virtual void resume() = 0;
};

template <class Handler>
class HandlerWaiter final : public AsyncWaiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        // The waiter counts as outstanding work of its executor until it is woken.
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void resume() override {
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, std::move(handler_));
  }

 private:
  using Executor = boost::asio::associated_executor_t<Handler>;
  using WorkExecutor = decltype(boost::asio::prefer(
      std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked));

  Handler handler_;
  WorkExecutor work_;
};

// `handler` completes with no arguments.
template <class Handler>
std::unique_ptr<AsyncWaiter> make_async_waiter(Handler&& handler) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler));
}

}  // namespace common
