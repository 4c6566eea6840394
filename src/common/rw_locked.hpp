// A value behind a read-write lock that is only ever held for a few statements, never across an
// await: counter blocks written by one task and read by a status writer, caches read by many
// tasks and changed by few.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace common {

template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Calls f with the value under the read lock and returns what f returns.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  // Calls f with the value under the write lock and returns what f returns.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T snapshot() const {
    return read([](const T& value) { return value; });
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace common
