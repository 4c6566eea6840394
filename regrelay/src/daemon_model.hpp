// The running parts of the daemon built from its configuration: the one shared Redis
// connection, the workers with the subindices that switch them on and off, and the change
// listener and status writer that tie them to the dictionary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/asio/runtime.hpp"
#include "common/result.hpp"
#include "config.hpp"
#include "error.hpp"
#include "workers/common/client_map.hpp"
#include "workers/common/serial_port_map.hpp"
#include "workers/worker_maps.hpp"

namespace regrelay {

class DaemonModel {
 public:
  // Connects to Redis and creates every worker (stopped). Fails with "Couldn't open redis
  // socket" or "Couldn't connect to redis", the client's error as the cause. The connections
  // the TCP servers accept are spread over `places` (none: they run where their server runs).
  static boost::asio::awaitable<common::Result<DaemonModel, Error>> create(
      ModbusConfig config, std::shared_ptr<common::Places> places = nullptr);

  // Starts every worker, then runs the change listener and the status writer until both end.
  boost::asio::awaitable<void> run();

  const EnableMap& enable_map() const noexcept { return enable_map_; }
  const TriggerMap& trigger_map() const noexcept { return trigger_map_; }

 private:
  redis::ConnectionPtr redis_;
  std::shared_ptr<SerialPortMap> serial_ports_;  // the serial workers find their lines here
  std::shared_ptr<ClientMap> clients_;           // the gateways and client requests find them here
  EnableMap enable_map_;
  TriggerMap trigger_map_;
};

}  // namespace regrelay
