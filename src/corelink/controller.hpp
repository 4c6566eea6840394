// The coprocessor link's controller: starts and stops the firmware and the link's two tasks.
// One per process, built when the server has finished loading, from the system index map. Its
// operations run on the server's main thread.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firmware.hpp"
#include "link.hpp"
#include "odweave/objdict.hpp"

namespace corelink {

inline constexpr const char* kSystemMapKey = "CANOPEN_SYSTEM_MAPPINGS";

class Corelink {
 public:
  explicit Corelink(odweave::ObjDictPtr map);
  ~Corelink();
  Corelink(const Corelink&) = delete;
  Corelink& operator=(const Corelink&) = delete;

  Result<void, std::string> start();
  Result<void, std::string> stop(bool stop_firmware);
  bool is_communicating() const;
  // The map the next start uses (the running link keeps the one it started with).
  void rebind(odweave::ObjDictPtr map);

 private:
  odweave::ObjDictPtr current_map() const;

  mutable std::mutex token_lock_;
  LinkTokenPtr cancel_token_;
  std::mutex handles_lock_;
  std::vector<std::thread> join_handles_;
  // Empties the sender's carried output and the values kept since the last link: the device
  // they were meant for is gone.
  void discard_output();

  SenderOutputPtr output_ = std::make_shared<SenderOutput>();
  mutable std::mutex map_lock_;
  odweave::ObjDictPtr objdict_;
  // The firmware was told to start and has not had its initial values yet: the next start that
  // brings a link up sends them, whether or not it starts the firmware itself.
  bool snapshot_owed_ = false;
};

}  // namespace corelink
