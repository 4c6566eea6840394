// The platform stand-ins as servers and modules meet them: the networkctl program answering
// from the tree, the clock shim recording instead of setting, and the tree's device files.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/platform_tree.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::PlatformTree;

// Runs `command` through sh with standard input from /dev/null; its output (standard output and
// error together) and exit status.
std::pair<std::string, int> run(const std::string& command) {
  interop::Child child({"/bin/sh", "-c", command + " </dev/null"});
  return child.finish();
}

class StandinsTest : public ::testing::Test {
 protected:
  // The programs started here can never set the clock, whatever they fall back to when the
  // shim refuses (date tries settimeofday after anything but EPERM). Without CAP_SETPCAP the
  // capability is not held anyway.
  static void SetUpTestSuite() { ::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0); }

  PlatformTree tree_{"/tmp/platform"};
  const std::string networkctl_ = "PLATFORM_ROOT=" + tree_.root() + " " NETWORKCTL_PATH;
};

TEST_F(StandinsTest, NetworkctlAnswersFromTheTree) {
  tree_.set_networkctl_exit("lan2", 3);
  const struct {
    const char* args;
    std::string output;
    int status;
  } cases[] = {
      {"status lan1 --json=pretty", tree_.read("/run/networkctl/lan1.json"), 0},
      {"status lan2 --json=pretty", "networkctl: failing with status 3\n", 3},
      {"status eth9 --json=pretty", "Interface \"eth9\" not found.\n", 1},
      {"status lan1", "networkctl: only status IFACE --json=pretty is served\n", 2},
      {"status ../lan1 --json=pretty", "networkctl: only status IFACE --json=pretty is served\n",
       2},
  };
  std::vector<std::string> expected_calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(networkctl_ + " " + c.args), std::make_pair(c.output, c.status));
    expected_calls.push_back(std::string(c.args) + "\tstdin=null");
  }
  EXPECT_EQ(tree_.networkctl_calls(), expected_calls);

  // The document holds what the address fields say, at the places a reader looks for them.
  const std::string json = tree_.read("/run/networkctl/lan1.json");
  for (const char* part : {R"("Address" : [ 192, 168, 1, 10 ],)", R"("PrefixLength" : 24,)",
                           R"("ConfigProvider" : [ 192, 168, 1, 1 ],)", R"("DNS" : [
    {
      "Family" : 2,
      "Address" : [ 10, 0, 0, 1 ],)"})
    EXPECT_NE(json.find(part), std::string::npos) << part;
}

TEST_F(StandinsTest, NetworkctlWaitsItsDelay) {
  tree_.set_networkctl_delay("lan1", 0.3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(networkctl_ + " status lan1 --json=pretty").second, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// `date -s` goes through clock_settime; with the shim it changes nothing.
TEST_F(StandinsTest, ClockShimRecordsInsteadOfSetting) {
  const std::string shim = "LD_PRELOAD=" CLOCKSHIM_PATH " CLOCKSHIM_LOG=" + tree_.clock_log();
  const struct {
    std::string env;
    int status;
    std::vector<std::string> calls;  // the log after this case
  } cases[] = {
      {shim, 0, {"0 1 0 ok"}},
      {shim + " CLOCKSHIM_ERRNO=EPERM", 1, {"0 1 0 ok", "0 1 0 EPERM"}},
      {shim + " CLOCKSHIM_ERRNO=22", 1, {"0 1 0 ok", "0 1 0 EPERM", "0 1 0 EINVAL"}},
      {"LD_PRELOAD=" CLOCKSHIM_PATH, 1, {"0 1 0 ok", "0 1 0 EPERM", "0 1 0 EINVAL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const auto [output, status] = run(c.env + " date -u -s @1");
    EXPECT_EQ(status, c.status) << output;
    EXPECT_EQ(tree_.clock_calls(), c.calls);
  }
  EXPECT_GT(std::time(nullptr), 1700000000) << "the host clock moved";
}

// The register word is read as the device reads it: a shared read-write mapping of its page.
TEST_F(StandinsTest, DeviceFilesReadAsOnTheDevice) {
  tree_.set_restart_word(0x0000A5C3);
  const int fd = ::open(tree_.path("/dev/mem").c_str(), O_RDWR | O_SYNC);
  ASSERT_GE(fd, 0);
  const off_t page = PlatformTree::kRestartRegister & ~off_t{0xFFF};
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  std::uint32_t word = 0;
  std::memcpy(&word, static_cast<char*>(map) + (PlatformTree::kRestartRegister & 0xFFF), 4);
  ::munmap(map, 4096);
  EXPECT_EQ(word, 0x0000A5C3u);

  tree_.set_otp({testsupport::otp_product_code(7), testsupport::otp_power_supply(0x1234)});
  const std::string otp = tree_.read(PlatformTree::kNvmem);
  ASSERT_EQ(otp.size(), 236u + 16u);
  EXPECT_EQ(otp.substr(236), std::string("\x3c\x00\x07\x00\x01\x20\x08\x02"
                                         "\x34\x12\x00\x00\x27\x10\x08\x01",
                                         16));

  EXPECT_EQ(tree_.interface_names(), (std::vector<std::string>{"lan1", "lan2", "lo", "usb0"}));
  tree_.remove_interface("usb0");
  EXPECT_EQ(tree_.interface_names(), (std::vector<std::string>{"lan1", "lan2", "lo"}));
}

}  // namespace
