// regrelay: reads the configuration, sets up logging, builds the daemon model and runs it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log/log.hpp"
#include "config.hpp"
#include "daemon_model.hpp"
#include "error.hpp"
#include "odstore/result.hpp"
#include "runtime.hpp"

namespace {

using regrelay::Error;
using Outcome = odstore::Result<void, Error>;

constexpr logging::Target kLog("regrelay");

boost::asio::awaitable<Outcome> start() {
  auto config = regrelay::read_config();
  if (!config) co_return odstore::fail(std::move(config).error());  // logging is not set up yet

  if (!logging::install(regrelay::log_install_options(config->general))) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  kLog.info("\n" + regrelay::debug_text(*config));

  auto model = co_await regrelay::DaemonModel::create(std::move(config).value());
  if (!model) co_return odstore::fail(std::move(model).error());
  co_await model->run();
  co_return Outcome{};
}

// Appends `text`, each line after the first indented by `indent`.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (const char ch : text) {
    out.push_back(ch);
    if (ch == '\n') out.append(indent);
  }
}

// "Error: " and the message, then the causes: one alone is indented, several are numbered.
std::string report(const Error& error) {
  std::string out = "Error: " + error.message;
  if (error.cause) {
    out.append("\n\nCaused by:");
    const bool numbered = error.cause->cause != nullptr;
    int number = 0;
    for (const Error* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
      out.push_back('\n');
      if (numbered) {
        char label[16];
        std::snprintf(label, sizeof label, "%5d: ", number++);
        out.append(label);
        append_indented(out, cause->message, "       ");
      } else {
        out.append("    ");
        append_indented(out, cause->message, "    ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

// Ends the process without waiting for the tasks still running on the runtime's threads.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  std::optional<regrelay::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  std::string failure;
  try {
    auto done = boost::asio::co_spawn(runtime->executor(), start(), boost::asio::use_future);
    if (Outcome outcome = done.get(); !outcome) failure = report(outcome.error());
  } catch (const std::exception& e) {
    failure = report(Error(e.what()));
  }
  runtime->stop();
  if (failure.empty()) leave(EXIT_SUCCESS);
  std::fputs(failure.c_str(), stderr);
  leave(EXIT_FAILURE);
}
