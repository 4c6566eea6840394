// The Modbus TCP client of one Ethernet port: takes the jobs of the gateways and client requests
// from its queue one after another, asks the server each job names over a connection kept per
// server, and reports "Modbus/TCP/<name>/Master Status".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/redis/connection.hpp"
#include "workers/client/client_worker_common.hpp"

namespace regrelay {

struct TcpClientContext : ClientWorkerFrame {
  std::string name;
  std::string interface;  // "*": no device binding
  redis::ConnectionPtr redis;

  TcpClientContext(std::string name, std::string interface, redis::ConnectionPtr redis,
                   std::shared_ptr<RequestSlot> request_slot);
};

struct TcpClientKind {
  using Context = TcpClientContext;
  static const logging::Target& log_target();
  static boost::asio::awaitable<common::Result<void, Error>> run(std::shared_ptr<Context> context,
                                                                 common::CancellationToken token);
  static boost::asio::awaitable<std::vector<StatusUpdate>> take_status_updates(Context& context);
};
using TcpClientWorker = Worker<TcpClientKind>;

}  // namespace regrelay
