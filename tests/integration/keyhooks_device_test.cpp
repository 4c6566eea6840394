// The device objects against a real server on a platform tree: the registration and its log
// lines, the loading handler, the device time and its setters through the clock shim, board
// detection with the boot configuration, and the device status.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cmath>
#include <ctime>
#include <functional>

#include "keyhooks_fixture.hpp"

namespace keyhooks_test {
namespace {

using testsupport::otp_power_supply;
using testsupport::otp_product_code;
using testsupport::OtpRecord;

constexpr const char* kCallbackFailed = "01 04 08";
constexpr const char* kTime = "Device/Device Time";
constexpr const char* kDescription = "Device/Description";
constexpr const char* kModuleList = "Device/Module List";
constexpr const char* kStatus = "Device/Device Status";

// Packs four bytes into one Uint32 debug text, with `a` in the lowest byte and `d` in the highest;
// for example, packed(27, 31, 5, 0) is 27 + 31·256 + 5·65536, giving "Uint32(335643)". Each byte
// must be below 256 or it spills into the next one.
std::string packed(unsigned a, unsigned b, unsigned c, unsigned d) {
  return "Uint32(" + std::to_string(a | b << 8 | c << 16 | std::uint32_t{d} << 24) + ")";
}

// Starts at 5381 and, for each byte read as unsigned, multiplies by 33 and adds the byte, wrapping
// modulo 2^32; "a" gives 5381·33 + 97 = 177670.
std::uint32_t djb2(std::string_view text) {
  std::uint32_t h = 5381;
  for (const char c : text) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

// Counts overlapping matches, because each search restarts one character past the last hit: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KeyhooksDeviceTest : public KeyhooksTest {
 protected:
  // Polls the server's output for up to five seconds and is true as soon as `text` appears, so a
  // log line written after the reply still counts.
  bool logged(const std::string& text) {
    return testsupport::wait_until(
        [&] { return server_->output_text().find(text) != std::string::npos; },
        std::chrono::seconds(5));
  }
  std::string output() { return server_->output_text(); }
};

TEST_F(KeyhooksDeviceTest, ReloadWithoutObjectsLogsEachMissingKeyAndAnswersOk) {
  // The count is taken before the command so that only lines written by this reload are compared.
  const std::size_t before = count_of(output(), "Failed to register callback: Key does not exist");
  // The extra arguments are passed on purpose: the reply is still OK.
  const Reply r = client_->command({"RELOAD_CALLBACKS", "extra", "arguments"});
  EXPECT_TRUE(r.is_ok()) << r.to_string();
  // 4 device objects, 3 status and 2 settings objects, 4 objects for each of 8 modules.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // 4 + 3 + 2 + 8·4 = 41 new lines, one per absent key.
        return count_of(output(), "Failed to register callback: Key does not exist") == before + 41;
      },
      std::chrono::seconds(5)))
      << output();
  for (const char* key : {"Device/Device Time", "Modules/8/DI Read Bit", "Modules/1/AI Float Mag",
                          "Ethernet/USB/Ethernet 1 Status", "Ethernet/Device/Ethernet 2 Settings"})
    EXPECT_THAT(output(), testing::HasSubstr(key));
}

TEST_F(KeyhooksDeviceTest, AnObjectLackingASubindexGetsTheOthers) {
  // An empty module list gives only the device and Ethernet objects, so Device Time comes first.
  auto specs = keyhooks_objects({});
  auto& time_defs = specs.front().defs;
  ASSERT_EQ(specs.front().key, kTime);
  // The last entry is removed, and that entry is subindex 12.
  time_defs.pop_back();  // no subindex 12
  ASSERT_NO_FATAL_FAILURE(add_objects(*client_, specs));
  ASSERT_EQ(reload(), "OK");
  EXPECT_TRUE(logged("Failed to register get-callback: Subindex does not exist"));
  EXPECT_TRUE(logged("Failed to register set-callback: Subindex does not exist"));
  // Subindex 1 still got its get-callback, so it reads the clock rather than the stored 0.
  EXPECT_NE(value(kTime, 1), "Int64(0)");
}

TEST_F(KeyhooksDeviceTest, CallbacksComeBackAfterARestartAndReloadingTwiceKeepsOne) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({1}));
  ASSERT_EQ(reload(), "OK");
  EXPECT_EQ(value(kStatus, 3), "Uint32(12345)");
  restart_server();  // the objects come back from the append-only file, then the loading handler
  EXPECT_EQ(value(kStatus, 3), "Uint32(12345)");
  EXPECT_EQ(value(kDescription, 1), "String(\"BRD-qA\")");
  EXPECT_EQ(value(module_key(1, "DI Read Bit"), 1), "Bool(false)");
  // Subindex 2 is bit 1 of the word, so setting it makes the word 1 << 1 = 2.
  ASSERT_EQ(set(module_key(1, "DO Write Bit"), 2, true), "00");
  EXPECT_EQ(value(module_key(1, "DO Write Word"), 1), "Uint16(2)");
}

TEST_F(KeyhooksDeviceTest, DeviceTimeReadsTheClock) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Parses the number after the first '(' of the debug text, or gives -1 when there is none, so
  // that a failed reply fails the comparisons below.
  const auto number = [&](std::uint8_t s) {
    const std::string text = value(kTime, s);
    const auto open = text.find('(');
    return open == std::string::npos ? -1.0 : std::stod(text.substr(open + 1));
  };
  EXPECT_NEAR(number(1), static_cast<double>(now), 5);
  EXPECT_EQ(number(2), local.tm_year + 1900);
  EXPECT_EQ(number(3), local.tm_mon + 1);
  EXPECT_NEAR(number(4), local.tm_mday, 1);
  EXPECT_LE(number(5), 6);
  EXPECT_LE(number(6), 23);
  EXPECT_LE(number(7), 59);
  EXPECT_LE(number(8), 59);
  EXPECT_LT(number(11), 1e9);
  // Subindex 12 is in microseconds; dividing by 1e6 turns it into seconds.
  EXPECT_NEAR(number(12) / 1e6, static_cast<double>(now), 5);
  EXPECT_EQ(value(kTime, 9), "String(\"UTC\")");  // no callback: the stored value
  EXPECT_THAT(value(kTime, 2), testing::StartsWith("Uint16("));
  EXPECT_THAT(value(kTime, 5), testing::StartsWith("Uint8("));
}

class KeyhooksClockTest : public KeyhooksDeviceTest {
 protected:
  // Preloads the clock shim, so the writes below are recorded in the log instead of setting the
  // host clock.
  ServerSetup setup() override {
    ServerSetup s;
    s.clock_shim = true;
    return s;
  }
};

TEST_F(KeyhooksClockTest, SettersSetTheClockAndStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  ASSERT_EQ(set(kTime, 1, std::int64_t{0}), "00");
  ASSERT_EQ(set(kTime, 12, std::int64_t{1500000}), "00");
  ASSERT_EQ(set(kTime, 12, std::int64_t{-1}), "00");
  // The record shows seconds before nanoseconds: 1500000 µs becomes 1 s and 500000000 ns, and -1
  // µs becomes 0 s and -1000 ns.
  EXPECT_THAT(clock_calls(), testing::ElementsAre("0 0 0 ok", "0 1 500000000 ok", "0 0 -1000 ok"));
  EXPECT_NE(value(kTime, 1), "Int64(0)");  // read from the clock, not the value written

  // Seconds that the clock setter cannot take are refused before it is called.
  EXPECT_EQ(set(kTime, 1, std::int64_t{1} << 40), kCallbackFailed);
  EXPECT_EQ(set(kTime, 12, std::int64_t{-3000000000} * 1000000), kCallbackFailed);
  EXPECT_TRUE(logged("UnixTime is out of range"));
  // The log still holds only the three earlier records, so neither refused value reached the shim.
  EXPECT_EQ(clock_calls().size(), 3u);
  // Other types are refused by the object before the callback runs.
  EXPECT_EQ(set(kTime, 1, std::uint32_t{5}), "01 04 07");
}

class KeyhooksRefusedClockTest : public KeyhooksDeviceTest {
 protected:
  ServerSetup setup() override {
    ServerSetup s;
    s.clock_shim = true;
    // With this errno the shim fails every clock_settime, so both writable subindices must report
    // the failure.
    s.clock_errno = "EPERM";
    return s;
  }
};

TEST_F(KeyhooksRefusedClockTest, ARefusedTimeFailsTheWriteWithTheErrnoName) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_EQ(set(kTime, 1, std::int64_t{1000}), kCallbackFailed);
  EXPECT_TRUE(logged("Failed to set UnixTime (err: EPERM)"));
  EXPECT_EQ(set(kTime, 12, std::int64_t{1000}), kCallbackFailed);
  EXPECT_TRUE(logged("Failed to set UC UnixTime (err: EPERM)"));
}

TEST_F(KeyhooksDeviceTest, DescriptionOfTheDefaultBoard) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_EQ(value(kDescription, 1), "String(\"BRD-qA\")");
  // 27 + 31·256 + 5·65536 = 335643.
  EXPECT_EQ(value(kDescription, 2), packed(27, 31, 5, 0));
  // 1·65536 + 4·2^24 = 67174400.
  EXPECT_EQ(value(kDescription, 3), packed(0, 0, 1, 4));
  // Subindex 4 is the djb2 value of that text, computed here the same way.
  EXPECT_EQ(value(kDescription, 4), "Uint32(" + std::to_string(djb2("0011223344556677")) + ")");
  EXPECT_EQ(value(kDescription, 5), "String(\"stored\")");
  // Software version 1.4 in the high bytes, the product code's first two parts in the low ones.
  EXPECT_EQ(value(kDescription, 6), packed(27, 31, 1, 4));
  EXPECT_EQ(value(kModuleList, 1), "Uint16(0)");
  EXPECT_EQ(count_of(output(),
                     "Found product code in OTP len: 8, index: 2001, subindex: 2, data: 0005003c"),
            1u);

  // The overlay was added once, at start; a reload neither detects again nor edits again.
  const std::string boot = tree().read("/boot/extlinux/extlinux.conf");
  EXPECT_THAT(boot, testing::EndsWith("\n\tFDTOVERLAYS /devicetree/brd-qa_v1_4.dtbo"));
  ASSERT_EQ(reload(), "OK");
  // The file is compared byte for byte with its content before the reload.
  EXPECT_EQ(tree().read("/boot/extlinux/extlinux.conf"), boot);
  EXPECT_EQ(count_of(output(), "Found product code in OTP"), 1u);
  EXPECT_EQ(count_of(output(), "Board version was configured in device tree overlays"), 1u);
}

TEST_F(KeyhooksDeviceTest, BoardsDetectedAtEachStart) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  const struct {
    const char* name;
    std::function<void(PlatformTree&)> change;
    const char* model;
    std::string product, version, supply;
  } cases[] = {
      {"ADC 1000, product code 7, supply code",
       [](PlatformTree& t) {
         t.set_adc(0, 2000.0f);
         t.set_otp({otp_product_code(7), otp_power_supply(0x1234)});
         // The power-supply run must start the area too: its own scan starts over.
       },
       "String(\"BRD-qA\")", packed(27, 31, 7, 0), packed(0, 0, 1, 4), "Uint16(0)"},
      {"supply record first",
       [](PlatformTree& t) {
         t.set_otp({otp_power_supply(0x1234), OtpRecord{}});
       },
       "String(\"BRD-qA\")", packed(27, 31, 0, 0), packed(0, 0, 1, 4), "Uint16(4660)"},
      {"BRD-qB", [](PlatformTree& t) { t.set_adc(0, 1500.0f); }, "String(\"BRD-qB\")",
       packed(27, 32, 0, 0), packed(0, 0, 1, 4), "Uint16(4660)"},
      {"two product records, the last wins",
       [](PlatformTree& t) {
         t.set_adc(0, 3300.0f);  // 1650: version 1.3
         t.set_otp({otp_product_code(3), otp_product_code(9), OtpRecord{}});
       },
       "String(\"BRD-qA\")", packed(27, 31, 9, 0), packed(0, 0, 1, 3), "Uint16(0)"},
  };
  for (const auto& c : cases) {
    c.change(tree());
    // Detection happens only at start, so each case needs a restart to take effect.
    restart_server();
    EXPECT_EQ(value(kDescription, 1), c.model) << c.name;
    EXPECT_EQ(value(kDescription, 2), c.product) << c.name;
    EXPECT_EQ(value(kDescription, 3), c.version) << c.name;
    EXPECT_EQ(value(kModuleList, 1), c.supply) << c.name;
  }
  EXPECT_TRUE(logged("Board interfaces are not defined in OTP"));
  // Only the first start added the overlay (of version 1.4).
  EXPECT_EQ(count_of(tree().read("/boot/extlinux/extlinux.conf"), "FDTOVERLAYS"), 1u);
}

class KeyhooksUnknownBoardTest : public KeyhooksDeviceTest {
 protected:
  void build_tree(PlatformTree& t) override {
    // build_tree runs before the server starts, so the board is already unknown at the first
    // detection.
    t.set_adc(0, 700.0f);  // 350: on the first window's upper edge, in no window
    t.set_extlinux("LABEL a\n\tKERNEL /uImage");
  }
};

TEST_F(KeyhooksUnknownBoardTest, NoDescriptionCallbacksAndNoOverlay) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_TRUE(logged("This board is not supported."));
  EXPECT_TRUE(logged("Board version is not known, skipping callback registration"));
  EXPECT_EQ(value(kDescription, 1), "String(\"\")");
  EXPECT_EQ(value(kModuleList, 1), "Uint16(0)");
  // The file is left exactly as written, with no overlay line added.
  EXPECT_EQ(tree().read("/boot/extlinux/extlinux.conf"), "LABEL a\n\tKERNEL /uImage");
  EXPECT_EQ(value(kStatus, 3), "Uint32(12345)");  // the status is installed all the same
}

class KeyhooksOverlayTest : public KeyhooksDeviceTest {
 protected:
  void build_tree(PlatformTree& t) override { t.set_extlinux("LABEL a\n\tKERNEL /uImage"); }
};

TEST_F(KeyhooksOverlayTest, TheOverlayGoesOnALineOfItsOwn) {
  ASSERT_EQ(reload(), "OK");  // detects the board on a server that started empty
  EXPECT_TRUE(logged("Board version was configured in device tree overlays"));
  EXPECT_EQ(tree().read("/boot/extlinux/extlinux.conf"),
            "LABEL a\n\tKERNEL /uImage\n\tFDTOVERLAYS /devicetree/brd-qa_v1_4.dtbo");
}

// /boot/extlinux on a file system of two pages that the boot file and a filler fill, mounted
// before the server starts: the overlay cannot be written.
class KeyhooksFullBootTest : public KeyhooksDeviceTest {
 protected:
  void build_tree(PlatformTree& t) override {
    // The text is read before mounting, because the tmpfs hides whatever the directory held.
    const std::string text = t.read("/boot/extlinux/extlinux.conf");
    dir_ = t.path("/boot/extlinux");
    // Mounting needs privileges; if it fails, mounted_ stays false and the test stops at its first
    // assertion.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8k") == 0;
    if (!mounted_) return;
    t.set_extlinux(text);
    // The filler takes the space that is left, so the module cannot grow extlinux.conf.
    t.write("/boot/extlinux/filler", "x");
    boot_ = text;
  }
  void TearDown() override {
    // The base tear-down runs first, and MNT_DETACH then unmounts lazily even if something still
    // holds the directory.
    KeyhooksDeviceTest::TearDown();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  std::string dir_, boot_;
  bool mounted_ = false;
};

TEST_F(KeyhooksFullBootTest, AFailedOverlayWriteLeavesTheOldFile) {
  ASSERT_TRUE(mounted_);
  // The reply is OK even though the overlay write failed.
  ASSERT_EQ(reload(), "OK");
  EXPECT_TRUE(logged("Could not write extlinux.conf file"));
  EXPECT_EQ(tree().read("/boot/extlinux/extlinux.conf"), boot_);
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  // Detection still succeeded, so the description is served as usual.
  EXPECT_EQ(value(kDescription, 1), "String(\"BRD-qA\")");
}

TEST_F(KeyhooksDeviceTest, StatusOfTheDefaultTree) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(tree().root().c_str(), &fs), 0);
  // The size of the file system holding the tree root, which subindex 18 must match.
  const std::uint64_t total = std::uint64_t{fs.f_blocks} * fs.f_frsize;
  const struct {
    std::uint8_t subindex;
    std::string expected;
  } cases[] = {
      {1, "Uint16(36)"},
      {3, "Uint32(12345)"},
      {4, "Uint8(1)"},
      {6, "Real32(45.123)"},
      {14, "Uint8(0)"},  // no time has passed for the CPUs since the first reading
      {15, "Uint32(" + std::to_string((1017856ull - 612344ull) * 1024) + ")"},
      {16, "Uint32(" + std::to_string(1017856ull * 1024) + ")"},
      {18, "Uint64(" + std::to_string(total) + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(kStatus, c.subindex), c.expected) << int(c.subindex);
  EXPECT_THAT(value(kStatus, 17), testing::StartsWith("Uint64("));

  // cpu0 busy for 60 of 100 ticks, cpu1 for 20 of 100: 40 %.
  tree().set_cpu_times(
      {{5160, 20, 2300, 91040, 120, 0, 45, 0}, {4820, 15, 2100, 91580, 90, 0, 60, 0}});
  EXPECT_EQ(value(kStatus, 14), "Uint8(40)");
  // 7.5 GiB in use of 8 GiB reads modulo 2^32.
  tree().set_meminfo(8ull << 20, 512ull << 10);
  // 8 GiB less 512 MiB is 15 << 29 = 8053063680; minus 2^32 this is 3758096384.
  EXPECT_EQ(value(kStatus, 15), "Uint32(" + std::to_string((15ull << 29) & 0xFFFFFFFF) + ")");
  // 8 GiB is 2^33, which is 0 modulo 2^32.
  EXPECT_EQ(value(kStatus, 16), "Uint32(0)");
  tree().set_restart_word(0xABCD1234);
  // Only the low 16 bits of 0xABCD1234 are kept: 0x1234 = 4660.
  EXPECT_EQ(value(kStatus, 1), "Uint16(4660)");

  // Neither line mounts "/", so both file-system subindices fail.
  tree().set_mounts("proc /proc proc rw 0 0\n/dev/x /usr ext4 rw 0 0\n");
  EXPECT_EQ(value(kStatus, 17), kCallbackFailed);
  EXPECT_EQ(value(kStatus, 18), kCallbackFailed);
  EXPECT_TRUE(logged("Root filesystem not found"));
  // The temperature file no longer holds a number, so subindex 6 fails to parse it.
  tree().set_temperature("hot");
  EXPECT_EQ(value(kStatus, 6), kCallbackFailed);
  EXPECT_TRUE(logged("failed to parse file as f32"));
  tree().remove("/dev/mem");
  EXPECT_EQ(value(kStatus, 1), kCallbackFailed);
  EXPECT_TRUE(logged("failed to determine restart reason"));
  // The CPU load does not depend on any of the files broken above.
  EXPECT_THAT(value(kStatus, 14), testing::StartsWith("Uint8("));
}

TEST_F(KeyhooksDeviceTest, SupplyFlagWithHysteresis) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  std::string flags;
  // Starting set, 1800 gives 1; the flag clears by 1700, stays clear at 2000, and sets again by
  // 2300. At 1800 afterwards it holds 1, so the two levels differ.
  for (const float v : {1800.0f, 1700.0f, 2000.0f, 2300.0f, 1800.0f}) {
    tree().set_adc(19, v * 2);  // scale 0.5
    flags += value(kStatus, 4) == "Uint8(1)" ? '1' : '0';
  }
  EXPECT_EQ(flags, "10011");
  // Without the supply channel's raw file, subindex 4 fails instead of keeping an old flag.
  tree().remove(std::string(PlatformTree::kIio) + "/in_voltage19_raw");
  EXPECT_EQ(value(kStatus, 4), kCallbackFailed);
}

class KeyhooksWithoutIioTest : public KeyhooksDeviceTest {
 protected:
  // The IIO directory is removed before the server starts, so detection at start already finds it
  // missing.
  void build_tree(PlatformTree& t) override { t.remove(PlatformTree::kIio); }
};

TEST_F(KeyhooksWithoutIioTest, NoDescriptionOrStatusCallbacks) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_TRUE(logged("IIO device directory does not exist"));
  // Without a callback the stored value is read.
  EXPECT_EQ(value(kStatus, 3), "Uint32(0)");
  EXPECT_EQ(value(kDescription, 1), "String(\"\")");
  // The time callbacks do not need IIO, so subindex 1 still reads the clock.
  EXPECT_NE(value(kTime, 1), "Int64(0)");
}

// Without the dictionary store the module refuses to load, and leaves nothing behind that the
// server would call later.
TEST(KeyhooksLoadTest, WithoutTheStoreTheModuleRefusesToLoadAndLeavesNothingBehind) {
  // A plain server with no modules in its options, so nothing provides the dictionary store.
  PlatformTree tree("/tmp/platform");
  RedisServer::Options options;
  options.name = "keyhooks-alone";
  options.platform_root = tree.root();
  options.config = {{"enable-debug-command", "yes"}};
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();
  // Loading keyhooks alone is refused, and the reply is an error.
  const Reply loaded = client.command({"MODULE", "LOAD", KEYHOOKS_MODULE_PATH});
  EXPECT_TRUE(loaded.is_error()) << loaded.to_string();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return server.output_text().find(
                   "Failed to access CANOPEN_KEYS: Shared API is not registered") !=
               std::string::npos;
      },
      std::chrono::seconds(5)));
  // A loading event: a handler left subscribed would run (and fail to find its command).
  EXPECT_TRUE(client.command({"DEBUG", "RELOAD"}).is_ok());
  // The server still answers after the loading event.
  EXPECT_EQ(client.command({"PING"}).str, "PONG");
  EXPECT_THAT(server.output_text(), testing::Not(testing::HasSubstr("Failed to reload callbacks")));
  // The process is still running after the load failure and the reload.
  EXPECT_TRUE(server.alive());
}

}  // namespace
}  // namespace keyhooks_test
