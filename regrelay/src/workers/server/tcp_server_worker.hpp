// The Modbus TCP server of one Ethernet port: listens on the port its settings name, serves every
// accepted connection in a task of its own from the register map (and through the gateway, when
// the settings ask for one), and reports "Modbus/TCP/<name>/Slave Status" and ".../Gateway
// Status".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio/runtime.hpp"
#include "common/redis/connection.hpp"
#include "workers/common/client_map.hpp"
#include "workers/server/server_worker_common.hpp"

namespace regrelay {

struct TcpServerContext : ServerWorkerFrame {
  std::string name;
  std::string interface;  // "*": no device binding
  redis::ConnectionPtr redis;
  std::shared_ptr<const ClientMap> clients;
  // Where accepted connections are served: all of a run's on the thread that held the fewest
  // tasks when the run started. None: on the server's own executor.
  std::shared_ptr<common::Places> places;

  TcpServerContext(std::string name, std::string interface, redis::ConnectionPtr redis,
                   std::shared_ptr<const ClientMap> clients);
};

struct TcpServerKind {
  using Context = TcpServerContext;
  static const logging::Target& log_target();
  static boost::asio::awaitable<common::Result<void, Error>> run(std::shared_ptr<Context> context,
                                                                 common::CancellationToken token);
  static boost::asio::awaitable<std::vector<StatusUpdate>> take_status_updates(Context& context);
};
using TcpServerWorker = Worker<TcpServerKind>;

}  // namespace regrelay
