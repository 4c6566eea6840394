// The Ethernet objects against a real server on a platform tree: the interface counters, the
// settings read from the .network files or from networkctl, writes checked byte for byte in the
// files, the DHCP sequences, a write that fails leaving the old file, and networkctl failing,
// hanging, answering too much or missing.
#include <gmock/gmock.h>
#include <sys/mount.h>

#include <chrono>

#include "keyhooks_fixture.hpp"

namespace keyhooks_test {
namespace {

constexpr const char* kCallbackFailed = "01 04 08";
constexpr const char* kLan1 = "Ethernet/Device/Ethernet 1 Settings";
constexpr const char* kLan2 = "Ethernet/Device/Ethernet 2 Settings";
constexpr const char* kLan1Static =
    "[Match]\nName=lan1\n\n[Network]\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n"
    "DNS=10.0.0.1 10.0.0.2\n";
constexpr const char* kLan1Dhcp = "[Match]\nName=lan1\n\n[Network]\nDHCP=yes\n";

// The Uint32 of a dotted address, first octet in the low byte, as the settings show it.
std::string ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return "Uint32(" + std::to_string(a | b << 8 | c << 16 | std::uint32_t{d} << 24) + ")";
}
std::uint32_t ip_value(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a | b << 8 | c << 16 | std::uint32_t{d} << 24;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class KeyhooksNetworkTest : public KeyhooksTest {
 protected:
  bool logged(const std::string& text) {
    return testsupport::wait_until(
        [&] { return server_->output_text().find(text) != std::string::npos; },
        std::chrono::seconds(5));
  }
  std::string settings(const char* key) {
    std::string text;
    for (std::uint8_t s = 1; s <= 6; ++s) text += (s > 1 ? " " : "") + value(key, s);
    return text;
  }
};

TEST_F(KeyhooksNetworkTest, CountersFollowTheKernelsTotals) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  const struct {
    const char* key;
    const char* name;
  } objects[] = {{"Ethernet/Device/Ethernet 1 Status", "lan1"},
                 {"Ethernet/Device/Ethernet 2 Status", "lan2"},
                 {"Ethernet/USB/Ethernet 1 Status", "usb0"}};
  for (const auto& o : objects) {
    const auto c = PlatformTree::default_counters(o.name);
    EXPECT_EQ(value(o.key, 1), "Uint64(" + std::to_string(c.rx_errors) + ")") << o.name;
    EXPECT_EQ(value(o.key, 2), "Uint64(" + std::to_string(c.tx_errors) + ")") << o.name;
    EXPECT_EQ(value(o.key, 3), "Uint64(" + std::to_string(c.rx_bytes) + ")") << o.name;
    EXPECT_EQ(value(o.key, 4), "Uint64(" + std::to_string(c.tx_bytes) + ")") << o.name;
  }
  auto lan1 = PlatformTree::default_counters("lan1");
  lan1.rx_bytes += 1500000;
  tree().set_interface("lan1", lan1);
  EXPECT_EQ(value("Ethernet/Device/Ethernet 1 Status", 3),
            "Uint64(" + std::to_string(lan1.rx_bytes) + ")");
  // A vanished interface reads 0 until it comes back.
  tree().remove_interface("usb0");
  for (std::uint8_t s = 1; s <= 4; ++s)
    EXPECT_EQ(value("Ethernet/USB/Ethernet 1 Status", s), "Uint64(0)");
  EXPECT_EQ(value("Ethernet/Device/Ethernet 1 Status", 3),
            "Uint64(" + std::to_string(lan1.rx_bytes) + ")");
  tree().set_interface("usb0", PlatformTree::default_counters("usb0"));
  EXPECT_EQ(value("Ethernet/USB/Ethernet 1 Status", 4),
            "Uint64(" + std::to_string(PlatformTree::default_counters("usb0").tx_bytes) + ")");
}

// A missing interface costs only its own object its callbacks: it keeps its stored values (a
// value set shows through), logs its line at every reload, and is served once it is there at a
// reload; the others count all along.
TEST_F(KeyhooksNetworkTest, AMissingInterfaceLeavesTheOthersCounting) {
  constexpr const char* kLan2Status = "Ethernet/Device/Ethernet 2 Status";
  constexpr const char* kUsb0Status = "Ethernet/USB/Ethernet 1 Status";
  const auto counts = [&](const char* key, const char* name) {
    const auto c = PlatformTree::default_counters(name);
    return value(key, 1) == "Uint64(" + std::to_string(c.rx_errors) + ")" &&
           value(key, 4) == "Uint64(" + std::to_string(c.tx_bytes) + ")";
  };
  const auto lines = [&](const std::string& name) {
    return occurrences(
        server_->output_text(),
        "Network interface " + name + " does not exist, skipping callback registration");
  };
  tree().remove_interface("lan2");
  tree().remove_interface("usb0");
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  ASSERT_TRUE(testsupport::wait_until([&] { return lines("lan2") == 1 && lines("usb0") == 1; },
                                      std::chrono::seconds(5)));
  EXPECT_TRUE(counts("Ethernet/Device/Ethernet 1 Status", "lan1"));
  ASSERT_EQ(set(kUsb0Status, 3, std::uint64_t{77}), "00");
  EXPECT_EQ(value(kUsb0Status, 3), "Uint64(77)");  // the stored value: no callback
  EXPECT_EQ(value(kLan2Status, 3), "Uint64(0)");
  EXPECT_EQ(value(kLan1, 2), ip(192, 168, 1, 10));  // the settings are installed all the same

  tree().set_interface("lan2", PlatformTree::default_counters("lan2"));
  ASSERT_EQ(reload(), "OK");
  ASSERT_TRUE(testsupport::wait_until([&] { return lines("usb0") == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(lines("lan2"), 1u);
  EXPECT_TRUE(counts(kLan2Status, "lan2"));
  EXPECT_TRUE(counts("Ethernet/Device/Ethernet 1 Status", "lan1"));
  EXPECT_EQ(value(kUsb0Status, 3), "Uint64(77)");
}

TEST_F(KeyhooksNetworkTest, ReadsStaticSettingsAndLiveDhcpState) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_EQ(settings(kLan1), "Uint8(0) " + ip(192, 168, 1, 10) + " " + ip(255, 255, 255, 0) + " " +
                                 ip(192, 168, 1, 1) + " " + ip(10, 0, 0, 1) + " " +
                                 ip(10, 0, 0, 2));
  // lan2 has DHCP on: networkctl says what is in use; the second name server is always 0.
  EXPECT_EQ(settings(kLan2), "Uint8(1) " + ip(10, 1, 2, 3) + " " + ip(255, 255, 0, 0) + " " +
                                 ip(10, 1, 0, 1) + " " + ip(10, 1, 0, 53) + " Uint32(0)");
  EXPECT_THAT(tree().networkctl_calls(), testing::Each("status lan2 --json=pretty\tstdin=null"));
  EXPECT_EQ(tree().networkctl_calls().size(), 5u);
}

TEST_F(KeyhooksNetworkTest, SettingWritesEditTheFile) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  const mode_t mode = tree().mode("/etc/systemd/network/lan1.network");
  const struct {
    std::uint8_t subindex;
    std::uint32_t value;
    const char* network;  // section Network afterwards
  } writes[] = {
      {3, ip_value(255, 255, 0, 0),
       "Address=192.168.1.10/16\nGateway=192.168.1.1\nDNS=10.0.0.1 10.0.0.2\n"},
      {3, ip_value(255, 0, 255, 0),
       "Address=192.168.1.10/16\nGateway=192.168.1.1\nDNS=10.0.0.1 10.0.0.2\n"},
      {2, ip_value(10, 0, 0, 7),
       "Address=10.0.0.7/16\nGateway=192.168.1.1\nDNS=10.0.0.1 10.0.0.2\n"},
      {4, ip_value(10, 0, 0, 1), "Address=10.0.0.7/16\nGateway=10.0.0.1\nDNS=10.0.0.1 10.0.0.2\n"},
      {6, ip_value(9, 9, 9, 9), "Address=10.0.0.7/16\nGateway=10.0.0.1\nDNS=10.0.0.1 9.9.9.9\n"},
      {5, ip_value(8, 8, 8, 8), "Address=10.0.0.7/16\nGateway=10.0.0.1\nDNS=8.8.8.8 9.9.9.9\n"},
  };
  for (const auto& w : writes) {
    ASSERT_EQ(set(kLan1, w.subindex, w.value), "00") << int(w.subindex);
    EXPECT_EQ(tree().network_file("lan1"),
              std::string("[Match]\nName=lan1\n\n[Network]\n") + w.network);
  }
  EXPECT_EQ(settings(kLan1), "Uint8(0) " + ip(10, 0, 0, 7) + " " + ip(255, 255, 0, 0) + " " +
                                 ip(10, 0, 0, 1) + " " + ip(8, 8, 8, 8) + " " + ip(9, 9, 9, 9));
  EXPECT_EQ(tree().mode("/etc/systemd/network/lan1.network"), mode);
  EXPECT_EQ(set(kLan1, 2, std::uint8_t{1}), "01 04 07");  // refused before the callback
}

TEST_F(KeyhooksNetworkTest, AddressIntoAFileWithoutOne) {
  tree().set_network_file("lan1", "[Match]\nName=lan1\n");
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_EQ(set(kLan1, 3, ip_value(255, 255, 255, 0)), kCallbackFailed);
  EXPECT_TRUE(logged("Error parsing address"));
  ASSERT_EQ(set(kLan1, 2, ip_value(10, 0, 0, 7)), "00");
  EXPECT_EQ(tree().network_file("lan1"), "[Match]\nName=lan1\n\n[Network]\nAddress=10.0.0.7/\n");
  ASSERT_EQ(set(kLan1, 3, ip_value(255, 255, 255, 0)), "00");
  EXPECT_EQ(tree().network_file("lan1"), "[Match]\nName=lan1\n\n[Network]\nAddress=10.0.0.7/24\n");
}

TEST_F(KeyhooksNetworkTest, DhcpOnTwiceAndOffRestoresTheStaticConfiguration) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{1}), "00");
  EXPECT_EQ(tree().network_file("lan1"), kLan1Dhcp);
  EXPECT_EQ(value(kLan1, 1), "Uint8(1)");
  EXPECT_EQ(value(kLan1, 3), ip(255, 255, 255, 0));  // from networkctl now
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{1}), "00");
  EXPECT_EQ(tree().network_file("lan1"), kLan1Dhcp);
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{0}), "00");
  EXPECT_EQ(tree().network_file("lan1"), kLan1Static);
  EXPECT_EQ(value(kLan1, 1), "Uint8(0)");
  EXPECT_EQ(value(kLan1, 2), ip(192, 168, 1, 10));
}

TEST_F(KeyhooksNetworkTest, StaticWritesWhileDhcpIsOnWaitForDhcpOff) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{1}), "00");
  ASSERT_EQ(set(kLan1, 2, ip_value(10, 9, 8, 7)), "00");
  ASSERT_EQ(set(kLan1, 4, ip_value(10, 9, 8, 1)), "00");
  EXPECT_EQ(tree().network_file("lan1"), kLan1Dhcp);
  EXPECT_EQ(value(kLan1, 1), "Uint8(1)");
  EXPECT_EQ(value(kLan1, 2), ip(192, 168, 1, 10));  // still the live address
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{0}), "00");
  EXPECT_EQ(tree().network_file("lan1"),
            "[Match]\nName=lan1\n\n[Network]\nAddress=10.9.8.7/24\nGateway=10.9.8.1\n"
            "DNS=10.0.0.1 10.0.0.2\n");
  EXPECT_EQ(value(kLan1, 2), ip(10, 9, 8, 7));
}

// Another program edits lan1.network between our reads and writes: reads show its values, and a
// write changes the one entry it sets, keeping comments, repeated keys, other sections and their
// order as the file has them at that moment.
TEST_F(KeyhooksNetworkTest, ReadsAndWritesStartFromTheFileAsItIs) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  ASSERT_EQ(value(kLan1, 2), ip(192, 168, 1, 10));
  const std::string edited =
      "# provisioned\n\n[Match]\nName=lan1\n\n[Network]\nAddress=10.20.30.40/16\n"
      "Gateway=10.20.0.1\nDNS=10.0.0.1 10.0.0.2\nDNS=10.0.0.3\n; routes below\n\n[Route]\n"
      "Gateway=10.20.0.254\nDestination=10.30.0.0/16\n";
  tree().set_network_file("lan1", edited);
  EXPECT_EQ(settings(kLan1), "Uint8(0) " + ip(10, 20, 30, 40) + " " + ip(255, 255, 0, 0) + " " +
                                 ip(10, 20, 0, 1) + " " + ip(10, 0, 0, 1) + " " + ip(10, 0, 0, 2));
  const auto with = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  ASSERT_EQ(set(kLan1, 4, ip_value(10, 20, 0, 2)), "00");
  const std::string gateway_written = with(edited, "Gateway=10.20.0.1", "Gateway=10.20.0.2");
  EXPECT_EQ(tree().network_file("lan1"), gateway_written);

  tree().set_network_file("lan1", gateway_written + "\n[Link]\nMTUBytes=1400\n");
  ASSERT_EQ(set(kLan1, 3, ip_value(255, 255, 255, 0)), "00");
  EXPECT_EQ(tree().network_file("lan1"),
            with(gateway_written, "/16\n", "/24\n") + "\n[Link]\nMTUBytes=1400\n");
  EXPECT_EQ(value(kLan1, 4), ip(10, 20, 0, 2));
}

// Switching DHCP off puts the static configuration back in its place in the file as another
// program left it while DHCP was on.
TEST_F(KeyhooksNetworkTest, DhcpOffKeepsWhatOthersChangedMeanwhile) {
  tree().set_network_file("lan1", std::string(kLan1Static) + "\n[Route]\nGateway=10.0.0.254\n");
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{1}), "00");
  const std::string dhcp = std::string(kLan1Dhcp) + "\n[Route]\nGateway=10.0.0.254\n";
  EXPECT_EQ(tree().network_file("lan1"), dhcp);
  tree().set_network_file("lan1", dhcp + "\n[Link]\nMTUBytes=1400\n");
  ASSERT_EQ(set(kLan1, 1, std::uint8_t{0}), "00");
  EXPECT_EQ(tree().network_file("lan1"), std::string(kLan1Static) +
                                             "\n[Route]\nGateway=10.0.0.254\n"
                                             "\n[Link]\nMTUBytes=1400\n");
  EXPECT_EQ(value(kLan1, 2), ip(192, 168, 1, 10));
}

// A thread of another module switches DHCP of lan1 on and off while a client writes the
// address: the switches and the setting writes take turns, so at the end (DHCP off) the file,
// the flag and the settings read agree, with the last address written.
class KeyhooksRacingWritersTest : public KeyhooksNetworkTest {
 protected:
  RedisServer::Options server_options() override {
    auto options = KeyhooksNetworkTest::server_options();
    options.modules.push_back({BIT_TOGGLER_PATH, {}});
    return options;
  }
};

TEST_F(KeyhooksRacingWritersTest, DhcpSwitchesAndSettingWritesTakeTurns) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  constexpr int kSwitches = 400;  // even: the last one switches DHCP off
  ASSERT_TRUE(
      client_->command({"TOGGLER.START", kLan1, "1", std::to_string(kSwitches), "u8"}).is_ok());
  unsigned last = 0;
  while (client_->command({"TOGGLER.DONE"}).integer < kSwitches) {
    ++last;
    ASSERT_EQ(set(kLan1, 2, ip_value(10, 0, last >> 8 & 0xFF, last & 0xFF)), "00");
  }
  const Reply joined = client_->command({"TOGGLER.JOIN"});
  ASSERT_EQ(joined.to_string(),
            Reply::array({Reply::number(kSwitches), Reply::number(0)}).to_string());
  ASSERT_GT(last, 0u);
  const std::string address =
      "10.0." + std::to_string(last >> 8 & 0xFF) + "." + std::to_string(last & 0xFF);
  EXPECT_EQ(tree().network_file("lan1"), "[Match]\nName=lan1\n\n[Network]\nAddress=" + address +
                                             "/24\nGateway=192.168.1.1\nDNS=10.0.0.1 10.0.0.2\n");
  EXPECT_EQ(value(kLan1, 1), "Uint8(0)");
  EXPECT_EQ(value(kLan1, 2), ip(10, 0, last >> 8 & 0xFF, last & 0xFF));
}

// The directory of lan1.network on a file system of two pages, one taken by the file and one by
// a filler: no temporary file can be written next to it.
class FullNetworkDirectory {
 public:
  explicit FullNetworkDirectory(PlatformTree& tree)
      : dir_(tree.path("/etc/systemd/network")), lan1_(tree.network_file("lan1")) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8k") == 0;
    if (!mounted_) return;
    tree.set_network_file("lan1", lan1_);
    tree.write("/etc/systemd/network/filler", "x");
  }
  ~FullNetworkDirectory() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_, lan1_;
  bool mounted_ = false;
};

TEST_F(KeyhooksNetworkTest, FailedWritesLeaveTheOldFileAndTheOldValues) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  FullNetworkDirectory full(tree());
  ASSERT_TRUE(full.mounted()) << "tmpfs mount refused";
  // Nothing more fits.
  ASSERT_THROW(tree().write("/etc/systemd/network/probe", "x"), std::runtime_error);

  EXPECT_EQ(set(kLan1, 3, ip_value(255, 255, 0, 0)), kCallbackFailed);
  EXPECT_EQ(tree().network_file("lan1"), kLan1Static);
  EXPECT_EQ(value(kLan1, 3), ip(255, 255, 255, 0));
  EXPECT_TRUE(logged("Failed to write network configuration"));

  EXPECT_EQ(set(kLan1, 1, std::uint8_t{1}), kCallbackFailed);
  EXPECT_EQ(tree().network_file("lan1"), kLan1Static);
  EXPECT_EQ(value(kLan1, 1), "Uint8(0)");
}

TEST_F(KeyhooksNetworkTest, NetworkctlFailingHangingOrTooLarge) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  tree().set_networkctl_exit("lan2", 3);
  for (std::uint8_t s = 2; s <= 6; ++s) EXPECT_EQ(value(kLan2, s), kCallbackFailed) << int(s);
  EXPECT_EQ(value(kLan2, 1), "Uint8(1)");
  EXPECT_TRUE(logged("networkctl returned exit status: 3"));

  tree().set_networkctl_exit("lan2", 0);
  tree().set_networkctl("lan2", "{\"pad\": \"" + std::string(1100000, 'x') + "\"}");
  EXPECT_EQ(value(kLan2, 2), kCallbackFailed);
  EXPECT_TRUE(logged("networkctl output too large"));

  tree().set_networkctl("lan2", "not json");
  EXPECT_EQ(value(kLan2, 2), kCallbackFailed);
  EXPECT_TRUE(logged("parse error"));

  tree().set_networkctl_delay("lan2", 30);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(value(kLan2, 2), kCallbackFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  // The child's time limit of 5 s: 5.01 s at most under a full build on every core.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(logged("networkctl timed out"));
  EXPECT_EQ(client_->command({"PING"}).str, "PONG");
}

class KeyhooksWithoutNetworkctlTest : public KeyhooksNetworkTest {
 protected:
  ServerSetup setup() override {
    ServerSetup s;
    s.networkctl = false;
    return s;
  }
};

TEST_F(KeyhooksWithoutNetworkctlTest, ReadsFailWhenItCannotStart) {
  ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({}));
  EXPECT_EQ(value(kLan2, 2), kCallbackFailed);
  EXPECT_TRUE(logged("failed to run networkctl"));
  EXPECT_EQ(value(kLan1, 2), ip(192, 168, 1, 10));
}

}  // namespace
}  // namespace keyhooks_test
