// A bounded channel between tasks: any number of senders, one receiver. Senders wait while the
// channel is full. The receiver closes the channel when it is done (or destroyed): the values
// still queued are dropped at once, senders waiting for room fail, and later sends fail at once.
// A default-constructed sender has no channel at all and fails every send, like one whose
// receiver is gone.
//
// Built on Asio's concurrent_channel, whose close() in this Boost neither fails senders that wait
// for room nor drops what is queued; the channel is therefore closed with a flag of our own, the
// waiting operations are cancelled while the Asio channel is still open, and the queue is drained.
// A send that slips past the flag drains the queue again after it, so nothing stays queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common {

namespace detail {

template <class T>
struct ChannelState {
  // Values travel as optionals: Asio default-constructs the value of a failed receive.
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::optional<T>)>;

  ChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(executor, capacity) {}

  void drain() noexcept {
    while (channel.try_receive([](boost::system::error_code, std::optional<T>) {})) {
    }
  }
  void close() noexcept {
    closed.store(true, std::memory_order_release);
    channel.cancel();
    drain();
  }
  bool is_closed() const noexcept { return closed.load(std::memory_order_acquire); }

  Channel channel;
  std::atomic<bool> closed{false};
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;

  // Queues `value`, waiting while the channel is full. False when the receiver is gone: the value
  // is dropped.
  boost::asio::awaitable<bool> send(T value) const {
    const auto state = state_;
    if (!state || state->is_closed()) co_return false;
    auto [error] = co_await state->channel.async_send(
        boost::system::error_code{}, std::optional<T>(std::move(value)),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return false;
    // Closed while we were on the way in: drop what we queued.
    if (state->is_closed()) state->drain();
    co_return true;
  }

  // Queues `value` when there is room now, without waiting; false when the channel is full or
  // the receiver is gone (nothing is queued then).
  bool try_send(const T& value) const {
    const auto& state = state_;
    if (!state || state->is_closed()) return false;
    if (!state->channel.try_send(boost::system::error_code{}, std::optional<T>(value))) return false;
    // Closed while we were on the way in: drop what we queued.
    if (state->is_closed()) state->drain();
    return true;
  }

  // Whether the receiver is gone (sends fail at once).
  bool is_closed() const noexcept { return !state_ || state_->is_closed(); }

 private:
  friend std::pair<Sender, Receiver<T>> make_channel<T>(const boost::asio::any_io_executor&,
                                                        std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value in order of arrival; nothing once the channel is closed. A cancelled wait
  // throws operation_aborted.
  boost::asio::awaitable<std::optional<T>> receive() {
    const auto state = state_;
    if (!state || state->is_closed()) co_return std::nullopt;
    auto [error, value] =
        co_await state->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      if (state->is_closed()) co_return std::nullopt;
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return std::move(value);
  }

  // The next value when one is queued.
  std::optional<T> try_receive() {
    std::optional<T> taken;
    if (state_ && !state_->is_closed()) {
      state_->channel.try_receive([&taken](boost::system::error_code, std::optional<T> value) {
        taken = std::move(value);
      });
    }
    return taken;
  }

  // Drops what is queued and fails every later send.
  void close() noexcept {
    if (state_) state_->close();
  }

 private:
  friend std::pair<Sender<T>, Receiver> make_channel<T>(const boost::asio::any_io_executor&,
                                                        std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common
