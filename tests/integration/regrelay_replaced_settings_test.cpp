// The regrelay program when the settings object of its TCP port is replaced, in each way a
// dictionary object can be replaced: DEBUG RELOAD, REMOVE_INDEX followed by ADD_INDEX and
// ADD_SUBINDICES (at once, and with half a second between each step), RESTORE with REPLACE, and
// FLUSHALL followed by re-creation. The server ends the change-notification connection of a
// replaced object; the daemon subscribes again and catches up. A switch written once afterwards
// takes effect, the values the new object was created with take effect, and a port whose settings
// came back unchanged is not restarted: a client connected before goes on being answered.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "changecast_subscriber.hpp"
#include "regrelay_daemon_fixture.hpp"
#include "replacement_ways.hpp"

namespace {

using namespace std::chrono_literals;
using regtest::connect_to;
using regtest::kPatience;
using regtest::TcpPortSettings;

constexpr std::uint16_t kPort = 1502;
const std::string kSettings = "Modbus/TCP/eth0/Slave Settings";
constexpr const char* kCaughtUp = "enable switches caught up";
constexpr const char* kStreamEnded = "are followed again once subscribed anew";

// Whether the port accepts connections (`open`) or refuses them within `limit`.
bool port_within(bool open, std::chrono::milliseconds limit) {
  return testsupport::wait_until(
      [open] {
        const int fd = connect_to(kPort);
        if (fd >= 0) ::close(fd);
        return (fd >= 0) == open;
      },
      limit, 20ms);
}
bool accepting_within(std::chrono::milliseconds limit) {
  return port_within(true, limit);
}
bool closed_within(std::chrono::milliseconds limit) {
  return port_within(false, limit);
}

// Whether a read of holding register 0 on the connection `fd` is answered (with data or an
// exception: the server is there either way).
bool answered(int fd) {
  static constexpr std::array<std::uint8_t, 12> kRead{0x00, 0x07, 0x00, 0x00, 0x00, 0x06,
                                                      0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  if (::send(fd, kRead.data(), kRead.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRead.size()))
    return false;
  std::array<char, 300> reply{};
  return ::recv(fd, reply.data(), reply.size(), 0) > 0;
}

class ReplacedSettingsTest : public regtest::RegrelayDaemonTest,
                             public testing::WithParamInterface<odtest::Way> {
 protected:
  odtest::RedisServer::Options server_options() override {
    auto options = regtest::DaemonTest::server_options();
    options.config.push_back({"enable-debug-command", "yes"});
    return options;
  }

  void SetUp() override {
    RegrelayDaemonTest::SetUp();
    add_tcp_port("eth0", TcpPortSettings{.port = kPort});
    // The settings as they are with the port off and on, for RESTORE.
    set(kSettings, 1, false);
    dumps_[false] = client_->command({"DUMP", kSettings}).str;
    set(kSettings, 1, true);
    dumps_[true] = client_->command({"DUMP", kSettings}).str;

    // The listener reads the switches it follows (GET_SUBINDICES, which nothing else of regrelay
    // sends) once its subscription is sent; the server has taken that up once it takes one of
    // ours sent later.
    testsupport::RedisClient monitor = server_->client();
    ASSERT_TRUE(monitor.command({"MONITOR"}).is_status());
    start_daemon({{"eth0", "*"}});
    ASSERT_TRUE(monitored(monitor, "\"GET_SUBINDICES\"", kPatience)) << daemon_->log();
    ASSERT_TRUE(odtest::subscriptions_taken_up(*server_));
    ASSERT_TRUE(accepting_within(kPatience)) << daemon_->log();
  }

  // Whether `monitor` shows a command holding `text` within `limit`.
  static bool monitored(testsupport::RedisClient& monitor, std::string_view text,
                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      monitor.set_command_timeout(left);
      const auto line = monitor.get_reply();
      if (line.is_status() && line.str.find(text) != std::string::npos) return true;
      if (!monitor.connected()) return false;
    }
  }

  // Writes the port's switch `on` once; true when the port follows within the patience.
  bool switched(bool on) {
    set(kSettings, 1, on);
    return port_within(on, kPatience);
  }

  // Waits until the daemon follows the settings object as it is now: the server has made every
  // end of the stream that the replacement called for (it takes a request of ours only after
  // those), the daemon has caught up after each (a replacement in steps ends the stream up to
  // three times, the last one after the first catch-up), and the server has taken up the
  // subscription that came with the last catch-up.
  bool settled(std::size_t caught_up_before) {
    if (!odtest::subscriptions_taken_up(*server_)) return false;
    for (;;) {
      std::size_t ends = 0;
      const bool caught_up_after_each = testsupport::wait_until(
          [&] {
            const std::string log = daemon_->log();
            ends = daemon_->occurrences(log, kStreamEnded);
            const std::size_t caught_up = daemon_->occurrences(log, kCaughtUp);
            return caught_up > caught_up_before && caught_up == ends;
          },
          kPatience);
      if (!caught_up_after_each || !odtest::subscriptions_taken_up(*server_)) return false;
      if (daemon_->occurrences(daemon_->log(), kStreamEnded) == ends) return true;
    }
  }

  // Replaces the settings object by one whose switch is `enabled` (a reload keeps what is there).
  void replace(bool enabled) {
    const TcpPortSettings settings{.enabled = enabled, .port = kPort};
    odtest::replace_objects(
        *client_, GetParam(),
        {{kSettings, odstore::ObjectKind::record(), slave_settings(settings), dumps_.at(enabled)}},
        [&] {
          ASSERT_NO_FATAL_FAILURE(add_register_map());
          add_tcp_port("eth0", settings);
        });
  }

  std::size_t caught_up() const { return daemon_->occurrences(daemon_->log(), kCaughtUp); }

  std::map<bool, std::string> dumps_;
};

TEST_P(ReplacedSettingsTest, TheNewObjectIsFollowedAndUnchangedSettingsKeepThePortServing) {
  const int client = connect_to(kPort);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(answered(client));

  // Replaced by an object with the same values: the port goes on serving, without a restart.
  std::size_t before = caught_up();
  ASSERT_NO_FATAL_FAILURE(replace(true));
  EXPECT_TRUE(daemon_->wait_for_log(kCaughtUp, before + 1)) << daemon_->log();
  EXPECT_TRUE(answered(client)) << "the port was restarted although its switch stayed on";
  ::close(client);

  // A switch written afterwards takes effect, either way.
  ASSERT_TRUE(settled(before)) << daemon_->log();
  EXPECT_TRUE(switched(false)) << daemon_->log();
  EXPECT_TRUE(switched(true)) << daemon_->log();

  if (!odtest::creates_values(GetParam())) return;
  // Replaced by an object created with the port switched off: the port closes.
  before = caught_up();
  ASSERT_NO_FATAL_FAILURE(replace(false));
  EXPECT_TRUE(closed_within(kPatience)) << daemon_->log();
  ASSERT_TRUE(settled(before)) << daemon_->log();
  EXPECT_TRUE(switched(true)) << daemon_->log();
}

INSTANTIATE_TEST_SUITE_P(EachWay, ReplacedSettingsTest, odtest::every_way(), odtest::WayName());

}  // namespace
