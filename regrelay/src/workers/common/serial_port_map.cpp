/*
 * Fills and searches the map from serial port names to their entries. A repeated name replaces the
 * earlier entry and logs a warning. A lookup by string view builds no string.
 */
#include "workers/common/serial_port_map.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/log/log.hpp"

namespace regrelay {

namespace {
constexpr logging::Target kLog{"regrelay::workers::common::serial_port_map"};
}  // namespace

void SerialPortMap::insert(std::string name, std::string path) {
  // insert_or_assign reports inserted as false when the name was already present. The old
  // unique_ptr is then destroyed, along with its path and permit.
  const auto [entry, inserted] =
      ports_.insert_or_assign(std::move(name), std::make_unique<SerialPortEntry>(std::move(path)));
  if (!inserted && kLog.enabled(logging::Level::Warn)) {
    kLog.warn(fmt::format(
        "Collision detected for Serial Port called '{}'. The previous value is discarded.",
        entry->first));
  }
}

SerialPortEntry* SerialPortMap::find(std::string_view name) const {
  const auto entry = ports_.find(name);
  // Lookup is heterogeneous through StringHash and std::equal_to<>, so a string_view key needs no
  // copy.
  return entry == ports_.end() ? nullptr : entry->second.get();
}

}  // namespace regrelay
