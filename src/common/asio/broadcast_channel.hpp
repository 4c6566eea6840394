// A broadcast channel: any number of senders, any number of receivers, every receiver gets every
// message sent after it subscribed, in order. A send never waits: the messages live in one ring
// of `capacity` slots shared by all receivers, and a receiver that falls more than `capacity`
// messages behind loses the oldest ones; its next receive tells it how many (Lagged) and it goes
// on with the oldest message still held. When the last sender is gone, receivers get what is
// left and then Closed.
//
// A slot keeps its message until every receiver that was there when it was sent has taken it
// (or is gone); the last one to take it gets it moved, the others get a copy. A message sent
// while nobody is subscribed is dropped at once. Safe from every thread; a receive is cancelled
// through its cancellation slot (for example when it loses a race with the awaitable operators)
// and then takes nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio/wait_list.hpp"

namespace common {

// A receiver lost `count` messages: they were overwritten before it took them.
struct Lagged {
  std::uint64_t count = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has taken every message.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastOutcome = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> message;
    // Receivers that have yet to take it.
    std::size_t unread = 0;
  };
  // Where one receiver stands.
  struct Cursor {
    explicit Cursor(std::shared_ptr<BroadcastState> state, std::uint64_t next)
        : state(std::move(state)), next(next) {}
    std::shared_ptr<BroadcastState> state;
    std::uint64_t next;  // position of the next message to take
    bool left = false;   // the receiver is gone
    ParkedWait wait;
  };

  explicit BroadcastState(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

  Slot& slot(std::uint64_t position) noexcept { return slots[position % slots.size()]; }
  std::uint64_t oldest() const noexcept { return tail > slots.size() ? tail - slots.size() : 0; }
  bool ready(const Cursor& cursor) const noexcept { return cursor.next < tail || senders == 0; }

  // The receiver's next outcome; nothing while it has taken every message and a sender is left.
  std::optional<BroadcastOutcome<T>> take(Cursor& cursor) {
    if (cursor.next < tail) {
      if (const std::uint64_t first = oldest(); cursor.next < first) {
        const std::uint64_t lost = first - cursor.next;
        cursor.next = first;
        return BroadcastOutcome<T>(std::in_place_type<Lagged>, Lagged{lost});
      }
      Slot& from = slot(cursor.next++);
      if (--from.unread == 0) {
        std::optional<BroadcastOutcome<T>> taken(std::in_place, std::in_place_index<0>,
                                                 std::move(*from.message));
        from.message.reset();
        return taken;
      }
      return BroadcastOutcome<T>(std::in_place_index<0>, *from.message);
    }
    if (senders == 0) return BroadcastOutcome<T>(std::in_place_type<Closed>);
    return std::nullopt;
  }

  // A receiver leaves: it will take none of the messages held for it.
  void leave(Cursor& cursor) noexcept {
    for (std::uint64_t position = std::max(cursor.next, oldest()); position < tail; ++position) {
      Slot& held = slot(position);
      if (--held.unread == 0) held.message.reset();
    }
    --receivers;
  }

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next message sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiting;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // A sender of no channel: its sends reach nobody, its receivers are closed.
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { join(); }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { leave(); }

  // Sends `message` to every receiver subscribed now, without waiting. Returns how many there
  // are; with none the message is dropped.
  std::size_t send(T message) const {
    if (!state_) return 0;
    detail::WokenWaiters woken;
    std::optional<T> overwritten;  // destroyed after the unlock
    std::lock_guard lock(state_->mutex);
    const std::size_t receivers = state_->receivers;
    if (receivers == 0) return 0;
    auto& slot = state_->slot(state_->tail++);
    overwritten = std::exchange(slot.message, std::optional<T>(std::move(message)));
    slot.unread = receivers;
    state_->waiting.take_all(woken);
    return receivers;
  }

  // A receiver of every message sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast_channel(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    join();
  }

  void join() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void leave() noexcept {
    if (!state_) return;
    detail::WokenWaiters woken;
    std::lock_guard lock(state_->mutex);
    // The last sender: every waiting receiver wakes up to find Closed.
    if (--state_->senders == 0) state_->waiting.take_all(woken);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  // A receiver of no channel: closed.
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  // A receive still waiting ends with operation_aborted.
  ~BroadcastReceiver() { leave(); }

  // The next message, Lagged when messages were lost since the last receive, or Closed. One
  // receive at a time per receiver. A cancelled receive throws operation_aborted and takes
  // nothing, as does one whose receiver is destroyed. The awaitable does not refer to the
  // receiver object itself.
  boost::asio::awaitable<BroadcastOutcome<T>> receive() { return receive_from(cursor_); }

  // The next outcome if there is one without waiting.
  std::optional<BroadcastOutcome<T>> try_receive() {
    if (!cursor_) return BroadcastOutcome<T>(std::in_place_type<Closed>);
    std::lock_guard lock(cursor_->state->mutex);
    return cursor_->state->take(*cursor_);
  }

 private:
  using Cursor = typename detail::BroadcastState<T>::Cursor;
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

  static boost::asio::awaitable<BroadcastOutcome<T>> receive_from(std::shared_ptr<Cursor> cursor) {
    if (!cursor) co_return BroadcastOutcome<T>(std::in_place_type<Closed>);
    auto& state = *cursor->state;
    for (;;) {
      {
        std::lock_guard lock(state.mutex);
        if (cursor->left) throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (auto outcome = state.take(*cursor)) co_return std::move(*outcome);
      }
      co_await detail::park(cursor, state.mutex, state.waiting, cursor->wait,
                            [&] { return cursor->left || state.ready(*cursor); });
    }
  }

  void leave() noexcept {
    if (!cursor_) return;
    const std::shared_ptr<Cursor> cursor = std::move(cursor_);
    auto& state = *cursor->state;
    detail::WokenWaiters woken;
    std::lock_guard lock(state.mutex);
    state.leave(*cursor);
    cursor->left = true;
    if (cursor->wait.listed) {
      cursor->wait.aborted = true;
      state.waiting.take(cursor->wait, woken);
    }
  }

  std::shared_ptr<Cursor> cursor_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(
      std::make_shared<typename detail::BroadcastState<T>::Cursor>(state_, state_->tail));
}

// A channel with room for `capacity` messages per receiver (at least 1), and its first sender.
template <class T>
BroadcastSender<T> make_broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace common
