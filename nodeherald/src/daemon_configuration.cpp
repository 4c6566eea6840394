/*
 * Configures one CAN interface at start, in a fixed order. First come the link's bit rate, restart
 * delay and bringing it up, then the node id, which must be 1 to 127. Next the ODWEAVE and
 * CANOPEN_SYSTEM_MAPPINGS lists are stored, followed by the RPDO, TPDO and TPDO event-timer
 * records, the announcement frames and the heartbeat consumers. Every value comes from a
 * dictionary read, and the first failure stops the sequence. Each cache step builds its tables
 * locally and writes them in one locked write, so a failure partway through a step leaves that
 * step's fields unchanged. PDO mappings are resolved against the CANOPEN_SYSTEM_MAPPINGS list,
 * which is why that list is read before them.
 */
#include "daemon_configuration.hpp"

#include <utility>

#include "canopen-core/can-socket/can_netlink.hpp"
#include "common/log/log.hpp"
#include "heartbeat.hpp"
#include "key_kind.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

namespace asio = boost::asio;
using common::Error;

namespace {

constexpr logging::Target kLog("nodeherald::daemon");

// The netlink error code that link_failure may accept for the bit-rate and restart settings.
constexpr int kBusy = -16;
// Consumer heartbeat subindices 1 to 127 are read, one request each.
constexpr std::uint8_t kHeartbeatSubindices = 127;

template <class T>
using Read = common::Result<T, Error>;

std::string number(unsigned n) {
  return std::to_string(n);
}

asio::awaitable<Read<std::map<std::uint16_t, std::string>>> list(const Connection& connection,
                                                                 std::string_view key) {
  auto reply = co_await RedisQueryTool::query<OdstoreList>(connection, {key});
  if (!reply) co_return common::fail(Error(std::move(reply).error().message));
  if (!*reply) co_return common::fail(Error(debug_text(reply->error())));
  co_return std::move(*reply).value();
}

// A link operation's failure as configuration sees it; EBUSY, where accepted, is none.
std::optional<Error> link_failure(const common::Result<void, canopen::CanNetlinkError>& result,
                                  bool busy_accepted) {
  // Failures of a kind other than an error response pass through with their own message, whatever
  // busy_accepted says.
  if (result) return std::nullopt;
  const canopen::CanNetlinkError& error = result.error();
  if (error.kind != canopen::CanNetlinkError::Kind::ErrorResponse) return Error(error.message());
  if (busy_accepted && error.code == kBusy) {
    kLog.info("Netlink returned ERROR_CODE (-16), CAN interface already set");
    return std::nullopt;
  }
  return Error("Netlink returned ERROR_CODE " + std::to_string(error.code));
}

// The transmission type's class, with the classes not served taken as asynchronous. An RPDO of
// types 1 to 240 is served: its writes wait for the next SYNC, as with type 0.
TransmissionTypeClass served_class(std::uint8_t type, std::string_view pdo, unsigned n) {
  const TransmissionTypeClass found = classify_transmission_type(type);
  if (found == TransmissionTypeClass::SynchronousCyclic && pdo == "RPDO") return found;
  if (found == TransmissionTypeClass::SynchronousCyclic) {
    kLog.warn("Synchronous Cyclic Transmition Type isn't allowed. Transmition type of " +
              std::string(pdo) + " №" + number(n) +
              " will be asynchronous. Please reset parameter if it's critical.");
    return TransmissionTypeClass::Asynchronous;
  }
  if (found == TransmissionTypeClass::RtrOnly) {
    kLog.warn(
        "Synchronous RTR and Asynchronous Transmition Type isn't allowed. Transmition type "
        "of " +
        std::string(pdo) + " №" + number(n) +
        " will be asynchronous. Please reset parameter if it's critical.");
    return TransmissionTypeClass::Asynchronous;
  }
  return found;
}

// A mapping record as read: its count and its raw entries 1 ... count.
struct MappingRecord {
  std::uint8_t count = 0;
  std::vector<std::uint32_t> entries;
};

// Reads subindex 0 and then each entry with a command of its own.
template <class EntryMismatch>
asio::awaitable<Read<MappingRecord>> read_mapping(const Connection& connection,
                                                  const std::string& key,
                                                  std::string count_mismatch,
                                                  EntryMismatch entry_mismatch) {
  // A count of 0 reads no entries and gives an empty record. Because the count is an uint8_t, at
  // most 255 entries follow.
  auto count = co_await read_setting<std::uint8_t>(connection, key, 0, std::move(count_mismatch));
  if (!count) co_return common::fail(std::move(count).error());
  MappingRecord record{*count, {}};
  for (unsigned m = 1; m <= *count; ++m) {
    auto entry = co_await read_setting<std::uint32_t>(connection, key, static_cast<std::uint8_t>(m),
                                                      entry_mismatch(m));
    if (!entry) co_return common::fail(std::move(entry).error());
    record.entries.push_back(*entry);
  }
  co_return record;
}

// The entries in order; one whose index CANOPEN_SYSTEM_MAPPINGS does not map is logged and kept
// as a placeholder of its length.
template <class Missing>
std::vector<PdoMappingEntry> resolve(const std::vector<std::uint32_t>& entries,
                                     const std::map<std::uint16_t, std::string>& keys_by_index,
                                     Missing missing_text) {
  // Output position i matches input entry i. An unmapped index still gets an entry with an empty
  // key and its own index, subindex and length, so the lengths of the entries after it stay in
  // place.
  std::vector<PdoMappingEntry> mapping;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MappingValue value = MappingValue::of(entries[i]);
    const auto key = keys_by_index.find(value.index);
    if (key == keys_by_index.end()) {
      kLog.error(missing_text(value.index, static_cast<unsigned>(i + 1)));
      mapping.push_back({std::string(), value.index, value.subindex, value.length});
      continue;
    }
    mapping.push_back({key->second, value.index, value.subindex, value.length});
  }
  return mapping;
}

std::string rpdo_missing_index(unsigned n, std::uint16_t index, unsigned m) {
  return "Error : Index " + number(index) +
         " isn't contains in CANOPEN_SYSTEM_MAPPINGS. Please check RPDO " + number(n) +
         " Mapping for an application object " + number(m) + ".";
}
std::string tpdo_missing_index(unsigned n, std::uint16_t index, unsigned m) {
  return "Error : Index " + number(index) +
         " isn't contains in CANOPEN_SYSTEM_MAPPINGS. Please check TPDO " + number(n) +
         " Mapping for a process data variable " + number(m) + ".";
}

// The settings of the link: bit timing, restart delay, up.
asio::awaitable<Configured> configure_link(const Daemon& daemon) {
  // Bit rate and restart delay come from subindex 1 of their keys. A busy reply from setting
  // either is accepted, so link_up is reached only after both were set or reported busy.
  const Connection& c = daemon.connection;
  auto bitrate = co_await read_setting<std::uint32_t>(
      c, kBaudrateKey, 1,
      "Internal error : mismatched \"Baudrate\" type when parsing \"CANopen/Baudrate\".");
  if (!bitrate) co_return common::fail(std::move(bitrate).error());
  if (auto failed =
          link_failure(canopen::CanNetlink::set_bitrate(daemon.interface_index, *bitrate,
                                                        canopen::netlink::default_sample_point),
                       true))
    co_return common::fail(std::move(*failed));

  auto restart_ms = co_await read_setting<std::uint16_t>(
      c, kRestartMsKey, 1,
      "Internal error : mismatched \"CAN Bus Restart MS\" type when parsing \"CANopen/CAN Bus "
      "Restart MS\".");
  if (!restart_ms) co_return common::fail(std::move(restart_ms).error());
  if (auto failed = link_failure(
          canopen::CanNetlink::set_restart_ms(daemon.interface_index, *restart_ms), true))
    co_return common::fail(std::move(*failed));

  // A busy reply is not accepted here; it fails the configuration.
  if (auto failed = link_failure(canopen::CanNetlink::link_up(daemon.interface_index), false))
    co_return common::fail(std::move(*failed));
  co_return Configured();
}

// What both kinds of PDO read from their two records.
struct PdoRecord {
  std::string parameter_key;
  std::string mapping_key;
  std::uint32_t cob_id = 0;
  TransmissionTypeClass served = TransmissionTypeClass::Asynchronous;
  std::uint16_t inhibit_time = 0;
  std::uint16_t event_timer = 0;  // read for RPDOs only
  MappingRecord mapping;
};

// Reads the parameter record's subindex 1 (COB ID), 2 (transmission type), 3 (inhibit time) and,
// for an RPDO only, 5 (event timer), then the mapping record. The record is filled only once every
// parameter read has succeeded.
asio::awaitable<Read<PdoRecord>> read_pdo(const Connection& c, bool receive, unsigned n) {
  const std::string name = receive ? "RPDO" : "TPDO";
  PdoRecord record;
  record.parameter_key = (receive ? kRpdoParameterPrefix : kTpdoParameterPrefix) + number(n);
  record.mapping_key = (receive ? kRpdoMappingPrefix : kTpdoMappingPrefix) + number(n);
  const std::string& parameter = record.parameter_key;
  const std::string pdo = "Internal error : mismatched " + name + " №" + number(n);
  auto cob_id = co_await read_setting<std::uint32_t>(c, parameter, 1, pdo + " COB ID type.");
  if (!cob_id) co_return common::fail(std::move(cob_id).error());
  // The TPDO's text has no blank before the number. (Formed before the co_await: GCC 12
  // mishandles temporaries of a conditional expression inside one.)
  std::string type_mismatch = pdo + " Transmition Type type.";
  if (!receive)
    type_mismatch = "Internal error : mismatched TPDO№" + number(n) + " Transmition Type type.";
  auto type = co_await read_setting<std::uint8_t>(c, parameter, 2, std::move(type_mismatch));
  if (!type) co_return common::fail(std::move(type).error());
  auto inhibit = co_await read_setting<std::uint16_t>(c, parameter, 3, pdo + " Inhibit Time type.");
  if (!inhibit) co_return common::fail(std::move(inhibit).error());
  if (receive) {
    auto timer = co_await read_setting<std::uint16_t>(c, parameter, 5, pdo + " Event Timer type.");
    if (!timer) co_return common::fail(std::move(timer).error());
    record.event_timer = *timer;
  }
  record.cob_id = *cob_id;
  // Classified only after all parameter reads succeed, so a warning is logged only for a PDO whose
  // parameters were read in full.
  record.served = served_class(*type, name, n);
  record.inhibit_time = *inhibit;

  const std::string& mapping_key = record.mapping_key;
  auto mapping =
      co_await read_mapping(c, mapping_key, pdo + " Number of Entries type.", [&](unsigned m) {
        return "Internal error : mismatched \"PDO " + number(n) + " Mapping for object " +
               number(m) + "\" type when parsing \"" + mapping_key + "\".";
      });
  if (!mapping) co_return common::fail(std::move(mapping).error());
  record.mapping = std::move(mapping).value();
  co_return record;
}

// The fields both kinds of entry take from their records.
template <class Entry, class Missing>
void fill_entry(Entry& entry, PdoRecord&& record, unsigned n,
                const std::map<std::uint16_t, std::string>& keys, Missing missing_text) {
  entry.inhibit_time = milliseconds(record.inhibit_time);
  entry.mapping = resolve(record.mapping.entries, keys, missing_text);
  entry.cob_id = record.cob_id;
  entry.number = static_cast<std::uint16_t>(n);
  entry.transmission_class = record.served;
  // entry_count comes from subindex 0, and raw_mapping holds exactly that many entries, because
  // read_mapping reads one entry per count.
  entry.entry_count = record.mapping.count;
  entry.raw_mapping = std::move(record.mapping.entries);
}

asio::awaitable<Configured> configure_rpdos(const Daemon& daemon, const SharedCache& cache,
                                            std::uint16_t count,
                                            const std::map<std::uint16_t, std::string>& keys) {
  // Slot 0 is a default entry, so RPDO n sits at index n.
  std::vector<RpdoEntry> rpdos(1);
  std::map<std::string, std::uint16_t> numbers_by_key;
  std::map<std::uint32_t, std::vector<std::uint16_t>> by_cob_id;
  // The smallest nonzero event timer wins. For example, timers 0, 500 and 200 give 200, and with
  // no nonzero timer the period stays 65535.
  std::uint16_t timer_period = 65535;
  for (unsigned n = 1; n <= count; ++n) {
    auto record = co_await read_pdo(daemon.connection, true, n);
    if (!record) co_return common::fail(std::move(record).error());
    if (record->event_timer != 0 && record->event_timer < timer_period)
      timer_period = record->event_timer;

    // Both of the RPDO's keys map to n, so a change to either key finds the same RPDO.
    numbers_by_key[record->parameter_key] = static_cast<std::uint16_t>(n);
    numbers_by_key[record->mapping_key] = static_cast<std::uint16_t>(n);
    // An RPDO whose COB ID yields no identifier is left out of by_cob_id. Several RPDOs on one
    // identifier share a list, in RPDO order.
    if (const auto identifier = canopen::rpdo_identifier(record->cob_id))
      by_cob_id[identifier->raw()].push_back(static_cast<std::uint16_t>(n));
    RpdoEntry entry;
    entry.event_timer = milliseconds(record->event_timer);
    entry.last_accepted = Clock::now();
    fill_entry(entry, std::move(record).value(), n, keys,
               [n](std::uint16_t index, unsigned m) { return rpdo_missing_index(n, index, m); });
    rpdos.push_back(std::move(entry));
  }
  // All RPDO tables are replaced in one write, after every record was read.
  cache->write([&](CacheStorage& storage) {
    storage.rpdos = std::move(rpdos);
    storage.rpdo_numbers_by_key = std::move(numbers_by_key);
    storage.rpdos_by_cob_id = std::move(by_cob_id);
    storage.rpdo_timer_period = timer_period;
  });
  co_return Configured();
}

asio::awaitable<Configured> configure_tpdos(const Daemon& daemon, const SharedCache& cache,
                                            std::uint16_t count,
                                            const std::map<std::uint16_t, std::string>& keys) {
  // Slot 0 is a default entry, so TPDO n sits at index n, as with the RPDOs.
  std::vector<TpdoEntry> tpdos(1);
  std::map<std::string, std::uint16_t> numbers_by_key;
  for (unsigned n = 1; n <= count; ++n) {
    auto record = co_await read_pdo(daemon.connection, false, n);
    if (!record) co_return common::fail(std::move(record).error());

    numbers_by_key[record->parameter_key] = static_cast<std::uint16_t>(n);
    numbers_by_key[record->mapping_key] = static_cast<std::uint16_t>(n);
    TpdoEntry entry;
    entry.last_sent = Clock::now();
    fill_entry(entry, std::move(record).value(), n, keys,
               [n](std::uint16_t index, unsigned m) { return tpdo_missing_index(n, index, m); });
    tpdos.push_back(std::move(entry));
  }
  cache->write([&](CacheStorage& storage) {
    storage.tpdos = std::move(tpdos);
    storage.tpdo_numbers_by_key = std::move(numbers_by_key);
  });
  co_return Configured();
}

// TPDOs are grouped by their nonzero event timer. For example, TPDOs 1 and 3 with 100 and TPDO 2
// with 0 give one group, 100 → {1, 3}. Parameters are read again here, and a TPDO with timer 0
// skips its mapping read entirely.
asio::awaitable<Configured> configure_event_timers(
    const Daemon& daemon, const SharedCache& cache, std::uint16_t count,
    const std::map<std::uint16_t, std::string>& keys) {
  const Connection& c = daemon.connection;
  std::map<std::uint16_t, std::vector<EventTimerTpdo>> groups;
  for (unsigned n = 1; n <= count; ++n) {
    const std::string parameter = kTpdoParameterPrefix + number(n);
    const std::string mapping_key = kTpdoMappingPrefix + number(n);
    const auto mismatch = [](std::string_view what, const std::string& key) {
      return "Internal error : mismatched \"" + std::string(what) + "\" type when parsing \"" +
             key + "\".";
    };
    auto cob_id =
        co_await read_setting<std::uint32_t>(c, parameter, 1, mismatch("COB ID", parameter));
    if (!cob_id) co_return common::fail(std::move(cob_id).error());
    auto timer =
        co_await read_setting<std::uint16_t>(c, parameter, 5, mismatch("Event Timer", parameter));
    if (!timer) co_return common::fail(std::move(timer).error());
    if (*timer == 0) continue;

    auto entry_count = co_await read_setting<std::uint8_t>(
        c, mapping_key, 0, mismatch("Number of Entries", mapping_key));
    if (!entry_count) co_return common::fail(std::move(entry_count).error());
    std::vector<odstore::GetSubindexRequest> requests;
    for (unsigned m = 1; m <= *entry_count; ++m)
      requests.push_back({mapping_key, false, static_cast<std::uint8_t>(m)});
    // All entries of one mapping go as one pipeline, and the replies come back in request order,
    // so reply i belongs to entry i + 1.
    auto replies = co_await RedisQueryTool::query_pipeline(c, GetSubindex::name, requests);
    if (!replies) co_return common::fail(Error(std::move(replies).error().message));
    std::vector<std::uint32_t> entries;
    for (std::size_t i = 0; i < replies->size(); ++i) {
      const ValueReply& reply = (*replies)[i];
      // Any failed or mistyped reply fails the whole step, so groups already collected for earlier
      // TPDOs are never written.
      if (!reply) co_return common::fail(Error(debug_text(reply.error())));
      const auto* value = std::get_if<std::uint32_t>(&reply.value());
      if (value == nullptr)
        co_return common::fail(Error(mismatch(
            "PDO " + number(n) + " Mapping for variable " + number(static_cast<unsigned>(i + 1)),
            mapping_key)));
      entries.push_back(*value);
    }
    groups[*timer].push_back(
        {resolve(entries, keys,
                 [n](std::uint16_t index, unsigned m) { return tpdo_missing_index(n, index, m); }),
         *cob_id, static_cast<std::uint16_t>(n)});
  }
  cache->write([&](CacheStorage& storage) { storage.event_timer_groups = std::move(groups); });
  co_return Configured();
}

// Kind 0 counts the frames handed over before the write, and kind 1 counts those written: the
// write's result divided by the size of one raw frame. A closed counting channel is only logged,
// while a failed write fails the configuration.
asio::awaitable<Configured> announce(Daemon& daemon, std::uint8_t node_id) {
  const TxBatch frames = announcement_batch(node_id);
  // Awaited into a local: GCC 12 resumes a coroutine twice when the awaited call takes a
  // temporary inside an `if` condition.
  const FrameCountEvent handed_over{0, static_cast<std::uint32_t>(frames.size())};
  const bool counted = co_await daemon.frame_count_sender.send(handed_over);
  if (!counted) kLog.error("Internal error occured while counting TX frames. channel closed");
  auto written = co_await daemon.socket->send_frames(frames);
  if (!written) co_return common::fail(Error(written.error().message()));
  const FrameCountEvent on_the_bus{
      1, static_cast<std::uint32_t>(*written / sizeof(canopen::CanFrame::Raw))};
  const bool counted_written = co_await daemon.frame_count_sender.send(on_the_bus);
  if (!counted_written)
    kLog.error("Internal error occured while counting TX frames. channel closed");
  co_return Configured();
}

// The 127 subindices are read as one pipeline. consumer_entries keeps every raw entry by subindex,
// and heartbeat_consumers keeps only the entries in use.
asio::awaitable<Configured> configure_heartbeat_consumers(const Daemon& daemon,
                                                          const SharedCache& cache) {
  std::vector<odstore::GetSubindexRequest> requests;
  for (unsigned s = 1; s <= kHeartbeatSubindices; ++s)
    requests.push_back({kConsumerHeartbeatKey, false, static_cast<std::uint8_t>(s)});
  auto replies =
      co_await RedisQueryTool::query_pipeline(daemon.connection, GetSubindexHash::name, requests);
  if (!replies) co_return common::fail(Error(std::move(replies).error().message));
  std::vector<std::uint32_t> entries;
  for (const ValueReply& reply : *replies) {
    if (!reply) co_return common::fail(Error(debug_text(reply.error())));
    const auto* value = std::get_if<std::uint32_t>(&reply.value());
    // Another variant counts as 100: node 0, 100 ms, an unused entry.
    entries.push_back(value != nullptr ? *value : 100);
  }
  auto consumers = heartbeat_consumers_of(entries);
  cache->write([&](CacheStorage& storage) {
    storage.heartbeat_consumers = std::move(consumers);
    // Cleared first, so subindices from an earlier configuration do not remain.
    storage.consumer_entries.clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
      storage.consumer_entries[static_cast<std::uint8_t>(i + 1)] = entries[i];
  });
  co_return Configured();
}

}  // namespace

std::map<std::uint8_t, HeartbeatConsumerRecord> heartbeat_consumers_of(
    const std::vector<std::uint32_t>& entries) {
  std::map<std::uint8_t, HeartbeatConsumerRecord> consumers;
  for (const std::uint32_t entry : entries) {
    if (!consumer_entry_in_use(entry)) continue;
    // For example, entry 0x000501F4 gives node 5 with 500 ms. The record's other two fields start
    // as nullopt and false.
    consumers[static_cast<std::uint8_t>(entry >> 16)] = HeartbeatConsumerRecord{
        milliseconds(static_cast<std::uint16_t>(entry)), std::nullopt, false};
  }
  return consumers;
}

asio::awaitable<Configured> configure_daemon(Daemon& daemon, const SharedCache& cache,
                                             std::uint16_t rpdo_count, std::uint16_t tpdo_count) {
  const Connection& c = daemon.connection;
  if (auto link = co_await configure_link(daemon); !link) co_return link;

  auto node_id = co_await read_setting<std::uint8_t>(
      c, kNodeIdKey, 1,
      "Internal error : mismatched \"CANopen Node Id 1\" type when parsing \"CANopen Node Id\".");
  if (!node_id) co_return common::fail(std::move(node_id).error());
  // Node 0 would put emergencies on the SYNC identifier; above 127 is no CANopen node.
  if (*node_id < 1 || *node_id > 127)
    co_return common::fail(Error("Node id " + number(*node_id) + " is outside 1..127"));
  // Stored before the later steps; announce sends with this id.
  daemon.node_id->store(*node_id);

  auto odweave = co_await list(c, "ODWEAVE");
  if (!odweave) co_return common::fail(std::move(odweave).error());
  cache->write([&](CacheStorage& storage) { storage.odweave = *odweave; });

  auto system = co_await list(c, "CANOPEN_SYSTEM_MAPPINGS");
  if (!system) co_return common::fail(std::move(system).error());
  std::map<std::string, std::vector<std::uint16_t>> indices_by_key;
  // Inverts index → key. A key listed under several indices collects them all, in ascending index
  // order.
  for (const auto& [index, key] : *system) indices_by_key[key].push_back(index);
  cache->write([&](CacheStorage& storage) {
    storage.keys_by_index = *system;
    storage.tpdo_indices_by_key = std::move(indices_by_key);
  });

  // The RPDO, TPDO and event-timer steps each stop the sequence on failure, before anything is put
  // on the bus.
  if (auto done = co_await configure_rpdos(daemon, cache, rpdo_count, *system); !done)
    co_return done;
  if (auto done = co_await configure_tpdos(daemon, cache, tpdo_count, *system); !done)
    co_return done;
  if (auto done = co_await configure_event_timers(daemon, cache, tpdo_count, *system); !done)
    co_return done;
  // The announcement is sent only after every dictionary read and cache write above has succeeded.
  if (auto done = co_await announce(daemon, *node_id); !done) co_return done;
  co_return co_await configure_heartbeat_consumers(daemon, cache);
}

}  // namespace nodeherald
