// The status writer: once a second, the status changes of every worker go to the dictionary in
// one SET_SUBINDICES_BATCH; a second with no change sends nothing.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/redis/connection.hpp"
#include "workers/worker_maps.hpp"

namespace regrelay {

// Runs until cancelled. A failed write is dropped: its changes are not sent again.
boost::asio::awaitable<void> run_notification_sender(std::shared_ptr<const EnableMap> enables,
                                                     redis::ConnectionPtr redis);

}  // namespace regrelay
