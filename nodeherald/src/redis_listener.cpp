#include "redis_listener.hpp"

#include <chrono>
#include <functional>
#include <iterator>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "changecast/subscriber.hpp"
#include "common/asio/peer_check.hpp"
#include "common/log/log.hpp"
#include "common/log/quoted.hpp"
#include "io_error_kind.hpp"
#include "odstore/codec.hpp"
#include "odstore/types.hpp"

namespace nodeherald {

namespace {

namespace asio = boost::asio;

constexpr logging::Target kLog{"nodeherald::redis_listener"};
constexpr std::uint8_t kEventTimerSubindex = 5;

constexpr const char* kEmcyFailure =
    "Internal error occured while sending Emergency event to TPDO EMCY channel - ";
constexpr const char* kTpdoFailure =
    "Internal error occured while sending Database Event to TPDO channel - ";
constexpr const char* kMessageFailure =
    "Internal error occured while sending Database Event to Message channel - ";

// Asio reports socket errors in Boost's categories; the kind descriptions are keyed by errno.
std::error_code os_error(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    return {error.value(), std::system_category()};
  return error;
}

common::Error connection_error(const boost::system::error_code& error) {
  const std::error_code os = os_error(error);
  std::string text = "Internal error occured while creating a database connection. ";
  text += os.message();
  if (os.category() == std::system_category()) text += fmt::format(" (os error {})", os.value());
  text += ", ";
  text += io_error_kind_description(os);
  return common::Error(std::move(text));
}

bool is_zero(const odstore::SubindexValue& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v.empty();
        else
          return v == T{};
      },
      value);
}

// The zero of the value's own type.
odstore::SubindexValue zero_like(const odstore::SubindexValue& value) {
  return std::visit(
      [](const auto& v) { return odstore::SubindexValue(std::decay_t<decltype(v)>{}); }, value);
}

// The subindices of a settings key whose changes the daemons act on.
std::vector<std::uint8_t> followed_subindices(KeyKind kind) {
  std::vector<std::uint8_t> subindices;
  const auto range = [&](unsigned first, unsigned last) {
    for (unsigned s = first; s <= last; ++s) subindices.push_back(static_cast<std::uint8_t>(s));
  };
  switch (kind) {
    case KeyKind::HeartbeatConsumer:
      range(1, 127);
      break;
    case KeyKind::Baudrate:
    case KeyKind::NodeId:
      range(1, 1);
      break;
    case KeyKind::RpdoParameter:
    case KeyKind::TpdoParameter:
      range(1, 6);
      break;
    case KeyKind::RpdoMapping:
    case KeyKind::TpdoMapping:
      range(0, 8);
      break;
    case KeyKind::ErrorField:
      range(1, 1);  // the emergency trigger: read only to be set back, never replayed
      break;
    case KeyKind::TpdoObject:
      break;
  }
  return subindices;
}

}  // namespace

KeyRouteMap followed_keys(const CacheStorage& cache) {
  KeyRouteMap keys;
  for (const auto& [key, kind] : cache.key_kinds) {
    if (kind == KeyKind::TpdoObject)
      keys[key].tpdo_object = true;
    else
      keys[key].kind = kind;
  }
  if (cache.keys_by_index.empty()) return keys;
  for (const TpdoEntry& tpdo : cache.tpdos) {
    for (const PdoMappingEntry& entry : tpdo.mapping) {
      if (auto found = cache.keys_by_index.find(entry.index); found != cache.keys_by_index.end())
        keys[found->second].tpdo_object = true;
    }
  }
  return keys;
}

std::string encode_subscription(const std::vector<std::string>& keys) {
  std::string request;
  odstore::Encoder e(request);
  e.length(keys.size());
  for (const std::string& key : keys) e.string(key);
  return request;
}

std::string batch_debug_text(const std::vector<Notification>& batch) {
  std::string text = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 0) text += ", ";
    text += '(';
    logging::append_quoted(text, batch[i].key);
    fmt::format_to(std::back_inserter(text), ", {}, {})", unsigned{batch[i].subindex},
                   odstore::debug_string(batch[i].value));
  }
  text += ']';
  return text;
}

RedisListener::RedisListener(SharedCache cache, std::size_t capacity, Connection connection,
                             std::string socket_path)
    : cache_(std::move(cache)),
      connection_(std::move(connection)),
      socket_path_(std::move(socket_path)),
      tpdo_(common::make_broadcast_channel<Notification>(capacity)),
      message_(common::make_broadcast_channel<Notification>(capacity)),
      tpdo_emcy_(common::make_broadcast_channel<Notification>(capacity)),
      timer_cancel_(common::make_watch_channel()),
      timer_cancel_receiver_(timer_cancel_.subscribe()),
      followed_again_(common::make_watch_channel()) {}

ListenerReceivers RedisListener::subscribe() const {
  return ListenerReceivers{
      .tpdo = tpdo_.subscribe(),
      .message = message_.subscribe(),
      .tpdo_emcy = tpdo_emcy_.subscribe(),
      .timer_cancel = timer_cancel_receiver_,
      .followed_again = followed_again_.subscribe(),
  };
}

void RedisListener::rebuild_keys() {
  current_ = cache_->read([](const CacheStorage& cache) { return followed_keys(cache); });
}

void RedisListener::update_cache(const Notification& notification) {
  // Each daemon's settings handler applies the same change again (to the same effect) and logs
  // a refusal; here it is applied first only so that what follows sees it.
  cache_->write([&](CacheStorage& cache) { static_cast<void>(cache.update(notification)); });
}

void RedisListener::send(const common::BroadcastSender<Notification>& channel,
                         const Notification& notification, const char* failure_text) const {
  if (channel.send(notification) == 0) kLog.error(std::string(failure_text) + "channel closed.");
}

asio::awaitable<void> RedisListener::subscribe_new_keys(Socket& socket, bool always) {
  std::vector<std::string> keys;
  for (const auto& [key, route] : current_)
    if (!subscribed_.contains(key)) keys.push_back(key);
  if (keys.empty() && !always) co_return;
  subscribed_.insert(keys.begin(), keys.end());
  const std::string request = encode_subscription(keys);
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error) kLog.error("Internal error : failed subscribe to database events.");
}

asio::awaitable<void> RedisListener::route(Socket& socket, const Notification& notification,
                                           bool catching_up) {
  const auto found = current_.find(notification.key);
  if (found == current_.end()) co_return;
  const KeyRoute route = found->second;
  if (!catching_up && route.kind && *route.kind != KeyKind::ErrorField &&
      held_.notified({notification.key, notification.subindex}, notification.value)) {
    // The catch-up has applied this setting already (it was written between the subscription
    // and the read): only its TPDO event is left.
    if (route.tpdo_object) send(tpdo_, notification, kTpdoFailure);
    co_return;
  }
  if (route.kind) {
    switch (*route.kind) {
      case KeyKind::ErrorField:
        // An emergency is an event: never raised again from a read.
        if (!catching_up) send(tpdo_emcy_, notification, kEmcyFailure);
        break;
      case KeyKind::TpdoMapping:
        // The rebuilt keys must see the new mapping: apply it first, then tell the daemons,
        // then follow the newly mapped objects on this same connection.
        update_cache(notification);
        send(message_, notification, kMessageFailure);
        rebuild_keys();
        co_await subscribe_new_keys(socket, false);
        break;
      case KeyKind::TpdoParameter:
        if (notification.subindex == kEventTimerSubindex) {
          // The timers are rebuilt from the cache as soon as they hear of the change.
          update_cache(notification);
          timer_cancel_.send();
        }
        send(message_, notification, kMessageFailure);
        break;
      default:
        send(message_, notification, kMessageFailure);
        break;
    }
  }
  if (route.tpdo_object && !catching_up) send(tpdo_, notification, kTpdoFailure);
}

asio::awaitable<common::Result<void, common::Error>> RedisListener::run() {
  rebuild_keys();
  subscribed_.clear();

  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code connect_error;
  try {
    std::tie(connect_error) = co_await socket.async_connect(
        asio::local::stream_protocol::endpoint(socket_path_), asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error& bad_path) {
    connect_error = bad_path.code();
  }
  if (connect_error) co_return common::fail(connection_error(connect_error));
  if (auto peer = common::check_socket_peer(socket.native_handle(), socket_path_); !peer)
    co_return common::fail(std::move(peer).error());

  // An empty key set is subscribed too: the server then simply sends nothing.
  co_await subscribe_new_keys(socket, true);
  kLog.info("Start listen");
  // What the daemons run with, to tell after a lost stream which settings changed meanwhile.
  auto seen = co_await read_settings();
  if (seen)
    held_.hold(std::move(*seen));
  else
    kLog.error("Internal error : failed to read the followed settings - " + seen.error().message);

  // Every write of a followed object comes here, whoever made it: its line at most once a second.
  logging::RateLimit event_lines;
  auto route_batch = [this, &socket, &event_lines](
                         const std::vector<Notification>& batch) -> asio::awaitable<void> {
    if (const auto admitted = kLog.admit(logging::Level::Info, event_lines))
      kLog.info("Received event - " + batch_debug_text(batch), admitted);
    for (const Notification& notification : batch) co_await route(socket, notification, false);
  };
  for (;;) {
    const changecast::StreamEnd end = co_await changecast::read_notifications(socket, route_batch);
    boost::system::error_code ignored;
    socket.close(ignored);
    changecast::log_stream_end(end, kLog, "dictionary changes");
    // Every followed key, as they are when the server is back.
    std::function<std::string()> subscription = [this] {
      rebuild_keys();
      subscribed_.clear();
      std::vector<std::string> keys;
      for (const auto& [key, route] : current_) keys.push_back(key);
      subscribed_.insert(keys.begin(), keys.end());
      return encode_subscription(keys);
    };
    socket =
        co_await changecast::resubscribe(*connection_, socket_path_, std::move(subscription), kLog);
    co_await catch_up(socket);
    kLog.info("Change notifications are followed again; settings caught up");
    followed_again_.send();
  }
}

asio::awaitable<QueryResult<RedisListener::SettingValues>> RedisListener::read_settings() const {
  std::vector<odstore::GetSubindexRequest> requests;
  for (const auto& [key, route] : current_) {
    if (!route.kind) continue;
    for (const std::uint8_t s : followed_subindices(*route.kind))
      requests.push_back(odstore::GetSubindexRequest{key, false, s});
  }
  SettingValues values;
  if (requests.empty()) co_return values;
  auto replies =
      co_await RedisQueryTool::query_pipeline(connection_, "GET_SUBINDEX_HASH", requests);
  if (!replies) co_return common::fail(std::move(replies).error());
  for (std::size_t i = 0; i < requests.size() && i < replies->size(); ++i) {
    // Subindices an object does not have are simply not followed.
    if (!(*replies)[i]) continue;
    values.emplace(changecast::Where{std::string(requests[i].key), requests[i].subindex},
                   std::move(*(*replies)[i]));
  }
  co_return values;
}

asio::awaitable<void> RedisListener::reset_trigger(const std::string& key, std::uint8_t subindex,
                                                   const odstore::SubindexValue& value) const {
  const odstore::SetSubindexRequest request{key, false, subindex, zero_like(value)};
  auto written = co_await RedisQueryTool::query<SetSubindexHash>(connection_, request);
  if (!written || !*written)
    kLog.error("Internal error : failed to set the emergency trigger back to 0.");
}

asio::awaitable<void> RedisListener::catch_up(Socket& socket) {
  held_.begin_catch_up();
  auto now = co_await read_settings();
  if (!now) {
    // Nothing is caught up now: a server back again, or an object replaced, ends the stream
    // again and the next catch-up reads them.
    kLog.error("Internal error : failed to read the followed settings - " + now.error().message);
    co_return;
  }
  for (auto& [where, value] : *now) {
    if (where.key == kErrorFieldKey) {
      // An emergency written while nobody listened is not raised now; its trigger goes back to 0,
      // so that the next emergency written there is a change again.
      if (!is_zero(value)) co_await reset_trigger(where.key, where.subindex, value);
      continue;
    }
    if (!held_.caught_up({where.key, where.subindex}, value)) continue;
    // Routed like a notification, but only as a setting: no TPDO event and no emergency.
    const Notification changed{where.key, where.subindex, value};
    co_await route(socket, changed, true);
  }
}

}  // namespace nodeherald
