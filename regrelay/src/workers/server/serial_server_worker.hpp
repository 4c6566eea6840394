// The Modbus RTU server of one serial port: holds the line while it runs (the port's permit,
// shared with the serial client of the same port), serves the requests for its unit address from
// the register map and the units its gateway routes, and reports "Modbus/RTU/<name>/Slave
// Status", ".../Gateway Status" and, while it holds the line, "Serial/<name>/Status".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/redis/connection.hpp"
#include "serial_port/serial_port.hpp"
#include "workers/common/client_map.hpp"
#include "workers/common/serial_port_map.hpp"
#include "workers/serial_line.hpp"
#include "workers/server/server_worker_common.hpp"

namespace regrelay {

struct SerialServerContext : ServerWorkerFrame {
  std::string name;
  redis::ConnectionPtr redis;
  std::shared_ptr<const SerialPortMap> serial_ports;
  std::shared_ptr<const ClientMap> clients;
  // The open line while a run holds it, for its counters; the run's codec owns it.
  LineWatch port;
  // Only a run that opened the line flags this record, so a worker that never held the line
  // never writes the port's status.
  AsyncLocked<StatusRecord> serial_status;

  SerialServerContext(std::string name, redis::ConnectionPtr redis,
                      std::shared_ptr<const SerialPortMap> serial_ports,
                      std::shared_ptr<const ClientMap> clients);
};

struct SerialServerKind {
  using Context = SerialServerContext;
  static const logging::Target& log_target();
  static boost::asio::awaitable<common::Result<void, Error>> run(std::shared_ptr<Context> context,
                                                                 common::CancellationToken token);
  static boost::asio::awaitable<std::vector<StatusUpdate>> take_status_updates(Context& context);
};
using SerialServerWorker = Worker<SerialServerKind>;

}  // namespace regrelay
