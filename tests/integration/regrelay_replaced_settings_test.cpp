// The regrelay program when the settings object of its TCP port is replaced, in each way a
// dictionary object can be replaced: DEBUG RELOAD, REMOVE_INDEX followed by ADD_INDEX and
// ADD_SUBINDICES (at once, and with half a second between each step), RESTORE with REPLACE, and
// FLUSHALL followed by re-creation. The server ends the change-notification connection of a
// replaced object; the daemon subscribes again and catches up. A switch written afterwards takes
// effect, the values the new object was created with take effect, and a port whose settings came
// back unchanged is not restarted: a client connected before goes on being answered.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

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
    start_daemon({{"eth0", "*"}});
    ASSERT_TRUE(accepting_within(kPatience)) << daemon_->log();
    // The settings as they are with the port off and on, for RESTORE.
    ASSERT_TRUE(switched(false)) << daemon_->log();
    dumps_[false] = client_->command({"DUMP", kSettings}).str;
    ASSERT_TRUE(switched(true)) << daemon_->log();
    dumps_[true] = client_->command({"DUMP", kSettings}).str;
  }

  // Writes the port's switch `on` until the port follows it. The server takes a subscription up
  // a moment after regrelay sent it and notifies nobody of a write that comes before: a write
  // that the port has not followed within two seconds (a working daemon takes a fraction of
  // that, also on a loaded machine) is made again, after one of the other value so that it is a
  // change.
  bool switched(bool on) {
    return testsupport::wait_until(
        [&] {
          set(kSettings, 1, on);
          if (port_within(on, 2s)) return true;
          set(kSettings, 1, !on);
          return false;
        },
        kPatience, 0ms);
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
  const std::size_t before = caught_up();
  ASSERT_NO_FATAL_FAILURE(replace(true));
  EXPECT_TRUE(daemon_->wait_for_log(kCaughtUp, before + 1)) << daemon_->log();
  EXPECT_TRUE(answered(client)) << "the port was restarted although its switch stayed on";
  ::close(client);

  // A switch written afterwards takes effect, either way.
  EXPECT_TRUE(switched(false)) << daemon_->log();
  EXPECT_TRUE(switched(true)) << daemon_->log();

  if (!odtest::creates_values(GetParam())) return;
  // Replaced by an object created with the port switched off: the port closes.
  ASSERT_NO_FATAL_FAILURE(replace(false));
  EXPECT_TRUE(closed_within(kPatience)) << daemon_->log();
  EXPECT_TRUE(switched(true)) << daemon_->log();
}

INSTANTIATE_TEST_SUITE_P(EachWay, ReplacedSettingsTest, odtest::every_way(), odtest::WayName());

}  // namespace
