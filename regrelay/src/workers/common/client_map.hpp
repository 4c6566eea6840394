// Port name -> request slot of that port's client worker, one table for the serial (RTU) clients
// and one for the TCP clients. Filled by the daemon model while it builds the workers, read-only
// afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "workers/common/request_slot.hpp"
#include "workers/common/string_hash.hpp"

namespace regrelay {

class ClientMap {
 public:
  // An entry of the same name is replaced, with a warning.
  void insert_rtu(std::string name, std::shared_ptr<RequestSlot> slot);
  void insert_tcp(std::string name, std::shared_ptr<RequestSlot> slot);

  // Null when no client has that name.
  std::shared_ptr<RequestSlot> find_rtu(std::string_view name) const;
  std::shared_ptr<RequestSlot> find_tcp(std::string_view name) const;

 private:
  StringMap<std::shared_ptr<RequestSlot>> rtu_;
  StringMap<std::shared_ptr<RequestSlot>> tcp_;
};

}  // namespace regrelay
