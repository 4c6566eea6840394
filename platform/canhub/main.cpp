// canhub: stands in for a device's CAN buses and its rtnetlink link configuration, so the CAN
// daemon and test masters can meet on a machine without SocketCAN. Prints "ready" once every
// socket listens; SIGTERM or SIGINT ends it and removes its sockets.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "control_socket.hpp"
#include "hub.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = canhub::parse_options(args);
  if (const auto* usage = std::get_if<canhub::Usage>(&parsed)) {
    std::fputs(usage->text.c_str(), stdout);
    return 0;
  }
  if (const auto* error = std::get_if<canhub::OptionsError>(&parsed)) {
    std::fprintf(stderr, "canhub: %s\n", error->message.c_str());
    return 2;
  }
  const auto& options = std::get<canhub::Options>(parsed);

  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) {
    std::fprintf(stderr, "canhub: cannot create %s: %s\n", options.dir.c_str(),
                 ec.message().c_str());
    return 1;
  }

  // Stop signals are read from a descriptor in the loop; dead members must not kill the hub.
  platform::block_stop_signals();
  // Paced frames are due every few tens of microseconds at the higher bit rates.
  prctl(PR_SET_TIMERSLACK, 1UL);

  canhub::Hub hub;
  if (const auto error = hub.open(options)) {
    std::fprintf(stderr, "canhub: %s\n", error->c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  return hub.run();
}
