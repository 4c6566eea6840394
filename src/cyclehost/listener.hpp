// The IDE's TCP port: bound at module load on 0.0.0.0, served by one detached thread for the life
// of the process, one connection at a time.
#pragma once

#include <cstdint>
#include <string>

#include "odstore/result.hpp"
#include "plc_object.hpp"

namespace cyclehost {

// A listening socket on 0.0.0.0:`port`, or the system's error text.
odstore::Result<int, std::string> bind_listener(std::uint16_t port);

// Starts the detached thread that serves the PLC service on `listener`; false when no thread could
// be started.
bool start_ide_thread(int listener, PlcService& service) noexcept;

}  // namespace cyclehost
