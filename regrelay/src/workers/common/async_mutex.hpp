// A mutex for coroutines: lock() suspends the caller instead of blocking its thread, and waiters
// get the lock first come, first served. Safe to use from every thread of a multi-threaded
// executor. A lock wait cannot be cancelled; these locks are only held for a few statements.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/asio/async_waiter.hpp"

namespace regrelay {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or unlock() is called).
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock() noexcept {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock() noexcept;

 private:
  void unlock() noexcept;

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<common::AsyncWaiter>> waiters_;
};

// A value that lives in its own asynchronous mutex.
template <class T>
class AsyncLocked {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Guard> lock() {
    auto lock = co_await mutex_.lock();
    co_return Guard(std::move(lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace regrelay
