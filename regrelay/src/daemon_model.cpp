#include "daemon_model.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log/log.hpp"
#include "notification_listener.hpp"
#include "notification_sender.hpp"
#include "workers/server/serial_server_worker.hpp"
#include "workers/server/tcp_server_worker.hpp"

namespace regrelay {

namespace asio = boost::asio;
using odstore::fail;

namespace {
constexpr logging::Target kLog{"regrelay::daemon_model"};
}  // namespace

asio::awaitable<odstore::Result<DaemonModel, Error>> DaemonModel::create(ModbusConfig config) {
  auto path = redis::parse_url("redis+unix://" + config.general.redis_socket);
  if (!path) co_return fail(Error("Couldn't open redis socket", Error(path.error().message)));
  DaemonModel model;
  model.redis_ = redis::Connection::create(co_await asio::this_coro::executor, *path);
  if (auto connected = co_await model.redis_->connect(); !connected)
    co_return fail(Error("Couldn't connect to redis", Error(connected.error().message)));

  // The serial lines, by port name, for the serial workers.
  model.serial_ports_ = std::make_shared<SerialPortMap>();
  for (const auto& port : config.serial_ports) model.serial_ports_->insert(port.name, port.path);
  model.clients_ = std::make_shared<ClientMap>();
  // From here on the client map is complete.

  const auto executor = co_await asio::this_coro::executor;
  for (const auto& port : config.serial_ports) {
    auto context = std::make_shared<SerialServerContext>(port.name, model.redis_,
                                                         model.serial_ports_, model.clients_);
    model.enable_map_.insert_or_assign({"Modbus/RTU/" + port.name + "/Slave Settings", 1},
                                       make_worker<SerialServerKind>(executor, std::move(context)));
  }
  for (const auto& port : config.ethernet_ports) {
    auto context =
        std::make_shared<TcpServerContext>(port.name, port.interface, model.redis_, model.clients_);
    model.enable_map_.insert_or_assign({"Modbus/TCP/" + port.name + "/Slave Settings", 1},
                                       make_worker<TcpServerKind>(executor, std::move(context)));
  }
  co_return model;
}

asio::awaitable<void> DaemonModel::run() {
  for (const auto& [key, worker] : enable_map_) co_await worker->start();
  auto enables = std::make_shared<const EnableMap>(std::move(enable_map_));

  using namespace asio::experimental::awaitable_operators;
  auto listener = [](TriggerMap triggers, std::shared_ptr<const EnableMap> enables,
                     redis::ConnectionPtr redis) -> asio::awaitable<void> {
    auto ended = co_await run_notification_listener(std::move(triggers), std::move(enables),
                                                    std::move(redis));
    if (!ended) kLog.error(ended.error().message);
  };
  co_await (listener(std::move(trigger_map_), enables, redis_) &&
            run_notification_sender(enables, redis_));
}

}  // namespace regrelay
