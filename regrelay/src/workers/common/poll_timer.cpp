/*
 * A restartable one-shot timer. start() records the start time and spawns a timer coroutine only
 * when none is running. That coroutine sleeps until the last start plus the period and re-reads
 * the deadline on each wake, so a restart during a wait pushes the deadline back instead of adding
 * a second sleeper. Once the deadline has passed, it sets the expired flag, counts the expiration
 * and clears the running flag, so the next start() spawns anew. All state is shared under mutex_,
 * and the coroutine holds only a weak pointer, so it ends once the timer is destroyed.
 */
#include "workers/common/poll_timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace regrelay {

namespace asio = boost::asio;

std::shared_ptr<PollTimer> PollTimer::create(std::uint16_t period_secs) {
  return create(std::chrono::seconds(period_secs));
}

std::shared_ptr<PollTimer> PollTimer::create(Clock::duration period) {
  // The timer must be owned by a shared_ptr, because start() relies on weak_from_this().
  return std::shared_ptr<PollTimer>(new PollTimer(period));
}

asio::awaitable<void> PollTimer::start() {
  start(co_await asio::this_coro::executor);
}

void PollTimer::start(const asio::any_io_executor& executor) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    last_start_ = Clock::now();
    expired_ = false;
    // The exchange returns the previous flag, so a coroutine is spawned only when none was
    // running.
    spawn = !std::exchange(timer_running_, true);
  }
  if (spawn) asio::co_spawn(executor, run_timer(weak_from_this()), asio::detached);
}

asio::awaitable<void> PollTimer::run_timer(std::weak_ptr<PollTimer> timer) {
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point deadline;
    {
      const auto self = timer.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mutex_);
      // last_start_ is always set here, because every path that spawns this coroutine sets it
      // first.
      deadline = *self->last_start_ + self->period_;
      if (Clock::now() >= deadline) {
        self->expired_ = true;
        ++self->expirations_;
        self->timer_running_ = false;
        co_return;
      }
    }
    sleep.expires_at(deadline);
    boost::system::error_code ignored;
    // The wait's error is ignored, because the loop re-checks the deadline on every wake anyway.
    co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<std::uint32_t> PollTimer::elapsed_secs() {
  std::lock_guard lock(mutex_);
  if (!last_start_) co_return 0;
  // Truncates to whole seconds, and gives 0 before the first start.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *last_start_);
  co_return static_cast<std::uint32_t>(secs.count());
}

asio::awaitable<std::uint32_t> PollTimer::expirations() {
  std::lock_guard lock(mutex_);
  co_return expirations_;
}

asio::awaitable<bool> PollTimer::is_expired() {
  std::lock_guard lock(mutex_);
  co_return expired_;
}

}  // namespace regrelay
