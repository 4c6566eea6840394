#include "cache_storage.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace nodeherald {

namespace {

using common::fail;
using Outcome = common::Result<void, std::string>;

std::string quoted(const std::string& key) {
  return "\"" + key + "\"";
}

template <class T>
std::string decimal(T value) {
  return std::to_string(static_cast<unsigned long>(value));
}

// Whether `n` names a PDO of `list` (position 0 is the placeholder, never a PDO).
template <class Entry>
bool holds(const std::vector<Entry>& list, std::uint16_t n) {
  return n != 0 && n < list.size();
}

void erase_number(std::vector<std::uint16_t>& numbers, std::uint16_t n) {
  numbers.erase(std::remove(numbers.begin(), numbers.end(), n), numbers.end());
}

// Adds `n` to a list of PDO numbers kept in ascending order (the order they were read in).
void insert_number(std::vector<std::uint16_t>& numbers, std::uint16_t n) {
  const auto at = std::lower_bound(numbers.begin(), numbers.end(), n);
  if (at == numbers.end() || *at != n) numbers.insert(at, n);
}

// The texts of a refused mapping change; RPDO and TPDO differ in more than the name.
struct MappingTexts {
  std::string_view pdo;          // "RPDO", "TPDO"
  std::string_view key_missing;  // "RPDO Mapping", "TPDO mapping"
  std::string_view pdo_missing;  // "RPDO Mapping", "TPDO Mapping"
  std::string_view contains;     // "contains", "contained"

  std::string key_not_cached(const std::string& key) const {
    return "Internal error when updating " + std::string(key_missing) + " with " + quoted(key) +
           " key. Key isn't contained in cache.";
  }
  std::string pdo_not_cached(const std::string& key, std::uint16_t n) const {
    return "Internal error when updating " + std::string(pdo_missing) + " with " + quoted(key) +
           " key. " + std::string(pdo) + " №" + decimal(n) + " isn't contained in cache.";
  }
  std::string no_subindex(const std::string& key, unsigned s) const {
    return "Internal error when updating " + std::string(pdo) + " mapping with " + quoted(key) +
           " key. Mapping doesn't contain " + decimal(s) + " subindex.";
  }
  std::string mismatch(const std::string& key, unsigned s) const {
    return "Internal error : mismatched type when updating " + std::string(pdo) + " mapping with " +
           quoted(key) + " key, " + decimal(s) + " subindex.";
  }
  std::string unmapped(std::uint16_t index, std::uint16_t n) const {
    return "Error : Index " + decimal(index) + " isn't " + std::string(contains) +
           " in CANOPEN_SYSTEM_MAPPINGS. Please check " + std::string(pdo) + " Mapping №" +
           decimal(n) + ".";
  }
};

constexpr MappingTexts kRpdoMappingTexts{"RPDO", "RPDO Mapping", "RPDO Mapping", "contains"};
constexpr MappingTexts kTpdoMappingTexts{"TPDO", "TPDO mapping", "TPDO Mapping", "contained"};

std::string key_not_cached(std::string_view what, const std::string& key) {
  return "Internal error when updating " + std::string(what) + " with " + quoted(key) +
         " key. Key isn't contained in cache.";
}
std::string pdo_not_cached(std::string_view what, const std::string& key, std::string_view pdo,
                           std::uint16_t n) {
  return "Internal error when updating " + std::string(what) + " with " + quoted(key) + " key. " +
         std::string(pdo) + " №" + decimal(n) + " isn't contained in cache.";
}
std::string mismatch(std::string_view what, const std::string& key) {
  return "Internal error : mismatched type when updating " + std::string(what) + " with " +
         quoted(key) + " key.";
}

// The PDO number of a parameter or mapping object key.
std::optional<std::uint16_t> number_of(const std::map<std::string, std::uint16_t>& numbers,
                                       const std::string& key) {
  const auto found = numbers.find(key);
  if (found == numbers.end()) return std::nullopt;
  return found->second;
}

// The active raw entries of a PDO: the first `entry_count` of those known.
template <class Entry>
std::span<const std::uint32_t> active_entries(const Entry& entry) {
  const std::size_t count = std::min<std::size_t>(entry.entry_count, entry.raw_mapping.size());
  return {entry.raw_mapping.data(), count};
}

// Rebuilds a PDO's mapping from its raw entries. An entry whose index CANOPEN_SYSTEM_MAPPINGS
// does not map becomes a placeholder of its length, as at set-up; the first such index is
// returned.
template <class Entry>
std::optional<std::uint16_t> rebuild_mapping(Entry& entry,
                                             const std::map<std::uint16_t, std::string>& keys) {
  std::optional<std::uint16_t> left_out;
  std::vector<PdoMappingEntry> mapping;
  for (const std::uint32_t raw : active_entries(entry)) {
    const MappingValue value = MappingValue::of(raw);
    const auto key = keys.find(value.index);
    if (key == keys.end() && !left_out) left_out = value.index;
    mapping.push_back({key == keys.end() ? std::string() : key->second, value.index, value.subindex,
                       value.length});
  }
  entry.mapping = std::move(mapping);
  return left_out;
}

// What a run-time change of a TPDO's record moves besides the entry: the index from mapped
// objects to TPDOs, each mapped key's indices, and the copies in the event-timer groups.
void reindex_tpdo(CacheStorage& cache, std::uint16_t n) {
  const TpdoEntry& tpdo = cache.tpdos[n];
  for (auto it = cache.tpdos_by_object.begin(); it != cache.tpdos_by_object.end();) {
    erase_number(it->second, n);
    it = it->second.empty() ? cache.tpdos_by_object.erase(it) : std::next(it);
  }
  for (const std::uint32_t raw : active_entries(tpdo)) {
    const MappingValue value = MappingValue::of(raw);
    insert_number(cache.tpdos_by_object[{value.index, value.subindex}], n);
  }
  for (const PdoMappingEntry& mapped : tpdo.mapping) {
    if (mapped.is_placeholder()) continue;
    auto& indices = cache.tpdo_indices_by_key[mapped.key];
    if (std::find(indices.begin(), indices.end(), mapped.index) == indices.end())
      indices.push_back(mapped.index);
  }
  for (auto& [period, group] : cache.event_timer_groups) {
    for (EventTimerTpdo& timed : group) {
      if (timed.number != n) continue;
      timed.mapping = tpdo.mapping;
      timed.cob_id = tpdo.cob_id;
    }
  }
}

Outcome update_rpdo_parameter(CacheStorage& cache, const std::string& key, std::uint8_t s,
                              const odstore::SubindexValue& value) {
  const auto n = number_of(cache.rpdo_numbers_by_key, key);
  switch (s) {
    case 1: {
      if (!n) return fail(key_not_cached("COB ID", key));
      if (!holds(cache.rpdos, *n))
        return fail("Internal error when updating COB ID with " + quoted(key) +
                    " key. RPDO isn't contained in cache.");
      const auto* cob_id = std::get_if<std::uint32_t>(&value);
      if (cob_id == nullptr) return fail(mismatch("COB ID", key));
      RpdoEntry& rpdo = cache.rpdos[*n];
      // Frames are matched to RPDOs by their identifier: the RPDO moves to its new one, or to
      // none when the new COB-ID switches it off.
      if (const auto before = canopen::rpdo_identifier(rpdo.cob_id)) {
        if (const auto old = cache.rpdos_by_cob_id.find(before->raw());
            old != cache.rpdos_by_cob_id.end()) {
          erase_number(old->second, *n);
          if (old->second.empty()) cache.rpdos_by_cob_id.erase(old);
        }
      }
      if (const auto identifier = canopen::rpdo_identifier(*cob_id))
        insert_number(cache.rpdos_by_cob_id[identifier->raw()], *n);
      rpdo.cob_id = *cob_id;
      return {};
    }
    case 3: {
      if (!n) return fail(key_not_cached("Inhibit Time", key));
      if (!holds(cache.rpdos, *n)) return fail(pdo_not_cached("Inhibit Time", key, "RPDO", *n));
      const auto* ms = std::get_if<std::uint16_t>(&value);
      if (ms == nullptr) return fail(mismatch("Inhibit Time", key));
      cache.rpdos[*n].inhibit_time = milliseconds(*ms);
      return {};
    }
    case 5: {
      if (!n) return fail(key_not_cached("Event Timer", key));
      if (!holds(cache.rpdos, *n)) return fail(pdo_not_cached("Event Timer", key, "RPDO", *n));
      const auto* ms = std::get_if<std::uint16_t>(&value);
      if (ms == nullptr) return fail(mismatch("Event Timer", key));
      cache.rpdos[*n].event_timer = milliseconds(*ms);
      // The deadline task's period only ever shrinks while the daemon runs.
      if (*ms != 0) cache.rpdo_timer_period = std::min(cache.rpdo_timer_period, *ms);
      return {};
    }
    default:
      return {};
  }
}

Outcome update_tpdo_parameter(CacheStorage& cache, const std::string& key, std::uint8_t s,
                              const odstore::SubindexValue& value) {
  const auto n = number_of(cache.tpdo_numbers_by_key, key);
  switch (s) {
    case 1: {
      if (!n) return fail(key_not_cached("COB ID", key));
      if (!holds(cache.tpdos, *n))
        return fail("Internal error when updating COB ID with " + quoted(key) +
                    " key. TPDO isn't contained in cache.");
      const auto* cob_id = std::get_if<std::uint32_t>(&value);
      if (cob_id == nullptr) return fail(mismatch("COB ID", key));
      cache.tpdos[*n].cob_id = *cob_id;
      reindex_tpdo(cache, *n);
      return {};
    }
    case 3: {
      if (!n) return fail(key_not_cached("Inhibit Time", key));
      if (!holds(cache.tpdos, *n)) return fail(pdo_not_cached("Inhibit Time", key, "TPDO", *n));
      const auto* ms = std::get_if<std::uint16_t>(&value);
      if (ms == nullptr) return fail(mismatch("Inhibit Time", key));
      cache.tpdos[*n].inhibit_time = milliseconds(*ms);
      return {};
    }
    case 5:
      return cache.update_event_timer(key, value);
    default:
      return {};
  }
}

// A change of one subindex of a mapping record. Subindex 0 sets how many of the entries are in
// use (a master empties it, writes the entries and sets it again); an entry may be written
// beyond that count and takes effect when the count reaches it.
template <class Entry>
Outcome update_mapping(CacheStorage& cache, std::vector<Entry>& list,
                       const std::map<std::string, std::uint16_t>& numbers,
                       const MappingTexts& texts, const odstore::Notification& change,
                       bool& changed) {
  const std::string& key = change.key;
  const std::uint8_t s = change.subindex;
  const auto n = number_of(numbers, key);
  if (!n) return fail(texts.key_not_cached(key));
  if (!holds(list, *n)) return fail(texts.pdo_not_cached(key, *n));
  Entry& entry = list[*n];

  if (s == 0) {
    const auto* count = std::get_if<std::uint8_t>(&change.value);
    if (count == nullptr) return fail(texts.mismatch(key, s));
    if (*count > kMaxMappedObjects) return fail(texts.no_subindex(key, *count));
    entry.entry_count = *count;
    changed = true;
    if (const auto left_out = rebuild_mapping(entry, cache.keys_by_index))
      return fail(texts.unmapped(*left_out, *n));
    return {};
  }

  if (s > kMaxMappedObjects) return fail(texts.no_subindex(key, s));
  const auto* raw = std::get_if<std::uint32_t>(&change.value);
  if (raw == nullptr) return fail(texts.mismatch(key, s));
  const MappingValue value = MappingValue::of(*raw);
  if (!cache.keys_by_index.contains(value.index)) return fail(texts.unmapped(value.index, *n));
  if (entry.raw_mapping.size() < s) entry.raw_mapping.resize(s, 0);
  entry.raw_mapping[s - 1] = *raw;
  changed = true;
  // Entries left out at set-up stay out: rebuilding is the same as replacing entry s.
  rebuild_mapping(entry, cache.keys_by_index);
  return {};
}

}  // namespace

Outcome CacheStorage::update(const odstore::Notification& notification) {
  const auto kind = key_kinds.find(notification.key);
  if (kind == key_kinds.end())
    return fail(std::string("Internal error : Received undefined message type from database."));
  switch (kind->second) {
    case KeyKind::RpdoParameter:
      return update_rpdo_parameter(*this, notification.key, notification.subindex,
                                   notification.value);
    case KeyKind::TpdoParameter:
      return update_tpdo_parameter(*this, notification.key, notification.subindex,
                                   notification.value);
    case KeyKind::RpdoMapping: {
      bool changed = false;
      return update_mapping(*this, rpdos, rpdo_numbers_by_key, kRpdoMappingTexts, notification,
                            changed);
    }
    case KeyKind::TpdoMapping: {
      bool changed = false;
      auto outcome = update_mapping(*this, tpdos, tpdo_numbers_by_key, kTpdoMappingTexts,
                                    notification, changed);
      if (changed) reindex_tpdo(*this, tpdo_numbers_by_key.at(notification.key));
      return outcome;
    }
    case KeyKind::HeartbeatConsumer:
    case KeyKind::Baudrate:
    case KeyKind::NodeId:
    case KeyKind::ErrorField:
    case KeyKind::TpdoObject:
      return {};
  }
  return {};
}

Outcome CacheStorage::update_event_timer(const std::string& key,
                                         const odstore::SubindexValue& value) {
  const auto n = number_of(tpdo_numbers_by_key, key);
  if (!n) return fail(key_not_cached("Event Timer", key));
  if (!holds(tpdos, *n)) return fail(pdo_not_cached("Event Timer", key, "TPDO", *n));
  for (auto& [period, group] : event_timer_groups)
    std::erase_if(group, [&](const EventTimerTpdo& timed) { return timed.number == *n; });
  const auto* ms = std::get_if<std::uint16_t>(&value);
  if (ms == nullptr) return fail(mismatch("Event Timer", key));
  if (*ms != 0) {
    const TpdoEntry& tpdo = tpdos[*n];
    event_timer_groups[*ms].push_back({tpdo.mapping, tpdo.cob_id, *n});
  }
  return {};
}

void CacheStorage::update_consumer_entry(std::uint8_t subindex, std::uint32_t entry) {
  if (subindex == 0 || subindex > 127) return;
  std::optional<std::uint32_t> before;
  if (const auto old = consumer_entries.find(subindex); old != consumer_entries.end())
    before = old->second;
  consumer_entries[subindex] = entry;

  // Gives `node` the record its entries ask for: the time of the highest entry in use that
  // names it, or no record when none does. A record kept keeps its heartbeat state.
  const auto settle = [this](std::uint8_t node) {
    std::optional<std::uint16_t> time;
    for (const auto& [s, raw] : consumer_entries)
      if (consumer_entry_in_use(raw) && static_cast<std::uint8_t>(raw >> 16) == node)
        time = static_cast<std::uint16_t>(raw);
    if (!time) {
      heartbeat_consumers.erase(node);
      return;
    }
    auto [record, added] = heartbeat_consumers.try_emplace(node);
    record->second.heartbeat_time = milliseconds(*time);
    if (added) {
      record->second.last_heartbeat.reset();
      record->second.lost = false;
    }
  };
  if (before && consumer_entry_in_use(*before)) settle(static_cast<std::uint8_t>(*before >> 16));
  if (consumer_entry_in_use(entry)) settle(static_cast<std::uint8_t>(entry >> 16));
}

}  // namespace nodeherald
