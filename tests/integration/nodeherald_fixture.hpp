// nodeherald as a process against the real modules: a server on /tmp/redis.sock with every
// module the demo dictionary needs and that dictionary in it, the CAN hub, and the daemon
// started through the hub.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "changecast_subscriber.hpp"
#include "child_process.hpp"
#include "support/can_hub.hpp"
#include "support/canopen_master.hpp"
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

// The daemon as a process whose output a thread of its own reads line by line, so that a test
// can wait for a line with a time limit and still has every line at the end. Dropping it ends
// the daemon (SIGTERM).
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv)
      : child_(argv), reader_([this] {
          while (auto line = child_.read_line()) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(*line));
            arrived_.notify_all();
          }
        }) {}
  ~Daemon() {
    if (child_.pid() > 0) ::kill(child_.pid(), SIGTERM);
    if (reader_.joinable()) reader_.join();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return child_.pid(); }
  // How many lines so far hold `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }
  // Whether `count` lines hold `text` within `limit`.
  bool wait_for(std::string_view text, std::size_t count = 1,
                std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return count_locked(text) >= count; });
  }
  // The lines so far.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  // Waits until the daemon ends by itself: all it wrote, and its exit status.
  std::pair<std::string, int> finish() {
    if (reader_.joinable()) reader_.join();
    const int status = child_.finish().second;
    return {text(), status};
  }
  // Asks the daemon to end (SIGTERM) and returns all it wrote.
  std::string stop() {
    if (child_.pid() > 0) ::kill(child_.pid(), SIGTERM);
    return finish().first;
  }

 private:
  std::size_t count_locked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  interop::Child child_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

using odtest::subscriptions_taken_up;

// The frames a peer receives within `limit` that `wanted` accepts (others pass), until `count`
// have come, with the time the hub sent each.
template <class Wanted>
std::vector<testsupport::TimedFrame> timed_frames(testsupport::CanPeer& peer, std::size_t count,
                                                  std::chrono::milliseconds limit, Wanted wanted) {
  std::vector<testsupport::TimedFrame> received;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (received.size() < count && std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (auto frame = peer.recv_timed(std::max(left, 1ms)); frame && wanted(frame->frame))
      received.push_back(*frame);
  }
  return received;
}

// Every frame.
inline std::vector<testsupport::TimedFrame> timed_frames(testsupport::CanPeer& peer,
                                                         std::size_t count,
                                                         std::chrono::milliseconds limit = 10s) {
  return timed_frames(peer, count, limit, [](const testsupport::RawCanFrame&) { return true; });
}

inline std::vector<testsupport::RawCanFrame> frames_of(
    const std::vector<testsupport::TimedFrame>& timed) {
  std::vector<testsupport::RawCanFrame> frames;
  for (const auto& t : timed) frames.push_back(t.frame);
  return frames;
}

// The same without the times.
inline std::vector<testsupport::RawCanFrame> frames(testsupport::CanPeer& peer, std::size_t count,
                                                    std::chrono::milliseconds limit = 10s) {
  return frames_of(timed_frames(peer, count, limit));
}

// Once this returns, every frame the daemon of node 1 had queued for the bus before the call has
// reached `peer`: the answer to an SDO request, queued after them on the same channel, has come.
// Returns those frames.
inline std::vector<testsupport::RawCanFrame> flush_frames(testsupport::CanPeer& peer) {
  testsupport::CanopenMaster master(peer, 1, 5s);
  const auto answer = master.upload(0x1000, 0);
  EXPECT_TRUE(std::holds_alternative<testsupport::Bytes>(answer))
      << std::get<testsupport::SdoFailure>(answer);
  return master.take_passed_over();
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
  std::unique_ptr<Daemon> start_daemon(std::initializer_list<std::string> args) {
    ScopedEnv hub_dir("CANHUB_DIR", hub_->dir());
    return std::make_unique<Daemon>(daemon_argv(args));
  }

  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<testsupport::CanHub> hub_;
};

}  // namespace nhtest
