// A channel for exactly one value, such as the reply to a request. The receiver learns when the
// sender went away without sending (it gets nothing); the sender learns when the receiver is gone
// (send gives false).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace regrelay {

namespace detail {
template <class T>
using OneshotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                          std::optional<T>)>;
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(
    const boost::asio::any_io_executor& executor);

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      abandon();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  // Dropped without a send: the receiver sees the channel closed.
  ~OneshotSender() { abandon(); }

  // Hands the value over; false when the receiver is gone. The sender is used up either way.
  bool send(T value) {
    const auto channel = std::move(channel_);
    return channel &&
           channel->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

 private:
  friend std::pair<OneshotSender, OneshotReceiver<T>> make_oneshot<T>(
      const boost::asio::any_io_executor&);
  explicit OneshotSender(std::shared_ptr<detail::OneshotChannel<T>> channel)
      : channel_(std::move(channel)) {}
  void abandon() noexcept {
    if (channel_) std::exchange(channel_, nullptr)->close();
  }

  std::shared_ptr<detail::OneshotChannel<T>> channel_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      abandon();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneshotReceiver() { abandon(); }

  // The value, or nothing when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> receive() {
    const auto channel = channel_;
    if (!channel) co_return std::nullopt;
    auto [error, value] =
        co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::move(value);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver> make_oneshot<T>(
      const boost::asio::any_io_executor&);
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotChannel<T>> channel)
      : channel_(std::move(channel)) {}
  void abandon() noexcept {
    if (channel_) std::exchange(channel_, nullptr)->close();
  }

  std::shared_ptr<detail::OneshotChannel<T>> channel_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(
    const boost::asio::any_io_executor& executor) {
  auto channel = std::make_shared<detail::OneshotChannel<T>>(executor, 1);
  return {OneshotSender<T>(channel), OneshotReceiver<T>(channel)};
}

}  // namespace regrelay
