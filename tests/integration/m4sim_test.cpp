// The coprocessor simulator as the link sees it: remoteproc commands matched by prefix, the
// firmware looked up on the search path, "running" before the device appears, frames recorded
// with their exact bytes and sent back, pausing on a device-control value, stalling, hanging up.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/m4sim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::encode_m4_frame;
using testsupport::from_hex;
using testsupport::M4Entry;
using testsupport::M4Sim;
using testsupport::PlatformPaths;

const std::string kRoot = "/tmp/platform";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// As the link writes sysfs files: `truncate` false writes over the old text ("stop").
void write_sysfs(const std::string& path, std::string_view text, bool truncate = true) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC | O_CREAT : 0), 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The link's end of the device, in raw mode.
class Device {
 public:
  explicit Device(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Device() { ::close(fd_); }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `count` bytes have come or the timeout; stops early at end of file.
  std::string read(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - out.size()));
      if (n <= 0) {
        end_of_file_ = n == 0;
        break;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool end_of_file() const { return end_of_file_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool end_of_file_ = false;
};

class M4SimTest : public ::testing::Test {
 protected:
  M4SimTest() : paths_(testsupport::lay_out_platform_tree(kRoot)), sim_({.root = kRoot}) {}

  // What the link's start writes, then the wait for the device.
  void start_firmware() {
    write_sysfs(paths_.search_path_file(), "/lib/firmware");
    write_sysfs(paths_.firmware_name_file(), "firmware.elf");
    write_sysfs(paths_.state_file(), "start");
    ASSERT_TRUE(wait_for([&] { return exists(paths_.device()); }))
        << testing::PrintToString(sim_.events());
  }
  void stop_firmware() {
    write_sysfs(paths_.state_file(), "stop", false);
    ASSERT_TRUE(sim_.wait_state("firmware", "offline"));
  }

  PlatformPaths paths_;
  M4Sim sim_;
};

TEST_F(M4SimTest, StartWritesRunningBeforeTheDeviceAppearsAndStopMatchesByPrefix) {
  EXPECT_EQ(read_text(paths_.state_file()), "offline");
  start_firmware();
  // Whoever sees the device finds the firmware running.
  EXPECT_EQ(read_text(paths_.state_file()), "running");
  EXPECT_EQ(sim_.state()["linked"], "1");
  EXPECT_THAT(fs::read_symlink(paths_.device()).string(), HasSubstr("/dev/pts/"));

  // "stop" lands on "running" without truncation.
  stop_firmware();
  EXPECT_EQ(read_text(paths_.state_file()), "offline");
  EXPECT_FALSE(fs::is_symlink(paths_.device()));
  // A stop of a stopped firmware changes nothing; other texts are left alone. (One write at a
  // time: inotify folds a second close of the same file into the first while it is unread.)
  write_sysfs(paths_.state_file(), "stop", false);
  ASSERT_TRUE(wait_for([&] { return sim_.events().size() == 5; }));
  write_sysfs(paths_.state_file(), "crashed");
  ASSERT_TRUE(wait_for([&] { return sim_.events().size() == 6; }))
      << testing::PrintToString(sim_.events());
  EXPECT_THAT(sim_.events(),
              ElementsAre("path '/lib/firmware'", "firmware 'firmware.elf'",
                          "state 'start' -> running /lib/firmware/firmware.elf",
                          "state 'stoping' -> offline", "state 'stopine' -> already offline",
                          "state 'crashed' -> ignored"));
  EXPECT_EQ(read_text(paths_.state_file()), "crashed");
}

TEST_F(M4SimTest, FirmwareIsLookedUpOnTheSearchPathThenTheDefaultDirectory) {
  fs::create_directories(kRoot + "/opt/fw");
  std::ofstream(kRoot + "/opt/fw/other.elf") << "image";
  struct Case {
    std::string search_path;
    std::string name;
    std::string result;
  };
  const std::vector<Case> cases{
      {"/opt/fw", "other.elf", "running /opt/fw/other.elf"},
      {"/opt/fw", "firmware.elf", "running /lib/firmware/firmware.elf"},
      {"", "firmware.elf", "running /lib/firmware/firmware.elf"},
      {"/lib/firmware", "missing.elf", "no firmware"},
      {"/lib/firmware", "", "no firmware"},
  };
  for (const auto& c : cases) {
    write_sysfs(paths_.search_path_file(), c.search_path);
    write_sysfs(paths_.firmware_name_file(), c.name);
    ASSERT_TRUE(wait_for([&] { return sim_.events().back().starts_with("firmware"); }));
    const std::size_t seen = sim_.events().size();
    write_sysfs(paths_.state_file(), "start");
    // The search path, the name and the state each make one event.
    ASSERT_TRUE(wait_for([&] { return sim_.events().size() == seen + 1; }));
    EXPECT_EQ(sim_.events().back(), "state 'start' -> " + c.result) << c.search_path << c.name;
    const bool started = c.result.starts_with("running");
    EXPECT_EQ(read_text(paths_.state_file()), started ? "running" : "offline");
    EXPECT_EQ(exists(paths_.device()), started);
    if (started) stop_firmware();
  }
}

TEST_F(M4SimTest, FramesAreRecordedWithTheirExactBytesAndSentBack) {
  start_firmware();
  Device device(paths_.device());
  const std::string uint16 = from_hex("020000000060023412");
  const std::string empty_string = encode_m4_frame(0x2100, 3, "");
  const std::string long_string = encode_m4_frame(0x2100, 4, std::string(255, 'x'));
  // Back to back, one frame split across two writes, the second once the first has been read.
  const std::string first = uint16 + empty_string + long_string.substr(0, 100);
  device.write(first);
  ASSERT_TRUE(sim_.wait_state("read", std::to_string(first.size())));
  device.write(long_string.substr(100));
  EXPECT_THAT(sim_.wait_frames(3),
              ElementsAre(M4Entry{uint16}, M4Entry{empty_string}, M4Entry{long_string}));

  // A data length the link never sends: the rest of what was read is one bad entry.
  sim_.clear();
  const std::string too_long = from_hex("00010000") + "abc";
  device.write(too_long);
  EXPECT_THAT(sim_.wait_frames(1), ElementsAre(M4Entry{too_long, true}));

  // Towards the link, in order, as often as asked.
  const std::string mains = encode_m4_frame(0x2001, 4, "\x05");
  sim_.send(mains, 3);
  sim_.send(uint16);
  EXPECT_EQ(device.read(3 * mains.size() + uint16.size()), mains + mains + mains + uint16);
  EXPECT_EQ(sim_.state()["written"], std::to_string(3 * mains.size() + uint16.size()));
}

TEST_F(M4SimTest, StopTakesTheLastFrameAndRecordsAFrameCutShort) {
  start_firmware();
  {
    Device device(paths_.device());
    const std::string last = from_hex("0400000002200100001000");
    device.write(last + last.substr(0, 5));
    write_sysfs(paths_.state_file(), "stop", false);
    ASSERT_TRUE(sim_.wait_state("firmware", "offline"));
    EXPECT_THAT(sim_.frames(), ElementsAre(M4Entry{last}, M4Entry{last.substr(0, 5), true}));
    // The pty is gone: the link reads end of file.
    EXPECT_EQ(device.read(1), "");
    EXPECT_TRUE(device.end_of_file());
  }
  // A new start opens a new pty.
  start_firmware();
  Device device(paths_.device());
  device.write(encode_m4_frame(0x2001, 1, "\x01"));
  EXPECT_EQ(sim_.wait_frames(3).size(), 3u);
  EXPECT_EQ(sim_.state()["starts"], "2");
}

TEST_F(M4SimTest, PausesAfterTheDeviceControlValueAndStalls) {
  start_firmware();
  Device device(paths_.device());
  const std::string before = encode_m4_frame(0x2001, 4, "\x01");
  const std::string other_control = encode_m4_frame(0x2002, 1, from_hex("00000900"));
  const std::string control = encode_m4_frame(0x2002, 1, from_hex("00000800"));
  const std::string after = encode_m4_frame(0x2001, 4, "\x02");
  sim_.pause_on(0x00080000);
  EXPECT_EQ(sim_.state()["pause_on"], "0x00080000");
  device.write(before + other_control + control + after);
  ASSERT_TRUE(sim_.wait_state("stalled", "1"));
  EXPECT_THAT(sim_.frames(),
              ElementsAre(M4Entry{before}, M4Entry{other_control}, M4Entry{control}));
  EXPECT_EQ(sim_.state()["pause_on"], "-");  // once
  sim_.resume();
  EXPECT_EQ(sim_.wait_frames(4).back(), M4Entry{after});

  // Stalled, the device fills up and the link's writes would block.
  sim_.stall();
  const std::string read_before = sim_.state()["read"];
  ASSERT_EQ(::fcntl(device.fd(), F_SETFL, ::fcntl(device.fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::string block(4096, '\0');
  std::size_t taken = 0;
  for (int i = 0; i < 4096; ++i) {
    const ssize_t n = ::write(device.fd(), block.data(), block.size());
    if (n < 0) break;
    taken += static_cast<std::size_t>(n);
  }
  EXPECT_LT(taken, 4096u * 4096u);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(sim_.frames().size(), 4u);
  EXPECT_EQ(sim_.state()["read"], read_before);
  EXPECT_NE(sim_.state()["unread"], "0");
  // Resumed, it reads all of it: nothing is left waiting.
  sim_.resume();
  EXPECT_TRUE(sim_.wait_state("read", std::to_string(std::stoull(read_before) + taken)));
  EXPECT_EQ(sim_.state()["unread"], "0");
}

TEST_F(M4SimTest, HangUpEndsTheLinksInputAndRemovesTheDevice) {
  start_firmware();
  Device device(paths_.device());
  sim_.hangup();
  EXPECT_EQ(device.read(1), "");
  EXPECT_TRUE(device.end_of_file());
  EXPECT_FALSE(fs::is_symlink(paths_.device()));
  EXPECT_EQ(sim_.state()["firmware"], "running");
  EXPECT_EQ(sim_.command("send 00").back(), "error no device");
  // Back through a stop and a start.
  stop_firmware();
  start_firmware();
}

TEST_F(M4SimTest, WithTheDeviceOffTheFirmwareRunsWithoutADevice) {
  sim_.device(false);
  write_sysfs(paths_.firmware_name_file(), "firmware.elf");
  write_sysfs(paths_.state_file(), "start");
  ASSERT_TRUE(sim_.wait_state("firmware", "running"));
  EXPECT_EQ(read_text(paths_.state_file()), "running");
  // The start links the device, when it does, before the state shows it running.
  EXPECT_FALSE(exists(paths_.device()));
  EXPECT_THAT(sim_.events().back(), HasSubstr("(no device)"));
}

TEST(M4SimProcess, SigtermEndsItAndRemovesItsSocketAndDevice) {
  const auto paths = testsupport::lay_out_platform_tree(kRoot, {.state = "running"});
  M4Sim sim({.root = kRoot});
  // What an earlier run left behind does not count: nothing runs at start.
  EXPECT_EQ(read_text(paths.state_file()), "offline");
  write_sysfs(paths.firmware_name_file(), "firmware.elf");
  write_sysfs(paths.state_file(), "start");
  ASSERT_TRUE(wait_for([&] { return exists(paths.device()); }));
  EXPECT_EQ(sim.command("bogus").back(), "error unknown command bogus");
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_FALSE(fs::is_symlink(paths.device()));
  EXPECT_FALSE(fs::exists(sim.control_path()));
}

}  // namespace
