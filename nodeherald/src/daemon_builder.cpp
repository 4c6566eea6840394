/*
 * Start-up runs in three stages on one builder passed by value. add_interfaces opens a CAN socket
 * for each interface name and gives it its own channels, broker and shared cells. build reads the
 * PDO counts from the ODWEAVE list and configures each daemon in order into the one cache they all
 * share, so fields a later daemon writes replace those of an earlier one; it then stores the key
 * kinds and the index of TPDOs by object. run spawns each daemon's tasks detached and awaits the
 * Redis change listener, whose result becomes the result of start-up.
 */
#include "daemon_builder.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon_configuration.hpp"
#include "daemon_run.hpp"
#include "io_error_kind.hpp"
#include "message_broker.hpp"
#include "redis_listener.hpp"

namespace nodeherald {

common::Result<DaemonBuilder, common::Error> DaemonBuilder::add_interfaces(
    DaemonBuilder builder, const std::vector<std::string>& sockets) {
  // Interfaces are opened in the given order. On the first failure the builder, with every daemon
  // added so far, is dropped and only the error comes back.
  for (const std::string& name : sockets) {
    auto socket = canopen::CanSocket::open(builder.executor_, name);
    if (!socket) {
      const std::error_code& error = socket.error();
      return common::fail(
          common::Error("Internal error occured when trying to open a CAN bus connection. " +
                        error.message() + ", " + std::string(io_error_kind_description(error))));
    }
    // The socket moves into shared ownership because the receive and transmit loops hold it
    // together.
    auto shared_socket = std::make_shared<canopen::CanSocket>(std::move(socket).value());
    // The index is read from the opened socket; configure_link later passes it to the netlink
    // calls.
    const std::uint32_t index = shared_socket->interface_index();
    auto [frame_count_sender, frame_count_receiver] =
        common::make_channel<FrameCountEvent>(builder.executor_, kChannelCapacity);
    // The broker gets a copy of the sender, so the counts it reports reach the same receiver as
    // the daemon's own.
    auto [broker, broker_receivers] = MessageBroker::create(builder.executor_, frame_count_sender);
    auto [tx_sender, tx_receiver] =
        common::make_channel<TxBatch>(builder.executor_, kChannelCapacity);

    // node_id stays 0 until configure_daemon stores the value read from the dictionary. nmt_state
    // starts at kInitialNmtState, and the four frame counters start at zero.
    builder.daemons_.push_back(Daemon{
        .interface_name = name,
        .interface_index = index,
        .connection = builder.connection_,
        .socket = std::move(shared_socket),
        .frame_count_sender = std::move(frame_count_sender),
        .frame_count_receiver = std::move(frame_count_receiver),
        .tx_sender = std::move(tx_sender),
        .tx_receiver = std::move(tx_receiver),
        .broker = std::make_shared<MessageBroker>(std::move(broker)),
        .nmt_receiver = std::move(broker_receivers.nmt),
        .pdo_receiver = std::move(broker_receivers.pdo),
        .sdo_receiver = std::move(broker_receivers.sdo),
        .nmt_state = std::make_shared<common::AsyncRwLocked<std::uint8_t>>(kInitialNmtState),
        .node_id = std::make_shared<std::atomic<std::uint8_t>>(0),
        .frame_counters = std::make_shared<std::array<std::atomic<std::uint32_t>, 4>>(),
    });
  }
  return builder;
}

namespace {

namespace asio = boost::asio;
using common::Error;

// Counts values that contain `text` anywhere, not only as a whole. For example, values "RPDO
// Receive A" and "Receive B" with text "Receive" give 2.
std::size_t count_containing(const std::map<std::uint16_t, std::string>& map,
                             std::string_view text) {
  std::size_t count = 0;
  for (const auto& [index, key] : map)
    if (key.find(text) != std::string::npos) ++count;
  return count;
}

// Which TPDOs map each (index, subindex), each TPDO once per entry, in TPDO order.
asio::awaitable<common::Result<void, Error>> index_tpdo_mappings(const Connection& connection,
                                                                 const SharedCache& cache,
                                                                 std::uint16_t tpdo_count) {
  // Reads each TPDO's subindex 0 for its number of entries, then each entry by itself. The first
  // failed read ends the whole indexing.
  for (unsigned n = 1; n <= tpdo_count; ++n) {
    const std::string key = kTpdoMappingPrefix + std::to_string(n);
    auto count = co_await read_setting<std::uint8_t>(
        connection, key, 0,
        "Internal error : mismatched \"Number of Entries\" type when initializing TPDO "
        "Mappings №" +
            std::to_string(n) + ".");
    if (!count) co_return common::fail(std::move(count).error());
    for (unsigned m = 1; m <= *count; ++m) {
      auto entry = co_await read_setting<std::uint32_t>(
          connection, key, static_cast<std::uint8_t>(m),
          "Internal error : mismatched \"PDO " + std::to_string(n) + " Mapping for variable №" +
              std::to_string(m) + "\" type when initializing TPDO Mappings.");
      if (!entry) co_return common::fail(std::move(entry).error());
      const MappingValue value = MappingValue::of(*entry);
      cache->write([&](CacheStorage& storage) {
        auto& numbers = storage.tpdos_by_object[{value.index, value.subindex}];
        // n only grows, so each list stays in TPDO order. A TPDO that maps the same object twice
        // is listed once.
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end())
          numbers.push_back(static_cast<std::uint16_t>(n));
      });
    }
  }
  co_return common::Result<void, Error>();
}

}  // namespace

// One kind per parameter key and per mapping key of every RPDO and TPDO, plus four fixed keys. The
// map assignment lets a later key overwrite an equal earlier one.
KeyKindMap base_key_kinds(std::uint16_t rpdo_count, std::uint16_t tpdo_count) {
  KeyKindMap kinds;
  for (unsigned n = 1; n <= rpdo_count; ++n) {
    kinds[kRpdoMappingPrefix + std::to_string(n)] = KeyKind::RpdoMapping;
    kinds[kRpdoParameterPrefix + std::to_string(n)] = KeyKind::RpdoParameter;
  }
  for (unsigned n = 1; n <= tpdo_count; ++n) {
    kinds[kTpdoMappingPrefix + std::to_string(n)] = KeyKind::TpdoMapping;
    kinds[kTpdoParameterPrefix + std::to_string(n)] = KeyKind::TpdoParameter;
  }
  kinds[kConsumerHeartbeatKey] = KeyKind::HeartbeatConsumer;
  kinds[kBaudrateKey] = KeyKind::Baudrate;
  kinds[kNodeIdKey] = KeyKind::NodeId;
  kinds[kErrorFieldKey] = KeyKind::ErrorField;
  return kinds;
}

asio::awaitable<common::Result<DaemonBuilder, Error>> DaemonBuilder::build(DaemonBuilder builder) {
  // The outer result carries a failed query and the inner one a dictionary error reply; each is
  // turned into its own message.
  auto odweave = co_await RedisQueryTool::query<OdstoreList>(builder.connection_, {"ODWEAVE"});
  if (!odweave) co_return common::fail(Error(std::move(odweave).error().message));
  if (!*odweave) co_return common::fail(Error(debug_text(odweave->error())));
  // The count of matching entries is halved, with integer division. For example, 8 values
  // containing "Receive" give 4 RPDOs, and 9 also give 4.
  builder.rpdo_count_ =
      static_cast<std::uint16_t>(count_containing(odweave->value(), "Receive") / 2);
  builder.tpdo_count_ =
      static_cast<std::uint16_t>(count_containing(odweave->value(), "Transmit") / 2);

  for (Daemon& daemon : builder.daemons_) {
    auto configured =
        co_await configure_daemon(daemon, builder.cache_, builder.rpdo_count_, builder.tpdo_count_);
    if (!configured) co_return common::fail(std::move(configured).error());
  }

  // The kinds are computed first but stored only after indexing succeeds, so a failed indexing
  // leaves key_kinds unchanged.
  KeyKindMap kinds = base_key_kinds(builder.rpdo_count_, builder.tpdo_count_);
  if (auto indexed =
          co_await index_tpdo_mappings(builder.connection_, builder.cache_, builder.tpdo_count_);
      !indexed)
    co_return common::fail(std::move(indexed).error());
  builder.cache_->write([&](CacheStorage& storage) { storage.key_kinds = std::move(kinds); });
  co_return builder;
}

// The listener is built before any daemon starts, so each daemon takes its subscription before
// listener.run() begins delivering.
asio::awaitable<common::Result<void, Error>> DaemonBuilder::run(DaemonBuilder builder) {
  RedisListener listener(builder.cache_, kChannelCapacity, builder.connection_);
  for (Daemon& daemon : builder.daemons_) {
    // Each daemon is moved out of the builder. Because it runs detached, a failure inside one of
    // them is not part of the result returned here.
    asio::co_spawn(builder.executor_,
                   run_daemon(std::move(daemon), listener.subscribe(), builder.cache_),
                   asio::detached);
  }
  co_return co_await listener.run();
}

}  // namespace nodeherald
