#include "workers/common/poll_timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace regrelay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<PollTimer> PollTimer::create(std::uint16_t period_secs) {
  return create(std::chrono::seconds(period_secs));
}

std::shared_ptr<PollTimer> PollTimer::create(Clock::duration period) {
  return std::shared_ptr<PollTimer>(new PollTimer(period));
}

asio::awaitable<void> PollTimer::start() {
  auto serial = co_await start_serial_.lock();
  {
    auto token = co_await timer_token_.lock();
    token->cancel();
  }
  expired_.store(false);
  const auto now = Clock::now();
  {
    auto last = co_await last_start_.lock();
    *last = now;
  }
  CancellationToken token;
  {
    auto current = co_await timer_token_.lock();
    *current = token;
  }
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_timer(shared_from_this(), std::move(token)), asio::detached);
}

asio::awaitable<void> PollTimer::run_timer(std::shared_ptr<PollTimer> self,
                                           CancellationToken token) {
  asio::steady_timer sleep(co_await asio::this_coro::executor, self->period_);
  const auto first = co_await (token.cancelled() || sleep.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return;
  // Under the token's lock, so that a start that re-arms the timer at this very moment either
  // finds us done or has already cancelled us: an expiry never outlives the start after it.
  auto current = co_await self->timer_token_.lock();
  if (token.is_cancelled()) co_return;
  self->expired_.store(true);
  self->expirations_.fetch_add(1);
}

asio::awaitable<std::uint32_t> PollTimer::elapsed_secs() {
  auto last = co_await last_start_.lock();
  if (!*last) co_return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - **last);
  co_return static_cast<std::uint32_t>(secs.count());
}

asio::awaitable<std::uint32_t> PollTimer::expirations() {
  co_return expirations_.load();
}

asio::awaitable<bool> PollTimer::is_expired() {
  co_return expired_.load();
}

}  // namespace regrelay
