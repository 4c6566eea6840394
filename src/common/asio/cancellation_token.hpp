// Asks a task to end. Copies are clones: they share one state, so cancelling any of them cancels
// all. A task watches its clone at its await points (for example raced against its next job with
// the awaitable operators) and winds down when it fires.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace common {

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  // Thread-safe; cancelling twice is harmless.
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled, at once when it already is. The wait itself honours
  // the caller's cancellation (it ends with operation_aborted), so it can lose a race.
  boost::asio::awaitable<void> cancelled() const;
  // The same wait for the side of a race that usually loses: true once the token is cancelled;
  // false, without throwing, when the wait itself is cancelled (the race was lost, or the caller
  // was cancelled). Throwing costs more than the rest of the wait.
  boost::asio::awaitable<bool> fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common
