// The change listener: one connection to the change-notification socket per process. It
// subscribes the object keys the daemons follow and hands each change to every daemon over four
// process-wide channels, chosen by the kind of the changed key:
//
//   Pre-defined Error Field                   -> TPDO EMCY channel
//   an object some TPDO maps                  -> TPDO channel
//   TPDO mapping                              -> cache updated, Message channel, then the keys are
//                                                rebuilt and the new ones subscribed
//   TPDO parameter, subindex 5 (event timer)  -> cache updated, Timer Cancel, Message channel
//   every other followed key                  -> Message channel
//
// A key that is both a followed setting and mapped by a TPDO takes both ways.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "cache_storage.hpp"
#include "changecast/held_values.hpp"
#include "changecast/protocol.hpp"
#include "common/asio/broadcast_channel.hpp"
#include "common/asio/watch_channel.hpp"
#include "common/error/error.hpp"
#include "common/result.hpp"
#include "key_kind.hpp"
#include "odstore/channel.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

// One change as the notification server sent it.
using Notification = odstore::Notification;

// What one daemon takes from the listener. Each broadcast receiver sees every change sent after
// it was taken.
struct ListenerReceivers {
  common::BroadcastReceiver<Notification> tpdo;
  common::BroadcastReceiver<Notification> message;
  common::BroadcastReceiver<Notification> tpdo_emcy;
  common::WatchReceiver timer_cancel;
  // Marked each time the listener follows the server again after the stream was lost (a
  // restarted server among others), once the settings are caught up.
  common::WatchReceiver followed_again;
};

// How the listener treats one key: its own kind when it is a followed setting (kinds 0 to 7),
// and whether a TPDO maps it.
struct KeyRoute {
  std::optional<KeyKind> kind;
  bool tpdo_object = false;
  friend bool operator==(const KeyRoute&, const KeyRoute&) = default;
};
using KeyRouteMap = std::map<std::string, KeyRoute>;

// The keys to follow: the settings keys of `cache.key_kinds`, and the key of every object that a
// mapping entry of some TPDO points to (by its index in `cache.keys_by_index`; none when that map
// is empty). Call it under the cache's read lock.
KeyRouteMap followed_keys(const CacheStorage& cache);

class RedisListener {
 public:
  // Makes the TPDO, Message and TPDO EMCY channels with room for `capacity` changes per receiver,
  // and the Timer Cancel channel. The notification server is reached at `socket_path`.
  // `connection` tells when the server is back after the stream was lost and reads the settings
  // that changed meanwhile.
  RedisListener(SharedCache cache, std::size_t capacity, Connection connection,
                std::string socket_path = changecast::kSocketPath);
  // Movable until run() starts: the running listener is used in place.
  RedisListener(RedisListener&&) noexcept = default;
  RedisListener& operator=(RedisListener&&) noexcept = default;

  // The receivers of one daemon; taken before run() starts.
  ListenerReceivers subscribe() const;

  // Connects to the notification socket, subscribes the followed keys (the settings keys are
  // those the builder left in the cache's key-kind map) and routes every change received. Fails
  // only when it cannot connect or the socket's server is not to be believed. When the stream
  // ends or breaks (the server went away, or an object it follows was replaced) it logs that
  // once, subscribes again as soon as the server serves commands (for as long as it takes), and
  // then routes the followed settings whose values differ from those the daemons run with, as
  // settings only: TPDO events and emergencies are never raised from a read, and a bit rate that
  // has not changed does not cycle the link. Runs until cancelled.
  boost::asio::awaitable<common::Result<void, common::Error>> run();

 private:
  using Socket = boost::asio::local::stream_protocol::socket;

  // The keys of `current_` that this connection has not subscribed yet, sent as one
  // subscription request; nothing is sent when there are none, unless `always`.
  boost::asio::awaitable<void> subscribe_new_keys(Socket& socket, bool always);
  // The values of the settings subindices of `current_` (those an object lacks are left out).
  using SettingValues = changecast::HeldValues::Values;
  boost::asio::awaitable<QueryResult<SettingValues>> read_settings() const;
  // After the stream was lost: routes every followed setting whose value differs from the one
  // held, and sets an emergency trigger left nonzero back to 0.
  boost::asio::awaitable<void> catch_up(Socket& socket);
  boost::asio::awaitable<void> reset_trigger(const std::string& key, std::uint8_t subindex,
                                             const odstore::SubindexValue& value) const;
  // Routes one change; a TPDO mapping change may subscribe further keys on `socket`. While
  // `catching_up`, the change goes nowhere as a TPDO event or an emergency.
  boost::asio::awaitable<void> route(Socket& socket, const Notification& notification,
                                     bool catching_up);
  // Applies a change to the cache before anyone is told of it.
  void update_cache(const Notification& notification);
  void rebuild_keys();
  void send(const common::BroadcastSender<Notification>& channel, const Notification& notification,
            const char* failure_text) const;

  SharedCache cache_;
  Connection connection_;
  std::string socket_path_;
  common::BroadcastSender<Notification> tpdo_;
  common::BroadcastSender<Notification> message_;
  common::BroadcastSender<Notification> tpdo_emcy_;
  common::WatchSender timer_cancel_;
  // Held so that the Timer Cancel channel always has a receiver; cloned for each daemon.
  common::WatchReceiver timer_cancel_receiver_;
  common::WatchSender followed_again_;
  KeyRouteMap current_;
  // Every key the current connection has subscribed.
  std::set<std::string> subscribed_;
  // The value of each followed setting subindex as the daemons run with it: read at start,
  // notified since or caught up.
  changecast::HeldValues held_;
};

// The bytes of a subscription request for `keys`.
std::string encode_subscription(const std::vector<std::string>& keys);

// The debug form of a batch as the listener logs it: [("key", 1, Uint32(5)), ...].
std::string batch_debug_text(const std::vector<Notification>& batch);

}  // namespace nodeherald
