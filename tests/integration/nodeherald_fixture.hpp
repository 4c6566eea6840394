// nodeherald as a process against the real modules: a server on /tmp/redis.sock with every
// module the demo dictionary needs and that dictionary in it, the CAN hub, and the daemon
// started through the hub.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "changecast_subscriber.hpp"
#include "child_process.hpp"
#include "support/can_hub.hpp"
#include "support/redis_server.hpp"

namespace nhtest {

using namespace std::chrono_literals;

inline constexpr const char* kDaemon = NODEHERALD_PATH;

inline std::vector<std::string> daemon_argv(std::initializer_list<std::string> args) {
  std::vector<std::string> all{kDaemon};
  all.insert(all.end(), args);
  return all;
}

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Waits until `done` holds, for at most `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Reads the daemon's output up to a line that holds `text`; false when the output ends first.
inline bool wait_for_line(interop::Child& daemon, std::string_view text) {
  while (auto line = daemon.read_line())
    if (line->find(text) != std::string::npos) return true;
  return false;
}

// Waits until the notification server has taken up every subscription sent before this call (a
// daemon's, once it logged "Start listen"). The server handles requests in the order they
// arrive, so a request of ours for a key that does not exist, logged as failed, comes after them.
inline bool subscriptions_taken_up(const testsupport::RedisServer& server,
                                   std::chrono::milliseconds limit = 10s) {
  static int markers = 0;
  const std::string marker = "nodeherald-test/marker/" + std::to_string(++markers);
  odtest::Subscriber subscriber;
  subscriber.send(odtest::subscription_request({marker}));
  return eventually(
      [&] {
        return server.output_text().find("Subscription failed: key '" + marker +
                                         "' does not exist") != std::string::npos;
      },
      limit);
}

// The frames a peer receives within `limit`, until `count` have come.
inline std::vector<testsupport::RawCanFrame> frames(testsupport::CanPeer& peer, std::size_t count,
                                                    std::chrono::milliseconds limit = 3s) {
  std::vector<testsupport::RawCanFrame> received;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (received.size() < count && std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (auto frame = peer.recv(std::max(left, 1ms))) received.push_back(*frame);
  }
  return received;
}

// The hub's link requests after the first `skip`, without their numbers.
inline std::vector<std::string> link_requests(const testsupport::CanHub& hub,
                                              std::size_t skip = 0) {
  std::vector<std::string> requests;
  for (const std::string& line : hub.admin("log")) {
    if (line == "ok") break;
    if (skip > 0) {
      --skip;
      continue;
    }
    requests.push_back(line.substr(line.find(' ') + 1));
  }
  return requests;
}

inline testsupport::RedisServer::Options server_options(int port = 0) {
  testsupport::RedisServer::Options options;
  options.name = "nodeherald";
  options.unix_socket = "/tmp/redis.sock";
  options.port = port;
  for (const char* module : {ODSTORE_MODULE_PATH, CHANGECAST_MODULE_PATH, JSONMODULE_PATH,
                             ODWEAVE_MODULE_PATH, REGPLAN_MODULE_PATH})
    options.modules.push_back({module, {}});
  return options;
}

// Fills the server with the demo dictionary and its maps.
inline void load_demo_dictionary(const testsupport::RedisServer& server) {
  interop::Child demo({DEMO_DICTIONARY_PATH, server.socket_path()});
  const auto [output, status] = demo.finish();
  ASSERT_EQ(status, 0) << output;
}

// The server with the demo dictionary and a hub with `buses`, both down with the test.
class NodeheraldTest : public ::testing::Test {
 protected:
  virtual std::vector<std::string> buses() { return {"can0"}; }
  virtual int port() { return 0; }
  // Further server settings of a test.
  virtual void configure(testsupport::RedisServer::Options&) {}

  void SetUp() override {
    auto options = server_options(port());
    configure(options);
    server_ = std::make_unique<testsupport::RedisServer>(std::move(options));
    server_->start();
    ASSERT_NO_FATAL_FAILURE(load_demo_dictionary(*server_));
    hub_ = std::make_unique<testsupport::CanHub>(
        testsupport::CanHubOptions{.dir = "/tmp/canhub", .buses = buses()});
  }

  // The daemon on the hub.
  std::unique_ptr<interop::Child> start_daemon(std::initializer_list<std::string> args) {
    ScopedEnv hub_dir("CANHUB_DIR", hub_->dir());
    return std::make_unique<interop::Child>(daemon_argv(args));
  }

  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<testsupport::CanHub> hub_;
};

}  // namespace nhtest
