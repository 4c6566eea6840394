// Modbus RTU against other masters: mbpoll and pymodbus drive the test slave (RtuServerCodec on a
// SerialPort, unit 1) over a socat pseudo-terminal pair at 19200 baud, 8N1. The links live on the
// private /tmp of the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;
using interop::Child;
using testing::HasSubstr;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kSlaveSide = "/tmp/ttyA";
constexpr const char* kMasterSide = "/tmp/ttyB";

// stat follows a symbolic link, so this is true only once the link and the pty it points to both
// exist.
bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The pty pair, and the test slave serving one end of it.
class RtuSlaveTest : public testing::Test {
 protected:
  // The constructor polls every 20 ms, for up to 30 s, until socat has made both links, then
  // starts the slave on the slave end. The slave prints "ready" once it serves; any other first
  // line, or none, throws.
  RtuSlaveTest()
      : socat_({kSocat, std::string("pty,raw,echo=0,link=") + kSlaveSide,
                std::string("pty,raw,echo=0,link=") + kMasterSide}) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!exists(kSlaveSide) || !exists(kMasterSide)) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no pty pair");
      std::this_thread::sleep_for(20ms);
    }
    slave_.emplace(std::vector<std::string>{MODBUS_TEST_SLAVE_PATH, "--rtu", kSlaveSide});
    const auto line = slave_->read_line();
    if (line != "ready") throw std::runtime_error("slave did not start: " + line.value_or(""));
  }

  // Each call runs one mbpoll poll against unit 1 at 19200 8N1, no parity, with a 10 s timeout.
  // `args` come after the fixed options: register type, start, optional count, the device, then
  // any values to write.
  static std::pair<std::string, int> mbpoll(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kMbpoll, "-m", "rtu", "-a",   "1",  "-b", "19200", "-d", "8",
                                  "-s",    "1",  "-P",  "none", "-1", "-0", "-o",    "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv).finish();
  }

  // Declared before slave_, so socat starts first and is destroyed after the slave.
  Child socat_;
  // Optional, so the slave is started only once both links exist.
  std::optional<Child> slave_;
};

TEST_F(RtuSlaveTest, ServesMbpollReadsAndWrites) {
  struct Step {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // lines the output holds
  };
  // The steps run in order, and later reads see earlier writes. For example, 100 then 7 at
  // register 11 reads back as 0x0064, 0x0007, and coils 8 and 10, never written, read 0.
  const Step steps[] = {
      {{"-t", "4", "-r", "10", kMasterSide, "100", "200", "300"}, {"Written 3 references"}},
      {{"-t", "4", "-r", "10", "-c", "3", kMasterSide},
       {"[10]: \t100", "[11]: \t200", "[12]: \t300"}},
      {{"-t", "4", "-r", "11", kMasterSide, "7"}, {"Written 1 references"}},
      {{"-t", "4:hex", "-r", "10", "-c", "2", kMasterSide}, {"[10]: \t0x0064", "[11]: \t0x0007"}},
      {{"-t", "0", "-r", "5", kMasterSide, "1", "0", "1"}, {"Written 3 references"}},
      {{"-t", "0", "-r", "5", "-c", "3", kMasterSide}, {"[5]: \t1", "[6]: \t0", "[7]: \t1"}},
      {{"-t", "0", "-r", "9", kMasterSide, "1"}, {"Written 1 references"}},
      {{"-t", "0", "-r", "8", "-c", "3", kMasterSide}, {"[8]: \t0", "[9]: \t1", "[10]: \t0"}},
      {{"-t", "1", "-r", "2", "-c", "2", kMasterSide}, {"[2]: \t0", "[3]: \t1"}},
      {{"-t", "3", "-r", "500", "-c", "2", kMasterSide}, {"[500]: \t500", "[501]: \t501"}},
  };
  for (const auto& step : steps) {
    // Each failure names the mbpoll arguments of its step.
    SCOPED_TRACE(testing::PrintToString(step.args));
    const auto [output, status] = mbpoll(step.args);
    EXPECT_EQ(status, 0) << output;
    for (const auto& line : step.expected) EXPECT_THAT(output, HasSubstr(line));
  }
}

TEST_F(RtuSlaveTest, AnswersMbpollWithAnExceptionForAReadPastTheEnd) {
  // Register 65535 lies outside what the slave serves, so it answers with an exception and mbpoll
  // exits non-zero.
  const auto [output, status] = mbpoll({"-t", "4", "-r", "65535", "-c", "1", kMasterSide});
  EXPECT_NE(status, 0);
  EXPECT_THAT(output, HasSubstr("Illegal data address"));
  // The slave is still in step with the next master.
  const auto [after, after_status] = mbpoll({"-t", "3", "-r", "1", kMasterSide});
  EXPECT_EQ(after_status, 0) << after;
  EXPECT_THAT(after, HasSubstr("[1]: \t1"));
}

TEST_F(RtuSlaveTest, ServesPymodbusEveryFunctionCode) {
  // The pymodbus peer runs its RTU client against the master end and prints "ok" on success.
  const auto [output, status] =
      Child({kPython, PYMODBUS_PEER_PATH, "client-rtu", kMasterSide}).finish();
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("ok"));
}

}  // namespace
