/*
 * Builds the daemon's running parts from the configuration and then runs them. create turns the
 * socket path into a URL and connects the shared Redis connection. It then fills the serial line
 * map, builds the client workers (which fill the client map), the server workers (which are handed
 * that map) and the client-request workers. Each worker is stored in the enable map under the
 * object key and subindex that switches it. run starts every worker, then runs the change listener
 * and the status writer side by side; they share the enable map and one status-rewrite flag.
 */
#include "daemon_model.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log/log.hpp"
#include "notification_listener.hpp"
#include "notification_sender.hpp"
#include "workers/client/serial_client_worker.hpp"
#include "workers/client/tcp_client_worker.hpp"
#include "workers/client_request/client_request_worker.hpp"
#include "workers/server/serial_server_worker.hpp"
#include "workers/server/tcp_server_worker.hpp"

namespace regrelay {

namespace asio = boost::asio;
using common::fail;

namespace {

constexpr logging::Target kLog{"regrelay::daemon_model"};

// Runs `task` to its end. An exception ends it like a return (its text logged), so that the task
// beside it goes on.
asio::awaitable<void> to_its_end(asio::awaitable<void> task) {
  // The wrapper is what keeps the pair in run going: under the && operator, an exception from one
  // operand would cancel the other one.
  try {
    co_await std::move(task);
  } catch (...) {
    kLog.error(logging::current_exception_text());
  }
}

}  // namespace

asio::awaitable<common::Result<DaemonModel, Error>> DaemonModel::create(
    ModbusConfig config, std::shared_ptr<common::Places> places) {
  auto path = redis::parse_url("redis+unix://" + config.general.redis_socket);
  if (!path) co_return fail(Error("Couldn't open redis socket", Error(path.error().message)));
  DaemonModel model;
  // Every thread of the runtime talks to the server over a link of its own: a task's commands
  // and replies never pass from one thread to another.
  model.redis_ = redis::Connection::create(co_await asio::this_coro::executor, *path,
                                           redis::ConnectPolicy{.link_per_loop = true});
  // No worker is built before the connection is up, so a failed create returns before any worker
  // exists.
  if (auto connected = co_await model.redis_->connect(); !connected)
    co_return fail(Error("Couldn't connect to redis", Error(connected.error().message)));

  // The serial lines, by port name, for the serial workers.
  model.serial_ports_ = std::make_shared<SerialPortMap>();
  // The line map is filled before any context is made, because the serial client and serial server
  // of a port share it.
  for (const auto& port : config.serial_ports) model.serial_ports_->insert(port.name, port.path);
  const auto executor = co_await asio::this_coro::executor;
  model.clients_ = std::make_shared<ClientMap>();
  // Client workers come first: each one registers its request slot in the client map under its
  // port name, and every server and client-request context built below is handed that map.
  for (const auto& port : config.serial_ports) {
    auto slot = std::make_shared<RequestSlot>();
    model.clients_->insert_rtu(port.name, slot);
    auto context = std::make_shared<SerialClientContext>(port.name, model.redis_,
                                                         model.serial_ports_, std::move(slot));
    // Subindex 1 of the port's "Master Settings" object switches this worker; with
    // insert_or_assign, a repeated port name replaces the earlier worker in the enable map.
    model.enable_map_.insert_or_assign({"Modbus/RTU/" + port.name + "/Master Settings", 1},
                                       make_worker<SerialClientKind>(executor, std::move(context)));
  }
  for (const auto& port : config.ethernet_ports) {
    auto slot = std::make_shared<RequestSlot>();
    model.clients_->insert_tcp(port.name, slot);
    auto context = std::make_shared<TcpClientContext>(port.name, port.interface, model.redis_,
                                                      std::move(slot));
    model.enable_map_.insert_or_assign({"Modbus/TCP/" + port.name + "/Master Settings", 1},
                                       make_worker<TcpClientKind>(executor, std::move(context)));
  }
  // From here on the client map is complete.

  for (const auto& port : config.serial_ports) {
    auto context = std::make_shared<SerialServerContext>(port.name, model.redis_,
                                                         model.serial_ports_, model.clients_);
    model.enable_map_.insert_or_assign({"Modbus/RTU/" + port.name + "/Slave Settings", 1},
                                       make_worker<SerialServerKind>(executor, std::move(context)));
  }
  for (const auto& port : config.ethernet_ports) {
    auto context =
        std::make_shared<TcpServerContext>(port.name, port.interface, model.redis_, model.clients_);
    // Only the TCP servers get `places`, the set over which their accepted connections are spread.
    context->places = places;
    model.enable_map_.insert_or_assign({"Modbus/TCP/" + port.name + "/Slave Settings", 1},
                                       make_worker<TcpServerKind>(executor, std::move(context)));
  }
  // The counter is unsigned because with client_request_count 255 an 8-bit counter would wrap from
  // 255 to 0 and never end the loop; here n reaches 256 and stops. A count of 0 builds no
  // client-request workers.
  for (unsigned n = 1; n <= config.general.client_request_count; ++n) {
    const std::string key = client_request_key(static_cast<std::uint8_t>(n), "Settings");
    auto trigger = std::make_shared<TriggerSlot>();
    auto context = std::make_shared<ClientRequestContext>(static_cast<std::uint8_t>(n),
                                                          model.redis_, model.clients_, trigger);
    // Each request uses two subindices of the same Settings key: 3 switches its worker, and 12
    // reaches the trigger slot that the listener fills.
    model.enable_map_.insert_or_assign(
        {key, 3}, make_worker<ClientRequestKind>(executor, std::move(context)));
    model.trigger_map_.insert_or_assign({key, 12}, std::move(trigger));
  }
  co_return model;
}

asio::awaitable<void> DaemonModel::run() {
  // Workers start one after another, each awaited, before the listener can deliver any change.
  // After the move below, the workers are reached only through the shared const map.
  for (const auto& [key, worker] : enable_map_) co_await worker->start();
  auto enables = std::make_shared<const EnableMap>(std::move(enable_map_));

  using namespace asio::experimental::awaitable_operators;
  // A server the listener follows again may have come back from a restart, without the status.
  auto rewrite = std::make_shared<StatusRewrite>();
  // The lambda captures nothing and takes everything as parameters, so its coroutine frame holds
  // its own copies; captured values would live in the lambda object, which is gone once this
  // statement ends.
  auto listener = [](TriggerMap triggers, std::shared_ptr<const EnableMap> enables,
                     redis::ConnectionPtr redis,
                     std::shared_ptr<StatusRewrite> rewrite) -> asio::awaitable<void> {
    auto ended = co_await run_notification_listener(
        std::move(triggers), std::move(enables), std::move(redis), changecast::kSocketPath,
        [rewrite = std::move(rewrite)] { rewrite->request(); });
    if (!ended) kLog.error(ended.error().message);
  };
  // Both coroutines run at the same time, and run returns only when both have ended; the trigger
  // map is moved into the listener.
  co_await (to_its_end(listener(std::move(trigger_map_), enables, redis_, rewrite)) &&
            to_its_end(run_notification_sender(enables, redis_, rewrite)));
}

}  // namespace regrelay
