/*
 * Keeps two name-keyed tables of request slots, one for serial clients and one for TCP clients,
 * and routes both kinds through the same pair of helpers. Inserting replaces any slot already
 * stored under the name and logs a warning. Looking up an unknown name gives a null pointer.
 */
#include "workers/common/client_map.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/log/log.hpp"

namespace regrelay {

namespace {

constexpr logging::Target kLog{"regrelay::workers::common::client_map"};

void insert(StringMap<std::shared_ptr<RequestSlot>>& table, std::string_view kind, std::string name,
            std::shared_ptr<RequestSlot> slot) {
  // inserted is false when the key already existed. The log reads the name from entry->first
  // because name has been moved from.
  const auto [entry, inserted] = table.insert_or_assign(std::move(name), std::move(slot));
  // Checking the level first skips formatting the message when warnings are off.
  if (!inserted && kLog.enabled(logging::Level::Warn)) {
    kLog.warn(
        fmt::format("Collision detected for {} Client called '{}'. The previous value is "
                    "discarded.",
                    kind, entry->first));
  }
}

std::shared_ptr<RequestSlot> find(const StringMap<std::shared_ptr<RequestSlot>>& table,
                                  std::string_view name) {
  const auto entry = table.find(name);
  // Returns a copy of the stored pointer, so the caller shares ownership of the slot.
  return entry == table.end() ? nullptr : entry->second;
}

}  // namespace

void ClientMap::insert_rtu(std::string name, std::shared_ptr<RequestSlot> slot) {
  insert(rtu_, "RTU", std::move(name), std::move(slot));
}

void ClientMap::insert_tcp(std::string name, std::shared_ptr<RequestSlot> slot) {
  insert(tcp_, "TCP", std::move(name), std::move(slot));
}

std::shared_ptr<RequestSlot> ClientMap::find_rtu(std::string_view name) const {
  return find(rtu_, name);
}

std::shared_ptr<RequestSlot> ClientMap::find_tcp(std::string_view name) const {
  return find(tcp_, name);
}

}  // namespace regrelay
