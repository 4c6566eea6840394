/*
 * Grants the lock under mutex_ at once when nothing is queued, and otherwise queues the caller as
 * an AsyncWaiter. release() hands the lock to queued waiters itself, setting readers_ or writer_
 * for them before waking them, so a woken coroutine already holds it.
 */
#include "common/asio/async_rw_lock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

bool AsyncRwLock::try_acquire_locked(bool exclusive) noexcept {
  // Queued waiters go first, whatever they wait for.
  if (writer_ || !waiters_.empty()) return false;
  if (exclusive) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<void> AsyncRwLock::acquire(bool exclusive) {
  {
    std::lock_guard lock(mutex_);
    if (try_acquire_locked(exclusive)) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, exclusive](auto handler) {
        std::unique_lock lock(mutex_);
        // Checked again because a release between the two locked sections may have freed the lock;
        // the handler is then posted rather than queued.
        if (try_acquire_locked(exclusive)) {
          lock.unlock();
          make_async_waiter(std::move(handler))->resume();
          return;
        }
        waiters_.push_back({exclusive, make_async_waiter(std::move(handler))});
      },
      asio::use_awaitable);
  // release() granted the lock before waking us.
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

void AsyncRwLock::release(bool exclusive) noexcept {
  std::vector<std::unique_ptr<AsyncWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Grant from the front of the queue: one writer, or every reader up to the next writer.
    while (!waiters_.empty()) {
      Waiter& next = waiters_.front();
      if (next.exclusive) {
        if (writer_ || readers_ != 0) break;
        writer_ = true;
        woken.push_back(std::move(next.waiter));
        waiters_.pop_front();
        break;
      }
      if (writer_) break;
      ++readers_;
      woken.push_back(std::move(next.waiter));
      waiters_.pop_front();
    }
  }
  // Resumed only after mutex_ is released.
  for (auto& waiter : woken) waiter->resume();
}

}  // namespace common
