// A watch channel without a value: the sender marks that something changed, each receiver learns
// that there is a change it has not seen yet. Several sends before a receiver looks count as one.
// Each receiver has its own "seen" mark: one made by subscribe() has seen everything sent before
// it, a copy starts with the mark of its original. When the sender is gone, a receiver gets the
// change it has not seen yet, then Closed.
//
// Safe from every thread; a wait is cancelled through its cancellation slot (for example when it
// loses a race with the awaitable operators) and then marks nothing seen.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace common {

enum class WatchOutcome { Changed, Closed };

namespace detail {
struct WatchState;
struct WatchCursor;
}  // namespace detail

class WatchReceiver;

class WatchSender {
 public:
  // A sender of no channel: its sends reach nobody, its receivers are closed.
  WatchSender() = default;
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept;
  // Closes the channel.
  ~WatchSender();

  // Marks a change for every receiver; never waits.
  void send() const;
  // A receiver that has seen every change so far.
  WatchReceiver subscribe() const;

 private:
  friend WatchSender make_watch_channel();
  explicit WatchSender(std::shared_ptr<detail::WatchState> state) noexcept;
  void close() noexcept;

  std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
 public:
  // A receiver of no channel: closed.
  WatchReceiver() = default;
  // A receiver of its own that has seen what `other` has seen.
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver& operator=(const WatchReceiver& other);
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept;
  // A wait still pending ends with operation_aborted.
  ~WatchReceiver();

  // Completes when there is a change this receiver has not seen (at once if there is one
  // already) and marks it seen; Closed when the sender is gone and every change was seen. One
  // wait at a time per receiver. A cancelled wait throws operation_aborted and marks nothing, as
  // does one whose receiver is destroyed. The awaitable does not refer to the receiver object.
  boost::asio::awaitable<WatchOutcome> changed();
  // Whether there is a change not seen yet (it stays unseen).
  bool has_changed() const;
  // Marks every change so far seen.
  void mark_seen();

 private:
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCursor> cursor) noexcept;
  void abandon() noexcept;

  std::shared_ptr<detail::WatchCursor> cursor_;
};

// A channel and its sender.
WatchSender make_watch_channel();

}  // namespace common
