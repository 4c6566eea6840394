/*
 * Runs the Modbus TCP client of one named port. run reads the port's master settings from Redis; a
 * disabled port gets state 0 and the run ends with success. Otherwise run resets the job queue,
 * marks the port running and passes each queued job to a Connections object. Connections keeps one
 * ModbusClient per server endpoint. It opens that client on first use, reopens it once after an
 * I/O failure, and drops it after any failed exchange. When serving stops, the port is marked not
 * running, the queue is closed, and leaving the block then destroys every connection.
 */
#include "workers/client/tcp_client_worker.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/codec/tcp/tcp_client_codec.hpp"
#include "workers/common/bind_to_device.hpp"
#include "workers/common/settings_reader.hpp"

namespace regrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::fail;
using IOError = ClientError::IOError;

namespace {

constexpr logging::Target kLog{"regrelay::workers::tcp_client_worker"};

struct TcpMasterSettings {
  bool enabled = false;
  std::uint16_t response_timeout_ms = 0;
};

asio::awaitable<common::Result<TcpMasterSettings, Error>> read_settings(redis::Connection& redis,
                                                                        const std::string& name) {
  auto values = co_await database::get_all_subindices(
      redis, fmt::format("Modbus/TCP/{}/Master Settings", name));
  if (!values) co_return fail(std::move(values).error());
  TcpMasterSettings s;
  SettingsReader read(*values);
  // The two values are read in this order; if either is missing or has an unexpected type, ok() is
  // false and the settings are refused.
  read(s.enabled)(s.response_timeout_ms);
  if (!read.ok()) co_return fail(Error(kUnexpectedType));
  co_return s;
}

bool is_io_error(const ClientResult& result) {
  // Only an error whose kind is IOError counts here; other failures get no reconnect and no retry.
  return !result && std::holds_alternative<IOError>(result.error().kind);
}

// The connections of one run, one per server, each with its client. Dropping it closes them all.
class Connections {
 public:
  Connections(const TcpClientContext& context, std::chrono::milliseconds response_timeout,
              common::CancellationToken token)
      : context_(context), response_timeout_(response_timeout), token_(std::move(token)) {}

  asio::awaitable<ClientResult> serve(ClientMessage& job) {
    if (!job.target)
      co_return fail(
          ClientError(IOError{std::make_error_code(std::errc::destination_address_required),
                              "No server address for a TCP client"}));
    const tcp::endpoint target = *job.target;
    auto client = clients_.find(target);
    if (client == clients_.end()) {
      auto opened = co_await open(target);
      if (!opened) co_return fail(ClientError(std::move(opened).error()));
      client = clients_.emplace(target, std::move(opened).value()).first;
    }
    ClientResult result = co_await client->second->request(job.unit_id, job.request);
    if (is_io_error(result)) {
      // The stream itself failed: one new connection, made like the first, and one retry.
      clients_.erase(client);
      auto reopened = co_await open(target);
      if (!reopened) co_return fail(ClientError(std::move(reopened).error()));
      client = clients_.emplace(target, std::move(reopened).value()).first;
      // Only this last attempt moves the request; the first call passes it as an lvalue, so it is
      // still there for the retry.
      result = co_await client->second->request(job.unit_id, std::move(job.request));
    }
    // After a failed exchange the stream may still deliver the rest of a late or broken answer:
    // the connection goes, so that nothing of it can be read as the next reply.
    if (!result) clients_.erase(client);
    co_return result;
  }

 private:
  // A connection to `target`, bound to the port's interface (a failed binding is logged and the
  // connection made without it), within the response time-out; a stop ends the attempt.
  asio::awaitable<common::Result<std::unique_ptr<ModbusClient>, IOError>> open(
      const tcp::endpoint& target) {
    using namespace asio::experimental::awaitable_operators;
    // Each connect attempt uses the response time-out as its own deadline, e.g. 500 ms for
    // settings of 500.
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code error;
    if (socket.open(target.protocol(), error)) co_return fail(IOError{error, {}});
    // "*" means the socket is not tied to a device.
    if (context_.interface != "*") {
      if (const auto bind_error = bind_to_device(socket.native_handle(), context_.interface)) {
        kLog.warn(fmt::format("[{}][Client] Failed to bind socket to {} with address {}. Error: {}",
                              context_.name, context_.interface, fmt::streamed(target),
                              bind_error.message()));
      }
    }
    asio::steady_timer deadline(executor, response_timeout_);
    auto outcome =
        co_await (socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error)) ||
                  deadline.async_wait(asio::use_awaitable) || token_.cancelled());
    // Index 0 means the connect finished first, and its own error was captured through
    // redirect_error; the other branches are cancelled by the operator.
    if (outcome.index() == 1)
      co_return fail(IOError{std::make_error_code(std::errc::timed_out), {}});
    if (outcome.index() == 2)
      co_return fail(IOError{std::make_error_code(std::errc::operation_canceled), {}});
    // Checked only after the timer and stop cases, because those return without reading error.
    if (error) co_return fail(IOError{error, {}});
    socket.set_option(tcp::no_delay(true), error);
    co_return std::make_unique<ModbusClient>(
        context_.name,
        std::make_unique<modbus::tcp::TcpClientCodec>(std::move(socket), response_timeout_),
        context_.client_counters);
  }

  // Held by reference, so Connections must not outlive the context; run keeps both alive by
  // holding the shared_ptr for the whole block.
  const TcpClientContext& context_;
  std::chrono::milliseconds response_timeout_;
  common::CancellationToken token_;
  // Keyed by endpoint, so jobs to the same address and port reuse one connection.
  std::map<tcp::endpoint, std::unique_ptr<ModbusClient>> clients_;
};

}  // namespace

// The base is built before the members, so name_ is still intact when it is passed to
// tcp_master_status.
TcpClientContext::TcpClientContext(std::string name_, std::string interface_,
                                   redis::ConnectionPtr redis_,
                                   std::shared_ptr<RequestSlot> request_slot_)
    : ClientWorkerFrame(std::move(request_slot_), tcp_master_status(name_, true)),
      name(std::move(name_)),
      interface(std::move(interface_)),
      redis(std::move(redis_)) {}

const logging::Target& TcpClientKind::log_target() {
  return kLog;
}

asio::awaitable<common::Result<void, Error>> TcpClientKind::run(std::shared_ptr<Context> context,
                                                                common::CancellationToken token) {
  Context& c = *context;
  auto settings = co_await read_settings(*c.redis, c.name);
  if (!settings) co_return fail(std::move(settings).error());
  // A disabled port writes master state 0 and returns without touching the job queue or opening
  // connections.
  if (!settings->enabled) {
    co_await set_state(c, c.master_status, 0);
    co_return common::Result<void, Error>{};
  }
  auto jobs = co_await reset_for_run(c, tcp_master_status(c.name, true));
  co_await set_running(c, true);
  {
    // The same time-out bounds both connecting and each reply.
    Connections connections(c, std::chrono::milliseconds(settings->response_timeout_ms), token);
    co_await serve_jobs(jobs, token,
                        [&connections](ClientMessage& job) { return connections.serve(job); });
    co_await set_running(c, false);
    jobs.close();  // jobs still queued are dropped: their requesters see their replies closed
  }
  co_return common::Result<void, Error>{};
}

// Each pair maps a Master Status subindex to a client counter; subindices 2 to 5 are filled.
asio::awaitable<std::vector<StatusUpdate>> TcpClientKind::take_status_updates(Context& context) {
  // Counter 2 (CRC errors) has no place on TCP.
  static const std::vector<std::pair<std::uint8_t, std::size_t>> layout{
      {2, kResponsesReceived}, {3, kRequestsSent}, {4, kInvalidResponses}, {5, kResponseTimeouts}};
  std::vector<StatusUpdate> updates;
  // The counter changes are gathered into a single update for the master status record.
  updates.push_back(co_await take_master_update(context, layout));
  co_return updates;
}

}  // namespace regrelay
