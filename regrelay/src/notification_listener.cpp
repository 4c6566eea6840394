#include "notification_listener.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "changecast/subscriber.hpp"
#include "common/log/log.hpp"
#include "database/command_client.hpp"

namespace regrelay {

namespace {

namespace asio = boost::asio;
using odstore::fail;
using odstore::Result;

constexpr logging::Target kLog{"regrelay::notification_listener"};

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

  // After the stream was down: applies the enable switches as they are now, and sets a trigger
  // left nonzero back to 0 without waking its worker (its write happened while nobody listened,
  // and the next trigger write must be a change again). A failed read is tried again.
  asio::awaitable<void> catch_up() {
    for (const auto& [key, worker] : *enables_) {
      const auto values = co_await read_until_done(key);
      if (values.size() != 1) continue;
      const odstore::Notification now{key.first, key.second, values.front()};
      co_await handle(now);
    }
    for (const auto& [key, slot] : triggers_) {
      const auto values = co_await read_until_done(key);
      const auto* value = values.size() == 1 ? std::get_if<std::uint8_t>(&values.front()) : nullptr;
      if (value == nullptr || *value == 0) continue;
      co_await reset_trigger(key.first, key.second);
    }
  }

  asio::awaitable<void> handle(const odstore::Notification& n) {
    SubindexKey key{n.key, n.subindex};
    if (auto trigger = triggers_.find(key); trigger != triggers_.end()) {
      const auto* value = std::get_if<std::uint8_t>(&n.value);
      if (!value || *value == 0) co_return;
      co_await trigger->second->send();
      co_await reset_trigger(n.key, n.subindex);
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
  asio::awaitable<void> reset_trigger(const std::string& key, std::uint8_t subindex) {
    auto reset = co_await database::set_subindex(*redis_, key, subindex, std::uint8_t{0});
    if (!reset)
      kLog.error("Failed to reset a trigger", logging::field("key", std::string_view(key)),
                 logging::field("subindex", unsigned{subindex}),
                 logging::field("error", reset.error().chain()));
  }

  asio::awaitable<database::Values> read_until_done(const SubindexKey& key) {
    auto read = [this, &key]() -> asio::awaitable<database::DbResult<database::Values>> {
      const std::vector<std::uint8_t> subindices{key.second};
      co_return co_await database::get_subindices(*redis_, key.first, subindices);
    };
    std::string what = "Reading " + key.first;
    auto values = co_await changecast::retry_read(read, kLog, std::move(what));
    co_return std::move(*values);
  }

  TriggerMap triggers_;
  std::shared_ptr<const EnableMap> enables_;
  redis::ConnectionPtr redis_;
};

}  // namespace

asio::awaitable<Result<void, Error>> run_notification_listener(
    TriggerMap triggers, std::shared_ptr<const EnableMap> enables, redis::ConnectionPtr redis,
    std::string socket_path) {
  const std::string subscription = subscription_of(triggers, *enables);
  auto connected = co_await changecast::connect_subscriber(socket_path);
  if (!connected) co_return fail(std::move(connected).error());
  changecast::SubscriberSocket socket = std::move(*connected);
  auto sent = co_await changecast::send_subscription(socket, subscription);
  if (!sent)
    co_return fail(Error(fmt::format("Cannot subscribe on {}", socket_path),
                         std::move(sent).error()));

  Listener listener(std::move(triggers), std::move(enables), redis);
  auto handle_batch = [&listener](const std::vector<odstore::Notification>& batch)
      -> asio::awaitable<void> {
    for (const auto& notification : batch) co_await listener.handle(notification);
  };
  for (;;) {
    const changecast::StreamEnd end = co_await changecast::read_notifications(socket, handle_batch);
    boost::system::error_code ignored;
    socket.close(ignored);
    // Until the stream is back, no switch or trigger has an effect: say so once.
    switch (end.kind) {
      case changecast::StreamEnd::Kind::Closed:
        kLog.error(
            "The change notification stream ended; enable switches and triggers are followed "
            "again once the server is back");
        break;
      case changecast::StreamEnd::Kind::ReadFailed:
        kLog.error(
            "Reading change notifications failed; enable switches and triggers are followed "
            "again once the server is back",
            logging::field("error", end.detail));
        break;
      case changecast::StreamEnd::Kind::Corrupt:
        kLog.error(
            "The change notification stream is corrupt; enable switches and triggers are "
            "followed again once subscribed anew",
            logging::field("error", end.detail));
        break;
    }
    std::function<std::string()> request = [&subscription] { return subscription; };
    socket = co_await changecast::resubscribe(*redis, socket_path, std::move(request), kLog);
    co_await listener.catch_up();
    kLog.info("Change notifications are followed again; enable switches caught up");
  }
}

}  // namespace regrelay
