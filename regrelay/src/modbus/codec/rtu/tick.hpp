// The pacing timer of an RTU codec: ticks every t3.5 (the period of RtuTiming), so that our
// transmissions keep at least that much silence from each other and from what we last received.
// Missed ticks are skipped: a late wait returns at once and the next tick falls back on the grid.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace modbus::rtu {

class Tick {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is taken at once: the next one is a period from now.
  Tick(boost::asio::any_io_executor executor, std::chrono::microseconds period);

  // Waits for the next tick.
  boost::asio::awaitable<void> wait();
  // The next tick comes one period from now.
  void reset() noexcept { next_ = Clock::now() + period_; }

  Clock::time_point next() const noexcept { return next_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace modbus::rtu
