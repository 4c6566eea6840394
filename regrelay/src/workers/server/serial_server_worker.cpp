/*
 * Runs the serial server worker of a port. run reads the line, slave and gateway settings from
 * Redis, takes the port's line, builds a gateway and a ModbusServer over an RTU codec on that
 * line, and serves until the line fails or the token is cancelled; it then gives back the counters
 * and the line. The context keeps the status records that take_status_updates later drains: first
 * the server's updates, then the line's counters.
 */
#include "workers/server/serial_server_worker.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "modbus/codec/rtu/server_codec.hpp"
#include "modbus/codec/rtu/timing.hpp"
#include "workers/serial_line.hpp"

namespace regrelay {

namespace asio = boost::asio;
using common::fail;

namespace {

constexpr logging::Target kLog{"regrelay::workers::serial_server_worker"};

// Filled field by field from the slave settings subindices, in declaration order.
struct SerialSlaveSettings {
  bool enabled = false;
  bool gateway = false;
  std::uint8_t address = 0;
  std::uint8_t answer_delay_ms = 0;
  std::uint16_t poll_timeout_s = 0;
  bool allow_gaps = false;
  bool allow_broadcast = false;
};

asio::awaitable<common::Result<SerialSlaveSettings, Error>> read_settings(redis::Connection& redis,
                                                                          const std::string& name) {
  auto values = co_await database::get_all_subindices(
      redis, fmt::format("Modbus/RTU/{}/Slave Settings", name));
  if (!values) co_return fail(std::move(values).error());
  SerialSlaveSettings s;
  SettingsReader read(*values);
  // The reads chain in the stored order; a type mismatch anywhere leaves read.ok() false.
  read(s.enabled)(s.gateway)(s.address)(s.answer_delay_ms)(s.poll_timeout_s)(s.allow_gaps)(
      s.allow_broadcast);
  if (!read.ok()) co_return fail(Error(kUnexpectedType));
  co_return s;
}

}  // namespace

// The line status starts as not held; run replaces it with serial_status(name, true) once it holds
// the line.
SerialServerContext::SerialServerContext(std::string name_, redis::ConnectionPtr redis_,
                                         std::shared_ptr<const SerialPortMap> serial_ports_,
                                         std::shared_ptr<const ClientMap> clients_)
    : ServerWorkerFrame(serial_slave_status(name_, true),
                        regrelay::gateway_status(name_, true, true)),
      name(std::move(name_)),
      redis(std::move(redis_)),
      serial_ports(std::move(serial_ports_)),
      clients(std::move(clients_)),
      serial_status(regrelay::serial_status(name, false)) {}

const logging::Target& SerialServerKind::log_target() {
  return kLog;
}

asio::awaitable<common::Result<void, Error>> SerialServerKind::run(
    std::shared_ptr<Context> context, common::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  Context& c = *context;
  // All three settings are read before `enabled` is checked, so unreadable settings fail the run
  // even for a disabled server.
  auto line = co_await read_serial_settings(*c.redis, c.name);
  if (!line) co_return fail(std::move(line).error());
  auto settings = co_await read_settings(*c.redis, c.name);
  if (!settings) co_return fail(std::move(settings).error());
  auto routes = co_await read_gateway_settings(*c.redis, c.name, true);
  if (!routes) co_return fail(std::move(routes).error());
  if (!settings->enabled) {
    // A disabled server stores state 0 and ends without error, never touching the port.
    co_await set_state(c, c.slave_status, 0);
    co_return common::Result<void, Error>{};
  }

  auto opened = co_await take_line(c, c.slave_status, *c.serial_ports, c.name, *line, "Server");
  if (!opened) co_return fail(std::move(opened).error());
  // `opened` keeps the permit until this coroutine returns, after the server and its line are
  // gone.
  auto& [permit, port, timing] = *opened;

  auto gateway =
      make_gateway(c, settings->gateway, c.name, GatewayProtocol::RTU, *routes, *c.clients);
  {
    // The watch must be filled while `port` still holds the line, before the line is moved into
    // SharedLine below.
    auto status = co_await c.serial_status.lock();
    *status = serial_status(c.name, true);
    auto held = co_await c.port.lock();
    *held = port;
  }
  auto poll_timer =
      co_await reset_for_run(c, serial_slave_status(c.name, true),
                             gateway_status(c.name, true, true), settings->poll_timeout_s);

  // The line takes requests for the server's own address and for the units its gateway routes.
  modbus::rtu::UnitSet units = modbus::rtu::unit_set(settings->address);
  // With address 5 and one route for units 10 to 12, the set is {5, 10, 11, 12}.
  if (gateway) units |= gateway->routed_units();
  // Read before `port` is moved away below.
  const std::string device = port->name();
  ModbusServerSettings server_settings;
  server_settings.name = c.name;
  server_settings.address = settings->address;
  server_settings.allow_gaps = settings->allow_gaps;
  server_settings.allow_broadcast = settings->allow_broadcast;
  // A stored 0 means no delay.
  if (settings->answer_delay_ms != 0) server_settings.answer_delay = settings->answer_delay_ms;
  server_settings.serial = true;
  auto server = std::make_unique<ModbusServer>(
      std::make_unique<modbus::rtu::RtuServerCodec>(std::make_unique<SharedLine>(std::move(port)),
                                                    device, timing, units),
      gateway, c.redis, server_settings, c.server_counters, poll_timer);

  co_await set_running(c, true);
  server->print_settings();
  // ended.index() is 0 when run finished first, which only a transport failure causes, and 1 on
  // cancellation.
  auto ended = co_await (server->run() || token.cancelled());
  server->print_finishing();
  co_await set_running(c, false);
  // The counters are read before server.reset(), while the codec still keeps the line alive.
  co_await release_line(c.serial_status, c.port, c.name);
  server.reset();  // closes the line; the permit goes back after it
  if (ended.index() == 0) {
    // The line failed under the server: that is no stop, and it is reported as one that did not
    // come up until someone starts the worker again.
    co_await set_state(c, c.slave_status, kPortUnavailable);
    co_return fail(Error(fmt::format("[{}][Server] Serial Port failed while serving", c.name)));
  }
  co_return common::Result<void, Error>{};
}

asio::awaitable<std::vector<StatusUpdate>> SerialServerKind::take_status_updates(Context& context) {
  static const SlaveStatusLayout layout{{{2, 0}, {3, 1}, {4, 2}, {5, 3}}, 6, 7, 8};
  std::vector<StatusUpdate> updates;
  updates.reserve(3);
  co_await take_server_updates(context, layout, updates);
  // The line's update goes last, after the server's updates.
  updates.push_back(co_await take_line_update(context.serial_status, context.port, context.name));
  co_return updates;
}

}  // namespace regrelay
