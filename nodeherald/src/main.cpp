// nodeherald: parses the command line, sets up logging, connects to Redis, sets up and
// configures every CAN interface, then runs the interfaces' tasks and the change listener.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "canopen-core/can-socket/can_backend.hpp"
#include "cli.hpp"
#include "common/asio/runtime.hpp"
#include "common/error/error.hpp"
#include "common/error/report.hpp"
#include "common/log/log.hpp"
#include "common/redis/connection.hpp"
#include "common/result.hpp"
#include "daemon_builder.hpp"

namespace {

namespace asio = boost::asio;
using common::Error;
using Outcome = common::Result<void, Error>;

constexpr logging::Target kLog("nodeherald");

constexpr const char* kUnixSocketUrl = "redis+unix:///tmp/redis.sock";

// The first connection waits for at most 200, 400, ..., 6400 ms before its retries; a link lost
// later is made again the same way, in the background.
constexpr redis::ConnectPolicy kConnectPolicy{
    .retries = 6, .base_delay = std::chrono::milliseconds(100), .reconnect_in_background = true};

std::string connection_url(const nodeherald::Cli& cli) {
  if (!cli.addr) return kUnixSocketUrl;
  return "redis://" + cli.addr->text();
}

Error database_error(const redis::Error& error) {
  return Error("Internal error occured while creating a database connection. " + error.message +
               ", " + std::string(redis::kind_name(error.kind)));
}

asio::awaitable<common::Result<nodeherald::Connection, Error>> connect_database(
    const nodeherald::Cli& cli) {
  auto address = redis::parse_url(connection_url(cli));
  if (!address) co_return common::fail(database_error(address.error()));
  auto connection =
      redis::Connection::create(co_await asio::this_coro::executor, *address, kConnectPolicy);
  if (auto connected = co_await connection->connect(); !connected)
    co_return common::fail(database_error(connected.error()));
  co_return connection;
}

asio::awaitable<Outcome> start(nodeherald::Cli cli) {
  kLog.info("Start service. nodeherald version " + std::string(nodeherald::kVersion));
  kLog.info(canopen::select_can_backend());

  auto connection = co_await connect_database(cli);
  if (!connection) co_return common::fail(std::move(connection).error());

  nodeherald::DaemonBuilder builder(co_await asio::this_coro::executor, *connection);
  auto added = nodeherald::DaemonBuilder::add_interfaces(std::move(builder), cli.sockets);
  if (!added) co_return common::fail(std::move(added).error());
  auto built = co_await nodeherald::DaemonBuilder::build(std::move(added).value());
  if (!built) co_return common::fail(std::move(built).error());
  co_return co_await nodeherald::DaemonBuilder::run(std::move(built).value());
}

// Ends the process without waiting for the tasks still running on the runtime's threads.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer or a reader of standard error that went away is an error of that write, not the end
  // of the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = nodeherald::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<nodeherald::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    leave(exit->status);
  }

  if (!logging::install({.layout = logging::Layout::Bracketed,
                         .default_level = logging::Level::Info,
                         .filter_env = "",
                         .directives = ""})) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }

  // One thread runs every task. A frame passes from task to task (broker, channel, consumer,
  // counter); on one thread each hand-off is a queued handler, while with a thread per processor
  // nearly every hand-off woke a sleeping thread: at a full 1 Mbit/s bus that cost most of a core
  // in the scheduler. The work per frame is small, and the blocking link requests of a bit-rate
  // change run on a thread of their own.
  auto runtime = common::Runtime::create({.threads = 1, .log_target = "nodeherald"});
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    std::abort();
  }

  std::string failure;
  try {
    auto done =
        asio::co_spawn((*runtime)->executor(), start(std::get<nodeherald::Cli>(std::move(parsed))),
                       asio::use_future);
    if (Outcome outcome = done.get(); !outcome) failure = common::report(outcome.error());
  } catch (const std::exception& e) {
    failure = common::report(Error(e.what()));
  }
  (*runtime)->stop();
  if (failure.empty()) leave(EXIT_SUCCESS);
  std::fputs(failure.c_str(), stderr);
  leave(EXIT_FAILURE);
}
