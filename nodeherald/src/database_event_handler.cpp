/*
 * Applies the settings notifications of one interface. run receives broadcast notifications one at
 * a time, skips lagged outcomes, and ends on Closed or when the receive throws. It awaits apply on
 * each notification before taking the next. apply dispatches by key: consumer heartbeat entries
 * and any other key go into the shared cache, and a node id goes to the shared atomic after a
 * range check. A bit rate runs link down, set bitrate and link up on the link executor, so the
 * blocking netlink calls stay off the event loop.
 */
#include "database_event_handler.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "canopen-core/can-socket/can_netlink.hpp"
#include "common/log/log.hpp"
#include "key_kind.hpp"

namespace nodeherald {

namespace asio = boost::asio;

namespace {

constexpr logging::Target kLog("nodeherald::daemon");

std::string mismatched_type(const odstore::Notification& notification) {
  return "Internal error : mismatched type when updating " + notification.key + " key " +
         std::to_string(notification.subindex) + " subindex.";
}

}  // namespace

// The constructor's default. Any other LinkOperations can be passed in its place.
LinkOperations LinkOperations::netlink() {
  return {
      .link_down = [](std::uint32_t index) { return canopen::CanNetlink::link_down(index); },
      .set_bitrate =
          [](std::uint32_t index, std::uint32_t bitrate, std::uint32_t sample_point) {
            return canopen::CanNetlink::set_bitrate(index, bitrate, sample_point);
          },
      .link_up = [](std::uint32_t index) { return canopen::CanNetlink::link_up(index); },
  };
}

common::Executor link_request_executor() {
  // Never destroyed: a handler may still be waiting for it while the process exits.
  static auto* const pool = new asio::thread_pool(1);
  return pool->get_executor();
}

DatabaseEventHandler::DatabaseEventHandler(
    common::BroadcastReceiver<odstore::Notification> messages, std::uint32_t interface_index,
    std::shared_ptr<std::atomic<std::uint8_t>> node_id, SharedCache cache, LinkOperations links,
    common::Executor link_executor)
    : messages_(std::move(messages)),
      interface_index_(interface_index),
      node_id_(std::move(node_id)),
      cache_(std::move(cache)),
      links_(std::move(links)),
      link_executor_(std::move(link_executor)) {}

asio::awaitable<void> DatabaseEventHandler::run(DatabaseEventHandler handler) {
  for (;;) {
    std::optional<common::BroadcastOutcome<odstore::Notification>> outcome;
    try {
      // Emplaced inside its own try, so that a failing receive is told apart from a failing apply.
      outcome.emplace(co_await handler.messages_.receive());
    } catch (...) {
      // Any exception from the receive ends the task, not only a cancellation.
      co_return;  // cancelled
    }
    if (std::holds_alternative<common::Closed>(*outcome)) co_return;
    const auto* notification = std::get_if<odstore::Notification>(&*outcome);
    if (notification == nullptr) continue;  // lagged: the oldest messages are lost
    try {
      // A failing notification is logged and the loop goes on with the next one.
      co_await handler.apply(*notification);
    } catch (...) {
      kLog.error(logging::current_exception_text());
    }
  }
}

asio::awaitable<void> DatabaseEventHandler::apply(const odstore::Notification& notification) {
  const std::string& key = notification.key;

  // Any subindex of this key counts; the value must hold a uint32.
  if (key == kConsumerHeartbeatKey) {
    const auto* entry = std::get_if<std::uint32_t>(&notification.value);
    if (entry == nullptr) {
      kLog.error(mismatched_type(notification));
      co_return;
    }
    cache_->write(
        [&](CacheStorage& cache) { cache.update_consumer_entry(notification.subindex, *entry); });
    co_return;
  }

  // Only subindex 1 sets the node id. Other subindices of this key fall through to the general
  // cache update below.
  if (key == kNodeIdKey && notification.subindex == 1) {
    const auto* id = std::get_if<std::uint8_t>(&notification.value);
    if (id == nullptr) {
      kLog.error(mismatched_type(notification));
      co_return;
    }
    change_node_id(*id);
    co_return;
  }

  if (key == kBaudrateKey) {
    const auto* bitrate = std::get_if<std::uint32_t>(&notification.value);
    if (bitrate == nullptr) {
      kLog.error(mismatched_type(notification));
      co_return;
    }
    co_await change_bitrate(*bitrate);
    co_return;
  }

  // Every other key: the cache decides whether the notification applies, and its error text is
  // logged.
  auto updated = cache_->write([&](CacheStorage& cache) { return cache.update(notification); });
  if (!updated) kLog.error(updated.error());
}

// Values 0 and 128 to 255 are refused, and the id in use stays.
void DatabaseEventHandler::change_node_id(std::uint8_t node_id) {
  // Node 0 would put emergencies on the SYNC identifier; above 127 is no CANopen node.
  if (node_id < 1 || node_id > 127) {
    // A master may write a bad node id over and over: the first few, then one a second.
    static constinit logging::RateLimit refusal_lines{4};
    // The limit is static, so one budget is shared by every handler in the process.
    if (const auto admitted = kLog.admit(logging::Level::Error, refusal_lines))
      kLog.error("Node id " + std::to_string(node_id) + " is outside 1..127, node id " +
                     std::to_string(node_id_->load()) + " is kept.",
                 admitted);
    return;
  }
  // Other tasks read the new id through the same shared atomic.
  node_id_->store(node_id);
}

asio::awaitable<void> DatabaseEventHandler::change_bitrate(std::uint32_t bitrate) {
  // Down, bit timing, up: each step runs whatever became of the one before.
  auto steps = [links = links_, index = interface_index_,
                bitrate]() -> asio::awaitable<std::vector<std::string>> {
    // The failures are returned rather than logged here, so the logging runs back on the handler's
    // coroutine. The lambda captures copies of the links and the index, not this, since it runs on
    // the link thread.
    std::vector<std::string> failures;
    const auto note = [&](const LinkOutcome& outcome) {
      if (!outcome) failures.push_back(outcome.error().message());
    };
    // Every step runs even when an earlier one failed. For example, if link down fails, set
    // bitrate and link up are still tried, and each failure is logged.
    note(links.link_down(index));
    note(links.set_bitrate(index, bitrate, canopen::netlink::default_sample_point));
    note(links.link_up(index));
    co_return failures;
  };
  const auto failures =
      co_await asio::co_spawn(link_executor_, std::move(steps), asio::use_awaitable);
  for (const std::string& failure : failures)
    kLog.error("Error occurred while updating the bitrate - " + failure + ".");
}

}  // namespace nodeherald
