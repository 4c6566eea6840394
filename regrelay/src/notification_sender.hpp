// The status writer: once a second, the status changes of every worker go to the dictionary in
// one SET_SUBINDICES_BATCH; a second with no change sends nothing. The changes of a batch that
// did not reach the server stay pending and go out with the next one, newer values winning.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/redis/connection.hpp"
#include "workers/worker_maps.hpp"

namespace regrelay {

// Asks the status writer to write every status field it holds once more, in its next cycle: a
// server that came back has lost them (status subindices are not kept across a restart).
class StatusRewrite {
 public:
  void request() noexcept { requested_.store(true); }
  // Whether a rewrite was asked for since the last call.
  bool take() noexcept { return requested_.exchange(false); }

 private:
  std::atomic<bool> requested_{false};
};

// Runs until cancelled. Values the module refuses are not sent again (it stores every other one
// of the batch). `rewrite`, when given, is looked at once a cycle.
boost::asio::awaitable<void> run_notification_sender(
    std::shared_ptr<const EnableMap> enables, redis::ConnectionPtr redis,
    std::shared_ptr<StatusRewrite> rewrite = nullptr);

}  // namespace regrelay
