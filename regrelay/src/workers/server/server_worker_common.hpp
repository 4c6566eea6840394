// What the TCP and the serial server workers share: the typed reading of their settings lists,
// the counter blocks and the watchdog of a run, the state writes and the copying of counters into
// status records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "database/command_client.hpp"
#include "database/records.hpp"
#include "workers/common/async_mutex.hpp"
#include "workers/common/poll_timer.hpp"
#include "workers/common/settings_reader.hpp"
#include "workers/common/worker.hpp"
#include "workers/models/modbus_gateway.hpp"
#include "workers/models/modbus_server.hpp"
#include "workers/worker_status.hpp"

namespace regrelay {

// The fields every server worker's context has beside the frame's.
struct ServerWorkerFrame : WorkerFrame {
  std::shared_ptr<ServerCounters> server_counters = std::make_shared<ServerCounters>();
  std::shared_ptr<GatewayCounters> gateway_counters = std::make_shared<GatewayCounters>();
  // The watchdog of the current run; a start that serves replaces it.
  AsyncLocked<std::shared_ptr<PollTimer>> poll_timer{PollTimer::create(std::uint16_t{5})};
  AsyncLocked<StatusRecord> slave_status;
  AsyncLocked<StatusRecord> gateway_status;

  ServerWorkerFrame(StatusRecord slave, StatusRecord gateway)
      : slave_status(std::move(slave)), gateway_status(std::move(gateway)) {}
};

// Sets `running`, then the state of both records: 1 when running, 0 otherwise.
boost::asio::awaitable<void> set_running(ServerWorkerFrame& frame, bool running);

// The start of a run that serves: both records fresh (every field flagged), every counter 0, a new
// watchdog of `poll_timeout_s` seconds, which is returned.
boost::asio::awaitable<std::shared_ptr<PollTimer>> reset_for_run(ServerWorkerFrame& frame,
                                                                 StatusRecord slave,
                                                                 StatusRecord gateway,
                                                                 std::uint16_t poll_timeout_s);

// The gateway of a run, or null when the settings ask for none.
std::shared_ptr<ModbusGateway> make_gateway(const ServerWorkerFrame& frame, bool wanted,
                                            const std::string& name, GatewayProtocol protocol,
                                            const std::vector<std::string>& routes,
                                            const ClientMap& clients);

// Where the slave status record takes the server counters and the watchdog's figures from.
struct SlaveStatusLayout {
  struct Counter {
    std::uint8_t subindex;
    std::size_t counter;
  };
  std::vector<Counter> counters;
  std::uint8_t poll_timeouts;
  std::uint8_t seconds_since_poll;
  std::uint8_t poll_timed_out;
};

// The updates of the slave status (counters and watchdog copied in first) and of the gateway
// status (its counters copied in first), in that order.
boost::asio::awaitable<void> take_server_updates(ServerWorkerFrame& frame,
                                                 const SlaveStatusLayout& layout,
                                                 std::vector<StatusUpdate>& updates);

}  // namespace regrelay
