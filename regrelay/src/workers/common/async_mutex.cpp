#include "workers/common/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace regrelay {

namespace asio = boost::asio;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() noexcept {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        // Released between try_lock and here, with nobody queued: ours now.
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          common::make_async_waiter(std::move(handler))->resume();
          return;
        }
        waiters_.push_back(common::make_async_waiter(std::move(handler)));
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock() (or taken above): locked_ is already true.
  co_return Guard(this);
}

void AsyncMutex::unlock() noexcept {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the longest waiter, so nobody can overtake it.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next->resume();
}

}  // namespace regrelay
