// The watchdog of a server worker: measures the time since a master last polled it. Each start
// re-arms a one-shot timer of `period`; when it runs out before the next start the timer is
// expired (until that start) and the expiry is counted.
//
// A start is on the path of every request a server serves, so it only stores the time: one timer
// task, spawned by the first start after an expiry, sleeps until the latest start's deadline and
// sleeps again while starts keep moving that deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace regrelay {

class PollTimer : public std::enable_shared_from_this<PollTimer> {
 public:
  using Clock = std::chrono::steady_clock;

  // A timer of `period_secs` seconds, never started: not expired, no expirations.
  static std::shared_ptr<PollTimer> create(std::uint16_t period_secs);
  // The same with any period (shorter than a second, for instance).
  static std::shared_ptr<PollTimer> create(Clock::duration period);

  Clock::duration period() const noexcept { return period_; }

  // (Re)arms the timer: `expired` is cleared and the deadline is `period` from now. The timer
  // task runs on the caller's executor; there is never more than one.
  boost::asio::awaitable<void> start();
  // The same from a caller that knows its executor: no coroutine, for a start on every request.
  void start(const boost::asio::any_io_executor& executor);
  // Whole seconds since the last start (truncated, modulo 2^32); 0 before the first start.
  boost::asio::awaitable<std::uint32_t> elapsed_secs();
  // How many times a timer task ran out, since the timer was made (wraps at 2^32).
  boost::asio::awaitable<std::uint32_t> expirations();
  // Whether the current timer task ran out.
  boost::asio::awaitable<bool> is_expired();

 private:
  explicit PollTimer(Clock::duration period) : period_(period) {}

  // Sleeps until the deadline of the latest start, then expires the timer and ends. It holds the
  // timer weakly: a dropped timer's task runs out without effect.
  static boost::asio::awaitable<void> run_timer(std::weak_ptr<PollTimer> timer);

  const Clock::duration period_;
  // Guards the fields below; held for a few statements, never across an await.
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_start_;
  bool timer_running_ = false;
  bool expired_ = false;
  std::uint32_t expirations_ = 0;
};

}  // namespace regrelay
