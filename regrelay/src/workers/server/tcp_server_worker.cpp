#include "workers/server/tcp_server_worker.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/codec/tcp/tcp_server_codec.hpp"
#include "workers/common/bind_to_device.hpp"
#include "workers/common/oneshot.hpp"

namespace regrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::fail;

namespace {

constexpr logging::Target kLog{"regrelay::workers::tcp_server_worker"};
constexpr int kBacklog = 1024;
// Lines each new connection may cause: a flood of connections shows the first few, then one a
// second.
constexpr unsigned kConnectionBurst = 8;
constinit logging::RateLimit accepted_lines{kConnectionBurst};
constinit logging::RateLimit take_over_lines{kConnectionBurst};

struct TcpSlaveSettings {
  bool enabled = false;
  bool gateway = false;
  std::uint8_t address = 0;
  std::uint16_t port = 0;
  std::uint16_t poll_timeout_s = 0;
  bool allow_gaps = false;
};

asio::awaitable<common::Result<TcpSlaveSettings, Error>> read_settings(redis::Connection& redis,
                                                                       const std::string& name) {
  auto values = co_await database::get_all_subindices(
      redis, fmt::format("Modbus/TCP/{}/Slave Settings", name));
  if (!values) co_return fail(std::move(values).error());
  TcpSlaveSettings s;
  SettingsReader read(*values);
  read(s.enabled)(s.gateway)(s.address)(s.port)(s.poll_timeout_s)(s.allow_gaps);
  if (!read.ok()) co_return fail(Error(kUnexpectedType));
  co_return s;
}

// The connection tasks of one run. Each holds a ticket while it serves; the run's wind-down waits
// until the last ticket is gone, so no task of a stopped run still counts into the next one.
class ConnectionTasks : public std::enable_shared_from_this<ConnectionTasks> {
 public:
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<ConnectionTasks> tasks) : tasks_(std::move(tasks)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (tasks_) tasks_->leave();
    }

   private:
    std::shared_ptr<ConnectionTasks> tasks_;
  };

  Ticket enter() {
    std::lock_guard lock(mutex_);
    ++active_;
    return Ticket(shared_from_this());
  }

  // Completes once no ticket is held.
  asio::awaitable<void> join() {
    auto [on_idle, idle] = make_oneshot<bool>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (active_ == 0) co_return;
      on_idle_.emplace(std::move(on_idle));
    }
    auto joined = co_await idle.receive();
    static_cast<void>(joined);
  }

 private:
  void leave() {
    std::optional<OneshotSender<bool>> on_idle;
    {
      std::lock_guard lock(mutex_);
      if (--active_ == 0) on_idle = std::exchange(on_idle_, std::nullopt);
    }
    if (on_idle) on_idle->send(true);
  }

  std::mutex mutex_;
  std::size_t active_ = 0;
  std::optional<OneshotSender<bool>> on_idle_;
};

asio::awaitable<void> serve_connection(std::unique_ptr<ModbusServer> server,
                                       common::CancellationToken token,
                                       [[maybe_unused]] ConnectionTasks::Ticket ticket) {
  using namespace asio::experimental::awaitable_operators;
  server->print_settings();
  auto ended = co_await (server->run() || token.cancelled());
  static_cast<void>(ended);
  server->print_finishing();
  server.reset();  // closes the connection before the ticket is given back
}

// A connection task that threw: the connection ends, the server goes on.
void log_connection_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    log_worker_panic(kLog, logging::current_exception_text());
  }
}

// The listening socket: IPv4 on every address, bound to `interface` unless it is "*". The error
// text to end the start with, when it cannot be opened.
common::Result<tcp::acceptor, Error> open_listener(const asio::any_io_executor& executor,
                                                   const TcpServerContext& context,
                                                   std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  const std::string address = fmt::format("0.0.0.0:{}", port);
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  const auto failed = [&] {
    if (error == asio::error::address_in_use)
      return Error(fmt::format("TCP Port {} is already in use", port));
    return Error(fmt::format("Failed to listen on TCP Port {}: {}", port, error.message()));
  };
  if (acceptor.open(endpoint.protocol(), error)) return fail(failed());
  if (context.interface != "*") {
    // A failed binding fails the start: the server never listens on interfaces it was not given.
    if (const auto os_error = bind_to_device(acceptor.native_handle(), context.interface)) {
      return fail(
          Error(fmt::format("[{}][SERVER] Failed to bind socket to {} with address {}. "
                            "Error: {}",
                            context.name, context.interface, address, os_error.message())));
    }
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error)) return fail(failed());
  if (acceptor.bind(endpoint, error)) return fail(failed());
  if (acceptor.listen(kBacklog, error)) return fail(failed());
  return acceptor;
}

// Moves an accepted connection onto the loop of `to` (a socket not yet open). On failure the
// connection is closed.
boost::system::error_code hand_over(tcp::socket& from, tcp::socket& to) {
  boost::system::error_code error;
  const tcp::endpoint local = from.local_endpoint(error);
  if (error) return error;
  const tcp::socket::native_handle_type handle = from.release(error);
  if (error) return error;
  if (to.assign(local.protocol(), handle, error)) ::close(handle);
  return error;
}

}  // namespace

TcpServerContext::TcpServerContext(std::string name_, std::string interface_,
                                   redis::ConnectionPtr redis_,
                                   std::shared_ptr<const ClientMap> clients_)
    : ServerWorkerFrame(tcp_slave_status(name_, true),
                        regrelay::gateway_status(name_, false, true)),
      name(std::move(name_)),
      interface(std::move(interface_)),
      redis(std::move(redis_)),
      clients(std::move(clients_)) {}

const logging::Target& TcpServerKind::log_target() {
  return kLog;
}

asio::awaitable<common::Result<void, Error>> TcpServerKind::run(std::shared_ptr<Context> context,
                                                                common::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  Context& c = *context;
  auto settings = co_await read_settings(*c.redis, c.name);
  if (!settings) co_return fail(std::move(settings).error());
  auto routes = co_await read_gateway_settings(*c.redis, c.name, false);
  if (!routes) co_return fail(std::move(routes).error());
  if (!settings->enabled) {
    co_await set_state(c, c.slave_status, 0);
    co_return common::Result<void, Error>{};
  }

  const auto executor = co_await asio::this_coro::executor;
  auto listener = open_listener(executor, c, settings->port);
  if (!listener) {
    co_await set_state(c, c.slave_status, 2);
    co_return fail(std::move(listener).error());
  }
  tcp::acceptor& acceptor = *listener;

  auto gateway =
      make_gateway(c, settings->gateway, c.name, GatewayProtocol::TCP, *routes, *c.clients);
  auto poll_timer =
      co_await reset_for_run(c, tcp_slave_status(c.name, true), gateway_status(c.name, false, true),
                             settings->poll_timeout_s);
  // A server nobody polls expires one period after its start.
  co_await poll_timer->start();
  co_await set_running(c, true);

  ModbusServerSettings server_settings;
  server_settings.name = c.name;
  server_settings.address = settings->address;
  server_settings.allow_gaps = settings->allow_gaps;
  // Every connection of this run is served on one loop, the least loaded when the run starts:
  // the requests of several connections that arrive together are read in one turn of that loop,
  // and their commands go to Redis in one write over the loop's link, their replies come back in
  // one read. Spreading the connections over the threads would wake a thread, and Redis, once per
  // request instead.
  common::Places::Place place = c.places ? c.places->take() : common::Places::Place();
  const asio::any_io_executor serving = c.places ? place.executor() : executor;
  auto connections = std::make_shared<ConnectionTasks>();
  for (;;) {
    boost::system::error_code error;
    auto accepted =
        co_await (acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error)) ||
                  token.cancelled());
    if (accepted.index() == 1) break;
    if (error) {
      kLog.error(fmt::format("[{}][SERVER] Failed to accept new connection - {}", c.name,
                             error.message()));
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    // The connection moves to the loop that serves this run's connections.
    tcp::socket socket(serving);
    if (!c.places) {
      socket = std::move(std::get<0>(accepted));
    } else if (const auto moved = hand_over(std::get<0>(accepted), socket)) {
      if (const auto admitted = kLog.admit(logging::Level::Error, take_over_lines))
        kLog.error(fmt::format("[{}][SERVER] Failed to take over new connection - {}", c.name,
                               moved.message()),
                   admitted);
      continue;
    }
    if (const auto admitted = kLog.admit(logging::Level::Info, accepted_lines)) {
      boost::system::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      kLog.info(fmt::format("[{}][SERVER] Accepted new connection from {}:{}", c.name,
                            peer.address().to_string(), peer.port()),
                admitted);
    }
    auto server = std::make_unique<ModbusServer>(
        std::make_unique<modbus::tcp::TcpServerCodec>(std::move(socket)), gateway, c.redis,
        server_settings, c.server_counters, poll_timer);
    asio::co_spawn(serving, serve_connection(std::move(server), token, connections->enter()),
                   log_connection_failure);
  }

  acceptor.close();
  // Every connection of this run sees the cancellation; wait until each has ended.
  co_await connections->join();
  co_await set_running(c, false);
  co_return common::Result<void, Error>{};
}

asio::awaitable<std::vector<StatusUpdate>> TcpServerKind::take_status_updates(Context& context) {
  // Counter 2 (CRC errors) has no place on TCP.
  static const SlaveStatusLayout layout{{{2, 0}, {3, 1}, {4, 3}}, 5, 6, 7};
  std::vector<StatusUpdate> updates;
  updates.reserve(2);
  co_await take_server_updates(context, layout, updates);
  co_return updates;
}

}  // namespace regrelay
