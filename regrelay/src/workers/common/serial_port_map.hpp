// Serial port name -> device path and exclusive-use permit. Both serial workers of a port find
// their device here; whichever holds the permit has the port open. Filled by the daemon model
// before any worker exists, read-only afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "workers/common/string_hash.hpp"

namespace regrelay {

class SerialPortEntry {
 public:
  explicit SerialPortEntry(std::string path) : path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }

  // Never waits: true when the one permit was free and is now held by the caller.
  bool try_take_permit() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  // Gives the permit back; only its holder calls this.
  void release_permit() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::string path_;
  std::atomic<bool> held_{false};
};

class SerialPortMap {
 public:
  // An entry of the same name is replaced (new permit, new path), with a warning.
  void insert(std::string name, std::string path);
  // Null when no serial port has that name. Entries live as long as the map.
  SerialPortEntry* find(std::string_view name) const;

 private:
  StringMap<std::unique_ptr<SerialPortEntry>> ports_;
};

}  // namespace regrelay
