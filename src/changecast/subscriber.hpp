// The daemons' side of the change-notification socket: connecting (and checking who serves it),
// reading notification batches until the stream ends, and subscribing again, for as long as it
// takes, after the server restarts or ends the stream because an object it follows was replaced.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "changecast/protocol.hpp"
#include "common/error/error.hpp"
#include "common/log/log.hpp"
#include "common/redis/connection.hpp"
#include "common/result.hpp"

namespace changecast {

using SubscriberSocket = boost::asio::local::stream_protocol::socket;

// Connects to the socket at `path` and checks that root or this process's user serves it.
// Failures name the path.
boost::asio::awaitable<common::Result<SubscriberSocket, common::Error>> connect_subscriber(
    std::string path);

// Writes a subscription request (already encoded) on `socket`.
boost::asio::awaitable<common::Result<void, common::Error>> send_subscription(
    SubscriberSocket& socket, std::string_view request);

// How a stream ended.
struct StreamEnd {
  enum class Kind { Closed, ReadFailed, Corrupt } kind = Kind::Closed;
  std::string detail;  // the read error, or what is wrong with the bytes
};

// Logs at ERROR how the stream ended, and that `followed` (what the subscriber acts on) is
// followed again once subscribed anew.
void log_stream_end(const StreamEnd& end, const logging::Target& log, std::string_view followed);

// Reads the stream and awaits on_batch(const std::vector<odstore::Notification>&) for every
// batch, in order, until the server closes the stream, a read fails or the bytes are no batch.
template <class OnBatch>
boost::asio::awaitable<StreamEnd> read_notifications(SubscriberSocket& socket, OnBatch on_batch) {
  constexpr std::size_t kChunk = 4096;
  std::string pending;
  pending.reserve(kChunk);
  for (;;) {
    const std::size_t held = pending.size();
    pending.resize(held + kChunk);
    auto [error, count] =
        co_await socket.async_read_some(boost::asio::buffer(pending.data() + held, kChunk),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    pending.resize(held + count);
    if (error == boost::asio::error::eof) co_return StreamEnd{StreamEnd::Kind::Closed, {}};
    if (error) co_return StreamEnd{StreamEnd::Kind::ReadFailed, error.message()};
    for (;;) {
      auto decoded = decode_batch(pending);
      if (std::holds_alternative<NeedMore>(decoded)) break;
      if (const auto* bad = std::get_if<ProtocolError>(&decoded))
        co_return StreamEnd{StreamEnd::Kind::Corrupt,
                            std::string(odstore::decode_error_text(bad->error))};
      const auto& batch = std::get<std::vector<odstore::Notification>>(decoded);
      co_await on_batch(batch);
    }
  }
}

// The pause before each attempt to reach the server again: a random fraction between one half
// and one of a delay that doubles from 100 ms up to 5 s.
class ReconnectDelay {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{5000};

  std::chrono::milliseconds next();
  void reset() noexcept { delay_ = kFirst; }

 private:
  std::chrono::milliseconds delay_ = kFirst;
  std::minstd_rand random_{std::random_device{}()};
};

// Sleeps for `duration` on the current executor.
boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);

// Whether the server serves commands: PING answers PONG (a server still loading its
// append-only file answers an error, and its objects do not exist yet).
boost::asio::awaitable<common::Result<void, common::Error>> server_serving(
    redis::Connection& redis);

// Subscribes again after the stream was lost: pauses (a ReconnectDelay of its own, so that a
// stream that had been up comes back after the shortest pause, about 100 ms), waits until the
// server serves commands, connects to `path` and sends `subscription` (made when needed, so that
// it holds the keys of that moment), and repeats until that succeeds. A failed attempt is logged
// on `log` at most once a minute. Never fails; ends early only by cancellation.
boost::asio::awaitable<SubscriberSocket> resubscribe(redis::Connection& redis, std::string path,
                                                     std::function<std::string()> subscription,
                                                     const logging::Target& log);

}  // namespace changecast
