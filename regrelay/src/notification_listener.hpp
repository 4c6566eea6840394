// The change listener: follows the enable switches and triggers of the workers through the
// change-notification socket. A Bool on an enable switch starts or stops its worker; a nonzero
// Uint8 on a trigger wakes its worker once and is written back to 0. Other changes are ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "changecast/protocol.hpp"
#include "common/redis/connection.hpp"
#include "common/result.hpp"
#include "error.hpp"
#include "workers/worker_maps.hpp"

namespace regrelay {

// Connects to `socket_path` (the change-notification server must run as root or as this
// daemon's user), subscribes to every watched object, reads the enable switches as they are and
// handles notifications. When the stream ends or breaks (logged once at ERROR: the server went
// away, or an object it follows was replaced), it subscribes again as soon as the server serves
// commands, for as long as it takes, then applies the enable switches that differ from those it
// holds and sets a trigger left nonzero back to 0 without waking its worker. Runs until
// cancelled; fails only when the first connection cannot be made, its peer is refused or the
// subscription cannot be sent. `followed_again`, when given, is called after each catch-up.
boost::asio::awaitable<common::Result<void, Error>> run_notification_listener(
    TriggerMap triggers, std::shared_ptr<const EnableMap> enables, redis::ConnectionPtr redis,
    std::string socket_path = changecast::kSocketPath,
    std::function<void()> followed_again = nullptr);

}  // namespace regrelay
