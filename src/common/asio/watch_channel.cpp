/*
 * Implements a valueless watch channel on shared state under one mutex: a version bumped by each
 * send, a closed flag and a list of parked receivers. Each receiver owns a cursor holding its seen
 * mark and its parked wait. changed() compares that mark with the version and parks when nothing
 * is new. Send and close wake every parked receiver after the lock is released. Dropping a
 * receiver marks its cursor abandoned and wakes its wait as aborted.
 */
#include "common/asio/watch_channel.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio/wait_list.hpp"

namespace common {

namespace detail {

struct WatchState {
  std::mutex mutex;
  // Counts the sends; a receiver has seen the changes up to its own mark.
  std::uint64_t version = 0;
  // Set once by the sender's close and never cleared.
  bool closed = false;
  WaitList waiting;
};

struct WatchCursor {
  WatchCursor(std::shared_ptr<WatchState> state, std::uint64_t seen)
      : state(std::move(state)), seen(seen) {}
  std::shared_ptr<WatchState> state;
  std::uint64_t seen;
  bool abandoned = false;  // the receiver is gone
  // Lives in the cursor, which the parked coroutine keeps alive through the shared_ptr it passes
  // to park.
  ParkedWait wait;
};

}  // namespace detail

namespace {

using detail::WatchCursor;
using detail::WatchState;

std::shared_ptr<WatchCursor> cursor_at(const std::shared_ptr<WatchState>& state,
                                       std::uint64_t seen) {
  return std::make_shared<WatchCursor>(state, seen);
}

// The wait of changed(), on the cursor alone, so that it never touches the receiver object.
boost::asio::awaitable<WatchOutcome> wait_for_change(std::shared_ptr<WatchCursor> cursor) {
  // A receiver without a cursor counts as closed.
  if (!cursor) co_return WatchOutcome::Closed;
  WatchState& state = *cursor->state;
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (cursor->abandoned) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      // Change is checked before closed, so after close a receiver first gets its unseen change
      // and then Closed; three sends since the mark still yield a single Changed.
      if (cursor->seen != state.version) {
        cursor->seen = state.version;
        co_return WatchOutcome::Changed;
      }
      if (state.closed) co_return WatchOutcome::Closed;
    }
    // The cursor owns the state and the wait, so it serves as their keep-alive. The readiness test
    // repeats the checks under the mutex, so a send between the unlock and the park is not lost.
    co_await detail::park(cursor, state.mutex, state.waiting, cursor->wait, [&] {
      return cursor->abandoned || cursor->seen != state.version || state.closed;
    });
  }
}

}  // namespace

WatchSender make_watch_channel() {
  return WatchSender(std::make_shared<WatchState>());
}

// ---- sender ---------------------------------------------------------------------------------

WatchSender::WatchSender(std::shared_ptr<WatchState> state) noexcept : state_(std::move(state)) {}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchSender::~WatchSender() {
  close();
}

void WatchSender::send() const {
  if (!state_) return;
  detail::WokenWaiters woken;
  std::lock_guard lock(state_->mutex);
  ++state_->version;
  state_->waiting.take_all(woken);
}

WatchReceiver WatchSender::subscribe() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  // Taken under the mutex so the mark equals the version at that instant.
  return WatchReceiver(cursor_at(state_, state_->version));
}

void WatchSender::close() noexcept {
  if (!state_) return;
  // Moving state_ out first makes close idempotent: a later call on the same sender finds it null.
  const auto state = std::move(state_);
  detail::WokenWaiters woken;
  std::lock_guard lock(state->mutex);
  state->closed = true;
  state->waiting.take_all(woken);
}

// ---- receiver -------------------------------------------------------------------------------

WatchReceiver::WatchReceiver(std::shared_ptr<WatchCursor> cursor) noexcept
    : cursor_(std::move(cursor)) {}

WatchReceiver::WatchReceiver(const WatchReceiver& other) {
  if (!other.cursor_) return;
  const auto& state = other.cursor_->state;
  std::lock_guard lock(state->mutex);
  // Builds a fresh cursor, so the copy never shares the original's parked wait.
  cursor_ = cursor_at(state, other.cursor_->seen);
}

WatchReceiver& WatchReceiver::operator=(const WatchReceiver& other) {
  if (this != &other) *this = WatchReceiver(other);
  return *this;
}

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    abandon();
    cursor_ = std::move(other.cursor_);
  }
  return *this;
}

WatchReceiver::~WatchReceiver() {
  abandon();
}

boost::asio::awaitable<WatchOutcome> WatchReceiver::changed() {
  return wait_for_change(cursor_);
}

bool WatchReceiver::has_changed() const {
  if (!cursor_) return false;
  std::lock_guard lock(cursor_->state->mutex);
  return cursor_->seen != cursor_->state->version;
}

void WatchReceiver::mark_seen() {
  if (!cursor_) return;
  std::lock_guard lock(cursor_->state->mutex);
  cursor_->seen = cursor_->state->version;
}

void WatchReceiver::abandon() noexcept {
  if (!cursor_) return;
  const auto cursor = std::move(cursor_);
  detail::WokenWaiters woken;
  std::lock_guard lock(cursor->state->mutex);
  cursor->abandoned = true;
  // Only a wait still in the list is woken here. One the channel already took wakes anyway, loops,
  // sees abandoned and throws.
  if (cursor->wait.listed) {
    cursor->wait.aborted = true;
    cursor->state->waiting.take(cursor->wait, woken);
  }
}

}  // namespace common
