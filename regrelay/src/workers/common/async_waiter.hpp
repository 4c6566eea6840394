// A coroutine suspended in one of the asynchronous locks, and how to wake it: on its own
// executor, never inline in the thread that releases the lock.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace regrelay::detail {

class LockWaiter {
 public:
  virtual ~LockWaiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
class HandlerWaiter final : public LockWaiter {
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

template <class Handler>
std::unique_ptr<LockWaiter> make_lock_waiter(Handler&& handler) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler));
}

}  // namespace regrelay::detail
