#include "modbus/codec/rtu/tick.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace modbus::rtu {

Tick::Tick(boost::asio::any_io_executor executor, std::chrono::microseconds period)
    : timer_(std::move(executor)), period_(period), next_(Clock::now() + period_) {}

boost::asio::awaitable<void> Tick::wait() {
  if (Clock::now() < next_) {
    timer_.expires_at(next_);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Skip whatever ticks were missed: the next one is the first grid point after now.
  const Clock::time_point now = Clock::now();
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

}  // namespace modbus::rtu
