// The task set of one CAN interface once it is configured: frame counting, NMT, the broker's
// receive and transmit loops, the heartbeat, the settings handler, the process data (TPDOs,
// their event timers, RPDO reception and deadlines), the SDO server and the emergency service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cache_storage.hpp"
#include "daemon.hpp"
#include "redis_listener.hpp"

namespace nodeherald {

// Runs the daemon's tasks until they have all ended. A task that ends with an exception ends
// the run: the others are cancelled and awaited. Either way the end is logged, since the other
// interfaces and the process go on.
boost::asio::awaitable<void> run_daemon(Daemon daemon, ListenerReceivers receivers,
                                        SharedCache cache);

}  // namespace nodeherald
