// What the TCP and the serial client workers share: their request slot, counters and master
// status, the reset of a run, the job loop and the status collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/asio/channel.hpp"
#include "database/records.hpp"
#include "workers/common/async_mutex.hpp"
#include "workers/common/client_message.hpp"
#include "workers/common/request_slot.hpp"
#include "workers/common/worker.hpp"
#include "workers/models/modbus_client.hpp"
#include "workers/worker_status.hpp"

namespace regrelay {

// The fields every client worker's context has beside the frame's.
struct ClientWorkerFrame : WorkerFrame {
  // The same slot the client map holds under the port's name; each run puts a fresh queue in.
  std::shared_ptr<RequestSlot> request_slot;
  std::shared_ptr<ClientCounters> client_counters = std::make_shared<ClientCounters>();
  AsyncLocked<StatusRecord> master_status;

  ClientWorkerFrame(std::shared_ptr<RequestSlot> slot, StatusRecord master)
      : request_slot(std::move(slot)), master_status(std::move(master)) {}
};

// Sets `running`, then the master state: 1 when running, 0 otherwise.
boost::asio::awaitable<void> set_running(ClientWorkerFrame& frame, bool running);

// The start of a run that serves: a fresh master record (every field flagged), every counter 0,
// and a new job queue in the request slot (the previous run's queue closes for good).
boost::asio::awaitable<common::Receiver<ClientMessage>> reset_for_run(ClientWorkerFrame& frame,
                                                                      StatusRecord master);

// Takes jobs one after another until the token is cancelled or the queue closes, and answers each
// with what `serve` makes of it. A job in progress is finished before the cancellation is seen.
template <class Serve>
boost::asio::awaitable<void> serve_jobs(common::Receiver<ClientMessage>& jobs,
                                        const common::CancellationToken& token, Serve&& serve) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // The token's side of the race usually loses: its wait does not throw when it does.
    auto next = co_await (jobs.receive() || token.fired());
    if (next.index() == 1) co_return;
    auto& job = std::get<0>(next);
    if (!job) co_return;
    ClientResult result = co_await serve(*job);
    job->reply.send(std::move(result));  // a requester that has gone away is not waited for
  }
}

// The master status update: the counters at `layout` (subindex, counter) copied in first.
boost::asio::awaitable<StatusUpdate> take_master_update(
    ClientWorkerFrame& frame, const std::vector<std::pair<std::uint8_t, std::size_t>>& layout);

}  // namespace regrelay
