// The IDE's TCP port: bound at module load on 0.0.0.0, served by one detached thread for the life
// of the process. Until the IDE's service is in place a connection is accepted and closed at once.
#pragma once

#include <cstdint>
#include <string>

#include "odstore/result.hpp"

namespace cyclehost {

// A listening socket on 0.0.0.0:`port`, or the system's error text.
odstore::Result<int, std::string> bind_listener(std::uint16_t port);

// Starts the detached thread that serves `listener`; false when no thread could be started.
bool start_ide_thread(int listener) noexcept;

}  // namespace cyclehost
