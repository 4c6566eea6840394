#include "notification_listener.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/asio/peer_check.hpp"
#include "common/log/log.hpp"
#include "database/command_client.hpp"

namespace regrelay {

namespace {

namespace asio = boost::asio;
using odstore::fail;
using odstore::Result;
using Socket = asio::local::stream_protocol::socket;

constexpr logging::Target kLog{"regrelay::notification_listener"};
constexpr std::size_t kInitialBuffer = 1024;

std::string subscription_of(const TriggerMap& triggers, const EnableMap& enables) {
  std::string request;
  odstore::Encoder e(request);
  e.length(enables.size() + triggers.size());
  for (const auto& [key, worker] : enables) e.string(key.first);
  for (const auto& [key, slot] : triggers) e.string(key.first);
  return request;
}

class Listener {
 public:
  Listener(TriggerMap triggers, std::shared_ptr<const EnableMap> enables,
           redis::ConnectionPtr redis)
      : triggers_(std::move(triggers)), enables_(std::move(enables)), redis_(std::move(redis)) {}

  asio::awaitable<void> handle(const odstore::Notification& n) {
    SubindexKey key{n.key, n.subindex};
    if (auto trigger = triggers_.find(key); trigger != triggers_.end()) {
      const auto* value = std::get_if<std::uint8_t>(&n.value);
      if (!value || *value == 0) co_return;
      co_await trigger->second->send();
      auto reset = co_await database::set_subindex(*redis_, n.key, n.subindex, std::uint8_t{0});
      if (!reset)
        kLog.error("Failed to reset a trigger", logging::field("key", std::string_view(n.key)),
                   logging::field("subindex", unsigned{n.subindex}),
                   logging::field("error", reset.error().chain()));
      co_return;
    }
    if (auto enable = enables_->find(key); enable != enables_->end()) {
      const auto* on = std::get_if<bool>(&n.value);
      if (!on) co_return;
      WorkerControl& worker = *enable->second;
      const bool running = worker.is_running();
      if (running && !*on)
        co_await worker.stop();
      else if (!running && *on)
        co_await worker.start();
    }
  }

 private:
  TriggerMap triggers_;
  std::shared_ptr<const EnableMap> enables_;
  redis::ConnectionPtr redis_;
};

}  // namespace

asio::awaitable<Result<void, Error>> run_notification_listener(
    TriggerMap triggers, std::shared_ptr<const EnableMap> enables, redis::ConnectionPtr redis,
    std::string socket_path) {
  Socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(
      asio::local::stream_protocol::endpoint(socket_path), asio::as_tuple(asio::use_awaitable));
  if (connect_error)
    co_return fail(
        Error(fmt::format("Cannot connect to {}", socket_path), Error(connect_error.message())));
  if (auto peer = common::check_socket_peer(socket.native_handle(), socket_path); !peer)
    co_return fail(std::move(peer).error());

  const std::string subscription = subscription_of(triggers, *enables);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(subscription),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error)
    co_return fail(
        Error(fmt::format("Cannot subscribe on {}", socket_path), Error(write_error.message())));

  Listener listener(std::move(triggers), std::move(enables), std::move(redis));
  std::string buffer;
  buffer.reserve(kInitialBuffer);
  char chunk[4096];
  for (;;) {
    auto [read_error, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      // From here on no switch or trigger has an effect until the daemon restarts: say so.
      if (read_error == asio::error::eof)
        kLog.error(
            "The change notification stream ended; enable switches and triggers are no "
            "longer followed");
      else
        kLog.error(
            "Reading change notifications failed; enable switches and triggers are no "
            "longer followed",
            logging::field("error", read_error.message()));
      co_return Result<void, Error>{};
    }
    buffer.append(chunk, n);
    for (;;) {
      auto batch = changecast::decode_batch(buffer);
      if (std::holds_alternative<changecast::NeedMore>(batch)) break;
      if (const auto* bad = std::get_if<changecast::ProtocolError>(&batch)) {
        kLog.error(
            "The change notification stream is corrupt; enable switches and triggers are "
            "no longer followed",
            logging::field("error", odstore::decode_error_text(bad->error)));
        co_return Result<void, Error>{};
      }
      for (const auto& notification : std::get<std::vector<odstore::Notification>>(batch))
        co_await listener.handle(notification);
    }
  }
}

}  // namespace regrelay
