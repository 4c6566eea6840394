#include "common/asio/cancellation_token.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common {

namespace asio = boost::asio;

// Waiters park in an unbuffered channel that nobody sends on; cancelling closes it, which wakes
// every waiter and makes later waits complete at once. The channel is made by the first waiter,
// on that waiter's executor, so a token needs no executor of its own.
struct CancellationToken::State {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::optional<Channel> channel;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const noexcept {
  std::lock_guard lock(state_->mutex);
  state_->cancelled.store(true, std::memory_order_release);
  if (state_->channel) state_->channel->close();
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  const bool fired_now = co_await fired();
  if (!fired_now) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> CancellationToken::fired() const {
  // Keeps the state (and its channel) alive while we wait, whatever happens to this copy.
  const std::shared_ptr<State> state = state_;
  if (state->cancelled.load(std::memory_order_acquire)) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  State::Channel* channel = nullptr;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) co_return true;
    if (!state->channel) state->channel.emplace(executor, 0);
    channel = &*state->channel;
  }
  auto [error] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // Closed: the token fired. Anything else: our own wait was cancelled.
  (void)error;
  co_return state->cancelled.load(std::memory_order_acquire);
}

}  // namespace common
