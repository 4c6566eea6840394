// regrelay: reads the configuration, sets up logging, builds the daemon model and runs it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio/runtime.hpp"
#include "common/error/report.hpp"
#include "common/log/log.hpp"
#include "common/result.hpp"
#include "config.hpp"
#include "daemon_model.hpp"
#include "error.hpp"

namespace {

using common::report;
using regrelay::Error;
using Outcome = common::Result<void, Error>;

constexpr logging::Target kLog("regrelay");

boost::asio::awaitable<Outcome> start(std::shared_ptr<common::Places> places) {
  auto config = regrelay::read_config();
  if (!config) co_return common::fail(std::move(config).error());  // logging is not set up yet

  if (!logging::install(regrelay::log_install_options(config->general))) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  kLog.info("\n" + regrelay::debug_text(*config));

  auto model = co_await regrelay::DaemonModel::create(std::move(config).value(), std::move(places));
  if (!model) co_return common::fail(std::move(model).error());
  co_await model->run();
  co_return Outcome{};
}

// Ends the process without waiting for the tasks still running on the runtime's threads.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// One thread per processor core. Each runs a loop of its own, and a task stays where it started:
// every request a server serves is a chain of short steps (read, Redis command, Redis reply,
// answer), and handing each step to another thread cost more than the steps themselves. The
// connections of a TCP server port are served together on one of the threads, so the requests
// that arrive together cost one wake-up of that thread and one of Redis; everything else (serial
// lines, client requests, the Redis connection's reads) runs on the first. A thread sleeps in the
// reactor as soon as it has nothing to run.
common::RuntimeOptions runtime_options() {
  return {.threads = 0, .log_target = "regrelay"};
}

}  // namespace

int main() {
  auto created = common::Runtime::create(runtime_options());
  if (!created) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", created.error().c_str());
    std::abort();
  }
  const std::unique_ptr<common::Runtime> runtime = std::move(created).value();

  std::string failure;
  try {
    auto done = boost::asio::co_spawn(runtime->executor(), start(runtime->places()),
                                      boost::asio::use_future);
    if (Outcome outcome = done.get(); !outcome) failure = report(outcome.error());
  } catch (const std::exception& e) {
    failure = report(Error(e.what()));
  }
  runtime->stop();
  if (failure.empty()) leave(EXIT_SUCCESS);
  std::fputs(failure.c_str(), stderr);
  leave(EXIT_FAILURE);
}
