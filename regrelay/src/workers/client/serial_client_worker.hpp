// The Modbus RTU master of one serial port: holds the line while it runs (the port's permit,
// shared with the serial server of the same port), runs the jobs of the gateways and client
// requests on it one after another, and reports "Modbus/RTU/<name>/Master Status" and, while it
// holds the line, "Serial/<name>/Status".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/redis/connection.hpp"
#include "serial_port/serial_port.hpp"
#include "workers/client/client_worker_common.hpp"
#include "workers/common/serial_port_map.hpp"
#include "workers/serial_line.hpp"

namespace regrelay {

struct SerialClientContext : ClientWorkerFrame {
  std::string name;
  redis::ConnectionPtr redis;
  std::shared_ptr<const SerialPortMap> serial_ports;
  // The open line while a run holds it, for its counters; the run's codec owns it.
  LineWatch port;
  // Only a run that opened the line flags this record, so a worker that never held the line
  // never writes the port's status.
  AsyncLocked<StatusRecord> serial_status;

  SerialClientContext(std::string name, redis::ConnectionPtr redis,
                      std::shared_ptr<const SerialPortMap> serial_ports,
                      std::shared_ptr<RequestSlot> request_slot);
};

struct SerialClientKind {
  using Context = SerialClientContext;
  static const logging::Target& log_target();
  static boost::asio::awaitable<common::Result<void, Error>> run(std::shared_ptr<Context> context,
                                                                 common::CancellationToken token);
  static boost::asio::awaitable<std::vector<StatusUpdate>> take_status_updates(Context& context);
};
using SerialClientWorker = Worker<SerialClientKind>;

}  // namespace regrelay
