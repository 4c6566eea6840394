/*
 * Runs one serial port's Modbus RTU master. Each run reads the line settings and master settings
 * from Redis, and ends with master state 0 when the master is disabled. Otherwise it takes the
 * line, resets the master record and counters, and serves queued jobs through an RTU client codec
 * until cancelled or closed. It then clears the running state and releases the line. Status
 * collection yields two updates per call: the master record with its counters copied in, and the
 * line's status.
 */
#include "workers/client/serial_client_worker.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "modbus/codec/rtu/client_codec.hpp"
#include "modbus/codec/rtu/timing.hpp"
#include "workers/common/settings_reader.hpp"
#include "workers/serial_line.hpp"

namespace regrelay {

namespace asio = boost::asio;
using common::fail;

namespace {

constexpr logging::Target kLog{"regrelay::workers::serial_client_worker"};

struct SerialMasterSettings {
  bool enabled = false;
  std::uint16_t response_timeout_ms = 0;
};

asio::awaitable<common::Result<SerialMasterSettings, Error>> read_settings(
    redis::Connection& redis, const std::string& name) {
  auto values = co_await database::get_all_subindices(
      redis, fmt::format("Modbus/RTU/{}/Master Settings", name));
  if (!values) co_return fail(std::move(values).error());
  SerialMasterSettings s;
  SettingsReader read(*values);
  // Reads enabled and then the response timeout in milliseconds, in that order. A value of the
  // wrong type fails with kUnexpectedType.
  read(s.enabled)(s.response_timeout_ms);
  if (!read.ok()) co_return fail(Error(kUnexpectedType));
  co_return s;
}

}  // namespace

SerialClientContext::SerialClientContext(std::string name_, redis::ConnectionPtr redis_,
                                         std::shared_ptr<const SerialPortMap> serial_ports_,
                                         std::shared_ptr<RequestSlot> request_slot_)
    : ClientWorkerFrame(std::move(request_slot_), serial_master_status(name_, true)),
      name(std::move(name_)),
      redis(std::move(redis_)),
      serial_ports(std::move(serial_ports_)),
      serial_status(regrelay::serial_status(name, false)) {}

const logging::Target& SerialClientKind::log_target() {
  return kLog;
}

asio::awaitable<common::Result<void, Error>> SerialClientKind::run(
    std::shared_ptr<Context> context, common::CancellationToken token) {
  Context& c = *context;
  auto line = co_await read_serial_settings(*c.redis, c.name);
  if (!line) co_return fail(std::move(line).error());
  auto settings = co_await read_settings(*c.redis, c.name);
  if (!settings) co_return fail(std::move(settings).error());
  // A disabled master ends the run successfully without opening the port.
  if (!settings->enabled) {
    co_await set_state(c, c.master_status, 0);
    co_return common::Result<void, Error>{};
  }

  auto opened = co_await take_line(c, c.master_status, *c.serial_ports, c.name, *line, "Client");
  if (!opened) co_return fail(std::move(opened).error());
  auto& [permit, port, timing] = *opened;

  {
    auto status = co_await c.serial_status.lock();
    *status = serial_status(c.name, true);
    // held gets a copy of port, for the counter reads done by status collection, before port is
    // moved into the codec's SharedLine below.
    auto held = co_await c.port.lock();
    *held = port;
  }
  auto jobs = co_await reset_for_run(c, serial_master_status(c.name, true));
  // The device name is copied out before port is moved into the codec.
  const std::string device = port->name();
  ModbusClient client(c.name,
                      std::make_unique<modbus::rtu::RtuClientCodec>(
                          std::make_unique<SharedLine>(std::move(port)), device, timing,
                          std::chrono::milliseconds(settings->response_timeout_ms)),
                      c.client_counters);
  co_await set_running(c, true);
  // Each job's unit id and request go to the client, and the request is moved out of the job.
  co_await serve_jobs(jobs, token, [&client](ClientMessage& job) {
    return client.request(job.unit_id, std::move(job.request));
  });
  // Reached when the token fires or the queue closes. The master state goes to 0 before the queue
  // is closed and the line is released.
  co_await set_running(c, false);
  jobs.close();  // jobs still queued are dropped: their requesters see their replies closed
  co_await release_line(c.serial_status, c.port, c.name);
  co_return common::Result<void, Error>{};
}

asio::awaitable<std::vector<StatusUpdate>> SerialClientKind::take_status_updates(Context& context) {
  // Each pair maps a master status subindex to a ClientCounters index; for example, subindex 2
  // gets the responses received.
  static const std::vector<std::pair<std::uint8_t, std::size_t>> layout{{2, kResponsesReceived},
                                                                        {3, kRequestsSent},
                                                                        {4, kCrcErrors},
                                                                        {5, kInvalidResponses},
                                                                        {6, kResponseTimeouts}};
  std::vector<StatusUpdate> updates;
  // Two updates are returned: the master record first, then the line's status record.
  updates.reserve(2);
  updates.push_back(co_await take_master_update(context, layout));
  updates.push_back(co_await take_line_update(context.serial_status, context.port, context.name));
  co_return updates;
}

}  // namespace regrelay
