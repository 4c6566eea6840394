// regrelay as a Modbus RTU slave, the real program against a real server: pymodbus and mbpoll
// over a socat pseudo-terminal pair at 19200 baud, 8N1, a line taken by another process, and a
// line that fails while it is served. The links live on the private /tmp of the test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "child_process.hpp"
#include "regrelay_daemon_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using interop::Child;
using odstore::SubindexValue;
using testing::HasSubstr;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kDaemonSide = "/tmp/ttyDaemon";
constexpr const char* kMasterSide = "/tmp/ttyMaster";
const std::string kSettings = "Modbus/RTU/ttyA/Slave Settings";
const std::string kStatus = "Modbus/RTU/ttyA/Slave Status";
const std::string kGatewayStatus = "Modbus/RTU/ttyA/Gateway Status";

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

class RtuSlaveDaemonTest : public regtest::RegrelayDaemonTest {
 protected:
  void SetUp() override {
    RegrelayDaemonTest::SetUp();
    socat_.emplace(std::vector<std::string>{kSocat,
                                            std::string("pty,raw,echo=0,link=") + kDaemonSide,
                                            std::string("pty,raw,echo=0,link=") + kMasterSide});
    ASSERT_TRUE(testsupport::wait_until([] { return exists(kDaemonSide) && exists(kMasterSide); },
                                        regtest::kPatience));
    add_serial_port("ttyA", {});
  }
  void start() { start_daemon({}, {{"ttyA", kDaemonSide}}); }

  static std::pair<std::string, int> mbpoll(const std::vector<std::string>& options,
                                            const std::vector<std::string>& values = {}) {
    std::vector<std::string> argv{kMbpoll, "-m", "rtu", "-a",   "1",  "-b", "19200", "-d", "8",
                                  "-s",    "1",  "-P",  "none", "-1", "-0", "-o",    "10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(kMasterSide);
    argv.insert(argv.end(), values.begin(), values.end());
    return Child(argv).finish();
  }

  std::optional<Child> socat_;
};

TEST_F(RtuSlaveDaemonTest, ServesThirdPartyMastersThroughEveryFunctionCode) {
  start();
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{1})) << daemon_->log();
  EXPECT_TRUE(wait_for(kGatewayStatus, 1, std::uint8_t{1}));

  const auto [py_output, py_status] =
      Child({kPython, PYMODBUS_PEER_PATH, "daemon-rtu", kMasterSide}).finish();
  EXPECT_EQ(py_status, 0) << py_output << daemon_->log();
  EXPECT_THAT(py_output, HasSubstr("ok"));

  check_mbpoll_single_writes(mbpoll);

  // Every request was for this unit or for the unit without a route, which is never answered
  // on a line; nothing was invalid.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return std::get<std::uint32_t>(get(kStatus, 3)) >= 15; }, regtest::kPatience, 100ms));
  EXPECT_EQ(get(kStatus, 5), SubindexValue(std::uint32_t{0}));
}

TEST_F(RtuSlaveDaemonTest, ALineHeldByAnotherProcessIsStateThree) {
  const int holder = ::open(kDaemonSide, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  start();
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{3})) << daemon_->log();
  EXPECT_TRUE(daemon_->wait_for_log(
      "ERROR regrelay::workers::serial_server_worker: Worker Panicked: [ttyA][Server] Failed to "
      "open Serial Port: "));
  ::close(holder);
  // A new attempt once the line is free.
  set(kSettings, 1, false);
  set(kSettings, 1, true);
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{1})) << daemon_->log();
  EXPECT_EQ(mbpoll({"-t", "4", "-r", "0"}).second, 0);
}

TEST_F(RtuSlaveDaemonTest, ALineThatFailsWhileServedEndsTheRunWithStateThree) {
  start();
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{1})) << daemon_->log();
  socat_.reset();  // the other end of the line is gone
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{3})) << daemon_->log();
  EXPECT_EQ(get(kGatewayStatus, 1), SubindexValue(std::uint8_t{0}));
  EXPECT_TRUE(
      daemon_->wait_for_log("Worker Panicked: [ttyA][Server] Serial Port failed while "
                            "serving"))
      << daemon_->log();
}

}  // namespace
