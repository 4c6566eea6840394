// The process-wide PDO cache: the PDO records, the CANopen index maps and the monitored nodes,
// read at start and kept current by the settings handler. One per process, shared by every
// daemon behind a read-write lock that is never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canopen-core/pdo.hpp"
#include "common/result.hpp"
#include "common/rw_locked.hpp"
#include "key_kind.hpp"
#include "odstore/channel.hpp"
#include "odstore/types.hpp"

namespace nodeherald {

using Clock = std::chrono::steady_clock;

using canopen::classify_transmission_type;
using canopen::TransmissionTypeClass;

// One mapped object of a PDO, in mapping order. An entry whose index CANOPEN_SYSTEM_MAPPINGS does
// not map has no key: it still takes its bits (zeros in a TPDO, skipped in an RPDO), so that the
// entries after it keep their places in the frame.
struct PdoMappingEntry {
  std::string key;  // the object key CANOPEN_SYSTEM_MAPPINGS gives the index; empty: no object
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint8_t length = 0;  // bits
  bool is_placeholder() const noexcept { return key.empty(); }
  friend bool operator==(const PdoMappingEntry&, const PdoMappingEntry&) = default;
};

// A mapping value: index in bits 31-16, subindex in bits 15-8, length in bits 7-0.
struct MappingValue {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint8_t length = 0;
  static MappingValue of(std::uint32_t value) noexcept {
    return {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
  }
};

struct TpdoEntry {
  std::chrono::nanoseconds inhibit_time{0};
  Clock::time_point last_sent{};
  std::vector<PdoMappingEntry> mapping;
  std::uint32_t cob_id = 0;
  std::uint16_t number = 0;
  TransmissionTypeClass transmission_class = TransmissionTypeClass::Asynchronous;
  // The mapping record as the dictionary holds it (subindex 0 and the raw entries 1...), so that
  // a master can change the number of mapped objects at run time.
  std::uint8_t entry_count = 0;
  std::vector<std::uint32_t> raw_mapping;
  friend bool operator==(const TpdoEntry&, const TpdoEntry&) = default;
};

struct RpdoEntry {
  std::chrono::nanoseconds event_timer{0};  // 0: no reception deadline
  std::optional<Clock::time_point> last_received;
  bool in_time = false;
  std::chrono::nanoseconds inhibit_time{0};
  Clock::time_point last_accepted{};
  std::vector<PdoMappingEntry> mapping;
  std::uint32_t cob_id = 0;
  std::uint16_t number = 0;
  TransmissionTypeClass transmission_class = TransmissionTypeClass::Asynchronous;
  std::uint8_t entry_count = 0;
  std::vector<std::uint32_t> raw_mapping;
  friend bool operator==(const RpdoEntry&, const RpdoEntry&) = default;
};

// A TPDO sent by its event timer: copies taken when the timer was set.
struct EventTimerTpdo {
  std::vector<PdoMappingEntry> mapping;
  std::uint32_t cob_id = 0;
  std::uint16_t number = 0;
  friend bool operator==(const EventTimerTpdo&, const EventTimerTpdo&) = default;
};

// A node whose heartbeat this node watches.
struct HeartbeatConsumerRecord {
  std::chrono::nanoseconds heartbeat_time{0};
  // The last heartbeat; empty until the first one (watching starts with it).
  std::optional<Clock::time_point> last_heartbeat;
  bool lost = false;
  friend bool operator==(const HeartbeatConsumerRecord&, const HeartbeatConsumerRecord&) = default;
};

struct CacheStorage {
  // ODWEAVE: object index to object key.
  std::map<std::uint16_t, std::string> odweave;
  // CANOPEN_SYSTEM_MAPPINGS: object index to object key, and each key's indices.
  std::map<std::uint16_t, std::string> keys_by_index;
  std::map<std::string, std::vector<std::uint16_t>> tpdo_indices_by_key;

  // Indexed by PDO number; position 0 is a placeholder with an empty mapping.
  std::vector<RpdoEntry> rpdos{RpdoEntry{}};
  std::vector<TpdoEntry> tpdos{TpdoEntry{}};
  // Parameter and mapping object keys to their PDO number.
  std::map<std::string, std::uint16_t> rpdo_numbers_by_key;
  std::map<std::string, std::uint16_t> tpdo_numbers_by_key;
  // (index, subindex) to the TPDOs mapping it, each number once, in reading order.
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint16_t>> tpdos_by_object;
  // The 11-bit identifier an RPDO receives on (canopen::rpdo_identifier of its COB-ID) to the
  // RPDOs with it; an RPDO whose COB-ID gives no identifier is in no list.
  std::map<std::uint32_t, std::vector<std::uint16_t>> rpdos_by_cob_id;
  std::uint16_t rpdo_timer_period = 65535;  // ms; the smallest nonzero RPDO event timer
  // Event-timer period in ms (never 0) to the TPDOs with that period.
  std::map<std::uint16_t, std::vector<EventTimerTpdo>> event_timer_groups;
  // Node id to the record of the node watched.
  std::map<std::uint8_t, HeartbeatConsumerRecord> heartbeat_consumers;
  // The consumer heartbeat entries as the dictionary holds them: subindex (1 ... 127) to the raw
  // value (node id in bits 23-16, time in ms in bits 15-0). A change of one entry takes effect by
  // its subindex: the node it named before loses its record unless another entry names it.
  std::map<std::uint8_t, std::uint32_t> consumer_entries;
  // The listener's base keys (kinds 0 to 7).
  KeyKindMap key_kinds;

  // Applies one change of a PDO parameter or mapping record, found by the kind of its key:
  // nothing for the kinds kept elsewhere (consumer heartbeat, bit rate, node id, error field,
  // mapped objects), an error text for a change it refuses (the cache then keeps what it had,
  // except as update_event_timer says). Applying the same change again changes nothing more.
  common::Result<void, std::string> update(const odstore::Notification& notification);
  // A change of the event timer of the TPDO whose parameter object is `key`: the TPDO leaves
  // every event-timer group (groups left empty stay) and, for a nonzero Uint16, joins the group
  // of that period with copies of its mapping and COB-ID. A value of another type is refused
  // after the TPDO has left its group.
  common::Result<void, std::string> update_event_timer(const std::string& key,
                                                       const odstore::SubindexValue& value);
  // A change of consumer heartbeat entry `subindex` (1 ... 127; others change nothing) to the
  // raw `entry`. The node the entry named before loses its record unless another entry in use
  // names it; the node it names now gets a record (a fresh one, watched from its first
  // heartbeat, when it had none), with the time of the highest entry that names it.
  void update_consumer_entry(std::uint8_t subindex, std::uint32_t entry);

  friend bool operator==(const CacheStorage&, const CacheStorage&) = default;
};

// At most this many objects in one PDO mapping (subindices 1 ... 64).
inline constexpr std::uint8_t kMaxMappedObjects = 64;

// Whether a consumer heartbeat entry watches a node: time not 0, node id 1 ... 127.
constexpr bool consumer_entry_in_use(std::uint32_t entry) noexcept {
  const std::uint32_t node = (entry >> 16) & 0xFF;
  return (entry & 0xFFFF) != 0 && node >= 1 && node <= 127;
}

using SharedCache = std::shared_ptr<common::RwLocked<CacheStorage>>;

// A duration of `ms` milliseconds.
inline std::chrono::nanoseconds milliseconds(std::uint32_t ms) {
  return std::chrono::milliseconds(ms);
}

}  // namespace nodeherald
