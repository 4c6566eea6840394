// The IDE's TCP port: bound at module load on 0.0.0.0 and served by one thread for the life of
// the process, one connection at a time.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "erpc/server.hpp"
#include "plc_object.hpp"

namespace cyclehost {

// A listening socket on 0.0.0.0:`port`, or the system's error text.
common::Result<int, std::string> bind_listener(std::uint16_t port);

// The PLC service's method table and the server that serves it on the IDE's port.
class IdeServer {
 public:
  // Takes over `listener`; `service` must outlive the server.
  IdeServer(int listener, PlcService& service, erpc::ConnectionLimits limits = {});
  IdeServer(const IdeServer&) = delete;
  IdeServer& operator=(const IdeServer&) = delete;

  // Starts the thread "plc-ide"; false (logged) when it could not be started.
  bool start() noexcept { return server_.start("plc-ide"); }
  // Ends the thread and its connection, and waits for it.
  void stop() noexcept { server_.stop(); }

 private:
  erpc::Service table_;
  erpc::Server server_;
};

}  // namespace cyclehost
