#include "notification_listener.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "changecast/held_values.hpp"
#include "changecast/subscriber.hpp"
#include "common/log/log.hpp"
#include "database/command_client.hpp"

namespace regrelay {

namespace {

namespace asio = boost::asio;
using common::fail;
using common::Result;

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

  // The enable switches as they are now, held without acting on them: the workers read their
  // settings when they started.
  asio::awaitable<void> hold_switches() {
    changecast::HeldValues::Values now;
    for (const auto& [key, worker] : *enables_) {
      auto value = co_await read_watched(key);
      if (value) now.emplace(changecast::Where{key.first, key.second}, std::move(*value));
    }
    held_.hold(std::move(now));
  }

  // After the stream was down: applies the enable switches that differ from those held, and sets
  // a trigger left nonzero back to 0 without waking its worker (its write happened while nobody
  // listened, and the next trigger write must be a change again). A subindex that cannot be read
  // (its object is gone, or the server went away) is left as it is: a new object or a new server
  // ends the stream again, and the next catch-up reads it.
  asio::awaitable<void> catch_up() {
    held_.begin_catch_up();
    for (const auto& [key, worker] : *enables_) {
      const auto value = co_await read_watched(key);
      if (!value || !held_.caught_up({key.first, key.second}, *value)) continue;
      co_await switch_worker(*worker, *value);
    }
    for (const auto& [key, slot] : triggers_) {
      const auto value = co_await read_watched(key);
      const auto* trigger = value ? std::get_if<std::uint8_t>(&*value) : nullptr;
      if (trigger == nullptr || *trigger == 0) continue;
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
      // A switch the catch-up has just applied comes again when it was written between the
      // subscription and the read.
      if (held_.notified({n.key, n.subindex}, n.value)) co_return;
      co_await switch_worker(*enable->second, n.value);
    }
  }

 private:
  static asio::awaitable<void> switch_worker(WorkerControl& worker,
                                             const odstore::SubindexValue& value) {
    const auto* on = std::get_if<bool>(&value);
    if (!on) co_return;
    const bool running = worker.is_running();
    if (running && !*on)
      co_await worker.stop();
    else if (!running && *on)
      co_await worker.start();
  }

  asio::awaitable<void> reset_trigger(const std::string& key, std::uint8_t subindex) {
    auto reset = co_await database::set_subindex(*redis_, key, subindex, std::uint8_t{0});
    if (!reset)
      kLog.error("Failed to reset a trigger", logging::field("key", std::string_view(key)),
                 logging::field("subindex", unsigned{subindex}),
                 logging::field("error", reset.error().chain()));
  }

  // The value of one watched subindex, or nothing when it cannot be read now.
  asio::awaitable<std::optional<odstore::SubindexValue>> read_watched(const SubindexKey& key) {
    const std::vector<std::uint8_t> subindices{key.second};
    auto values = co_await database::get_subindices(*redis_, key.first, subindices);
    if (!values || values->size() != 1) {
      if (!values)
        kLog.info("A watched subindex cannot be read; it is caught up once its object is back",
                  logging::field("key", std::string_view(key.first)),
                  logging::field("subindex", unsigned{key.second}),
                  logging::field("error", values.error().chain()));
      co_return std::nullopt;
    }
    co_return std::move(values->front());
  }

  TriggerMap triggers_;
  std::shared_ptr<const EnableMap> enables_;
  redis::ConnectionPtr redis_;
  changecast::HeldValues held_;
};

}  // namespace

asio::awaitable<Result<void, Error>> run_notification_listener(
    TriggerMap triggers, std::shared_ptr<const EnableMap> enables, redis::ConnectionPtr redis,
    std::string socket_path, std::function<void()> followed_again) {
  const std::string subscription = subscription_of(triggers, *enables);
  auto connected = co_await changecast::connect_subscriber(socket_path);
  if (!connected) co_return fail(std::move(connected).error());
  changecast::SubscriberSocket socket = std::move(*connected);
  auto sent = co_await changecast::send_subscription(socket, subscription);
  if (!sent)
    co_return fail(
        Error(fmt::format("Cannot subscribe on {}", socket_path), std::move(sent).error()));

  Listener listener(std::move(triggers), std::move(enables), redis);
  co_await listener.hold_switches();
  auto handle_batch =
      [&listener](const std::vector<odstore::Notification>& batch) -> asio::awaitable<void> {
    for (const auto& notification : batch) co_await listener.handle(notification);
  };
  for (;;) {
    const changecast::StreamEnd end = co_await changecast::read_notifications(socket, handle_batch);
    boost::system::error_code ignored;
    socket.close(ignored);
    // Until the stream is back, no switch or trigger has an effect: say so once.
    changecast::log_stream_end(end, kLog, "enable switches and triggers");
    std::function<std::string()> request = [&subscription] { return subscription; };
    socket = co_await changecast::resubscribe(*redis, socket_path, std::move(request), kLog);
    co_await listener.catch_up();
    if (followed_again) followed_again();
    kLog.info("Change notifications are followed again; enable switches caught up");
  }
}

}  // namespace regrelay
