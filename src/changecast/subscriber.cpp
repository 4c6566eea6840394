/*
 * Keeps a subscriber attached to the change-notification socket. resubscribe loops: it waits a
 * jittered, doubling delay, checks that the server answers PING, connects and checks the socket's
 * peer, then writes the subscription request. It returns the socket once all three steps succeed,
 * and logs failures at most once a minute after the first. log_stream_end reports why an earlier
 * stream stopped.
 */
#include "changecast/subscriber.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio/peer_check.hpp"

namespace changecast {

namespace asio = boost::asio;
using common::fail;
using common::Result;

asio::awaitable<Result<SubscriberSocket, common::Error>> connect_subscriber(std::string path) {
  SubscriberSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  try {
    // A refused or missing socket comes back as the tuple's error code rather than as an
    // exception.
    std::tie(error) = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                                    asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error& bad_path) {
    // A path too long for a socket address.
    error = bad_path.code();
  }
  if (error)
    co_return fail(common::Error("Cannot connect to " + path, common::Error(error.message())));
  // The peer is checked only after the connection succeeds, and its error is returned unwrapped.
  if (auto peer = common::check_socket_peer(socket.native_handle(), path); !peer)
    co_return fail(std::move(peer).error());
  co_return std::move(socket);
}

asio::awaitable<Result<void, common::Error>> send_subscription(SubscriberSocket& socket,
                                                               std::string_view request) {
  // async_write either writes the whole request or reports an error, so the byte count is ignored.
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail(common::Error("Cannot subscribe", common::Error(error.message())));
  co_return Result<void, common::Error>{};
}

// With followed "keys", a closed stream logs "The change notification stream ended; keys are
// followed again once subscribed anew".
void log_stream_end(const StreamEnd& end, const logging::Target& log, std::string_view followed) {
  std::string again = "; ";
  again += followed;
  again += " are followed again once subscribed anew";
  switch (end.kind) {
    case StreamEnd::Kind::Closed:
      log.error("The change notification stream ended" + again);
      break;
    case StreamEnd::Kind::ReadFailed:
      log.error("Reading change notifications failed" + again, logging::field("error", end.detail));
      break;
    case StreamEnd::Kind::Corrupt:
      log.error("The change notification stream is corrupt" + again,
                logging::field("error", end.detail));
      break;
  }
}

// Takes a uniform draw between half of the current delay and all of it, then doubles the stored
// delay up to kLongest. If the current delay is 100 ms, this call returns 50–100 ms and the next
// call draws from 200 ms.
std::chrono::milliseconds ReconnectDelay::next() {
  const std::chrono::milliseconds delay = delay_;
  delay_ = std::min(delay_ * 2, kLongest);
  std::uniform_int_distribution<long> half_to_whole(delay.count() / 2, delay.count());
  return std::chrono::milliseconds(half_to_whole(random_));
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<void, common::Error>> server_serving(redis::Connection& redis) {
  static constexpr std::array<std::string_view, 1> kPing{"PING"};
  auto reply = co_await redis.command(kPing);
  if (!reply)
    co_return fail(
        common::Error("The server cannot be reached", common::Error(reply.error().message)));
  // An Error reply still means the server was reached, so it gets its own message.
  if (reply->type == redis::Reply::Type::Error)
    co_return fail(
        common::Error("The server does not serve commands yet", common::Error(reply->str)));
  co_return Result<void, common::Error>{};
}

asio::awaitable<SubscriberSocket> resubscribe(redis::Connection& redis, std::string path,
                                              std::function<std::string()> subscription,
                                              const logging::Target& log) {
  // The delay is created per call, so every resubscribe starts its backoff from the beginning.
  ReconnectDelay delay;
  auto last_log = std::chrono::steady_clock::time_point{};
  bool logged = false;
  for (;;) {
    // The pause also comes before the first attempt.
    co_await pause(delay.next());
    // Each step awaited into a local of its own.
    std::optional<common::Error> failure;
    auto serving = co_await server_serving(redis);
    if (!serving) {
      failure = std::move(serving).error();
    } else {
      auto connected = co_await connect_subscriber(path);
      if (!connected) {
        failure = std::move(connected).error();
      } else {
        // The request is built anew for each attempt and only once a connection exists.
        const std::string request = subscription();
        auto sent = co_await send_subscription(*connected, request);
        if (sent) co_return std::move(*connected);
        failure = std::move(sent).error();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // The logged flag makes the first failure log at once, whatever the clock's epoch; later
    // failures log only after a minute has passed.
    if (!logged || now - last_log >= std::chrono::minutes(1)) {
      log.error("Subscribing to change notifications again failed; trying again",
                logging::field("error", failure->chain()));
      last_log = now;
      logged = true;
    }
  }
}

}  // namespace changecast
