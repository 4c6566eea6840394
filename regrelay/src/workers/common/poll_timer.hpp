// The watchdog of a server worker: measures the time since a master last polled it. Each start
// re-arms a one-shot timer of `period`; when it runs out before the next start the timer is
// expired (until that start) and the expiry is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "workers/common/async_mutex.hpp"
#include "workers/common/cancellation_token.hpp"

namespace regrelay {

class PollTimer : public std::enable_shared_from_this<PollTimer> {
 public:
  using Clock = std::chrono::steady_clock;

  // A timer of `period_secs` seconds, never started: not expired, no expirations.
  static std::shared_ptr<PollTimer> create(std::uint16_t period_secs);
  // The same with any period (shorter than a second, for instance).
  static std::shared_ptr<PollTimer> create(Clock::duration period);

  Clock::duration period() const noexcept { return period_; }

  // (Re)arms the timer: the running timer task ends without effect, `expired` is cleared and a
  // new timer task of `period` starts on the caller's executor. Concurrent starts run one after
  // the other, so exactly one timer task is ever armed.
  boost::asio::awaitable<void> start();
  // Whole seconds since the last start (truncated, modulo 2^32); 0 before the first start.
  boost::asio::awaitable<std::uint32_t> elapsed_secs();
  // How many times a timer task ran out, since the timer was made (wraps at 2^32).
  boost::asio::awaitable<std::uint32_t> expirations();
  // Whether the current timer task ran out.
  boost::asio::awaitable<bool> is_expired();

 private:
  explicit PollTimer(Clock::duration period) : period_(period) {}

  static boost::asio::awaitable<void> run_timer(std::shared_ptr<PollTimer> self,
                                                CancellationToken token);

  const Clock::duration period_;
  AsyncMutex start_serial_;
  AsyncLocked<std::optional<Clock::time_point>> last_start_;
  AsyncLocked<CancellationToken> timer_token_;
  std::atomic<std::uint32_t> expirations_{0};
  std::atomic<bool> expired_{false};
};

}  // namespace regrelay
