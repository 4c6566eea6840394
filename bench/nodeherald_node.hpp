// What the benchmarks of the nodeherald process set up: a server with the real modules at the
// fixed /tmp/redis.sock and the demo dictionary loaded, and nodeherald as a node on a bus of a
// hub, with a peer on the same bus. A part that cannot start ends the program with a message
// "<program>: <what>" and status 1. The paths of the programs and modules come from the build
// (NODEHERALD_PATH, DEMO_DICTIONARY_PATH and the modules' paths).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "can_bench.hpp"
#include "child_process.hpp"
#include "support/can_hub.hpp"
#include "support/redis_server.hpp"

namespace bench {

// The server, started, with the demo dictionary loaded; the loader's output goes to
// <dir>/demo_dictionary.log (<dir> is created when missing).
class DemoServer : public testsupport::RedisServer {
 public:
  DemoServer(const std::string& dir, const char* program) : RedisServer(options()) {
    std::filesystem::create_directories(dir);
    start();
    Process demo({DEMO_DICTIONARY_PATH, socket_path()}, dir + "/demo_dictionary.log");
    if (demo.wait() != 0) fail(program, "the demo dictionary was not loaded, see " + dir);
  }

  static Options options() {
    Options o;
    o.name = "nodeherald";
    o.unix_socket = "/tmp/redis.sock";
    for (const char* module : {ODSTORE_MODULE_PATH, CHANGECAST_MODULE_PATH, JSONMODULE_PATH,
                               ODWEAVE_MODULE_PATH, REGPLAN_MODULE_PATH})
      o.modules.push_back({module, {}});
    return o;
  }
};

// The hub at <dir>/hub, a peer on `bus`, and nodeherald on the bus (its output in
// <dir>/nodeherald.log) once its announcement (boot-up, pre-operational, operational) reached
// the peer. The hub goes onto `hub_core` and the daemon's threads onto `daemon_core` where these
// are cores. Dropping it ends the daemon first, then the peer and the hub.
struct NodeOnHub {
  NodeOnHub(const std::string& dir, const char* bus, const char* program, int hub_core = -1,
            int daemon_core = -1)
      : hub({.dir = dir + "/hub"}) {
    Placement::pin(hub.pid(), hub_core);
    peer.emplace(hub.peer(bus));
    {
      const OnCore on(daemon_core);
      setenv("CANHUB_DIR", hub.dir().c_str(), 1);
      daemon.emplace(std::vector<std::string>{NODEHERALD_PATH, "-s", bus}, dir + "/nodeherald.log");
      unsetenv("CANHUB_DIR");
    }
    for (int i = 0; i < 3; ++i)
      if (!peer->recv(std::chrono::milliseconds(5000)))
        fail(program, "the daemon did not announce itself, see " + dir);
  }

  testsupport::CanHub hub;
  std::optional<testsupport::CanPeer> peer;
  std::optional<Process> daemon;
};

}  // namespace bench
