// A read-write lock for coroutines, held across awaits where a plain lock could not be: many
// readers or one writer, granted first come, first served (a reader that arrives while a writer
// waits queues behind it). Safe from every thread of a multi-threaded executor; lock waits cannot
// be cancelled.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/asio/async_waiter.hpp"

namespace common {

class AsyncRwLock {
 public:
  template <bool Exclusive>
  class [[nodiscard]] BasicGuard {
   public:
    BasicGuard(BasicGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }

    void unlock() noexcept {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(Exclusive);
    }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
    AsyncRwLock* lock_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> lock_shared();
  boost::asio::awaitable<WriteGuard> lock();

 private:
  struct Waiter {
    bool exclusive;
    std::unique_ptr<AsyncWaiter> waiter;
  };

  boost::asio::awaitable<void> acquire(bool exclusive);
  bool try_acquire_locked(bool exclusive) noexcept;
  void release(bool exclusive) noexcept;

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// A value behind an asynchronous read-write lock.
template <class T>
class AsyncRwLocked {
 public:
  template <class Lock, class Ref>
  class [[nodiscard]] Guard {
   public:
    Ref& operator*() const noexcept { return *value_; }
    Ref* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLocked;
    Guard(Lock lock, Ref* value) : lock_(std::move(lock)), value_(value) {}
    Lock lock_;
    Ref* value_;
  };
  using ReadGuard = Guard<AsyncRwLock::ReadGuard, const T>;
  using WriteGuard = Guard<AsyncRwLock::WriteGuard, T>;

  template <class... Args>
  explicit AsyncRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadGuard> read() {
    auto lock = co_await lock_.lock_shared();
    co_return ReadGuard(std::move(lock), &value_);
  }
  boost::asio::awaitable<WriteGuard> write() {
    auto lock = co_await lock_.lock();
    co_return WriteGuard(std::move(lock), &value_);
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace common
