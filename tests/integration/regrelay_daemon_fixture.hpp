// The regrelay program against a real server: the server with every module, a register map over
// a test object, the settings and status objects of the ports a test configures, and the program
// itself, started in a working directory of its own with its log in a file and stopped (SIGTERM)
// at the end of the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "regplan/records.hpp"
#include "regrelay_fixture.hpp"

#ifndef REGRELAY_PATH
#error "REGRELAY_PATH must name the regrelay binary"
#endif

namespace regtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain loopback connection to `port`; -1 when refused. Reads wait at most 5 s.
inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

class RegrelayProcess {
 public:
  // A working directory under /tmp holding `config` as its modbus_config.toml.
  explicit RegrelayProcess(const std::string& config) {
    std::string pattern = "/tmp/regrelay-daemon.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "modbus_config.toml") << config;
  }
  ~RegrelayProcess() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  RegrelayProcess(const RegrelayProcess&) = delete;
  RegrelayProcess& operator=(const RegrelayProcess&) = delete;

  void start() {
    const std::string cwd = dir_, log = dir_ / "log";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(cwd.c_str()) < 0) _exit(127);
      char* argv[] = {const_cast<char*>(REGRELAY_PATH), nullptr};
      char no_color[] = "NO_COLOR=1";
      char* envp[] = {no_color, nullptr};
      ::execve(argv[0], argv, envp);
      _exit(127);
    }
  }
  // Ends the program (SIGTERM) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::string log() const {
    std::ifstream in(dir_ / "log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Whether the log holds `text` `count` times within `timeout`.
  bool wait_for_log(std::string_view text, std::size_t count = 1,
                    std::chrono::milliseconds timeout = kPatience) const {
    return testsupport::wait_until([&] { return occurrences(log(), text) >= count; }, timeout);
  }
  static std::size_t occurrences(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// A subindex of a status object: volatile, as on the device, so a server that restarts has it at
// its default again.
inline odstore::SubindexDef status_def(std::uint8_t s, odstore::SubindexValue value) {
  return odtest::def(s, std::move(value), odstore::Access::ReadWrite, 0);
}

struct TcpPortSettings {
  bool enabled = true;
  bool gateway = true;
  std::uint8_t address = 1;
  std::uint16_t port = 1502;
  std::uint16_t poll_timeout_s = 10;
  bool allow_gaps = false;
};

struct MasterSettings {
  bool enabled = false;
  std::uint16_t response_timeout_ms = 500;
};

// The 13 settings of a client request slot.
struct ClientRequestSettings {
  std::string master_interface;
  bool enabled = true;
  std::uint8_t unit_id = 1;
  std::uint8_t function_code = 3;
  std::uint16_t start_address = 1;
  std::uint16_t quantity = 1;
  std::uint16_t write_start_address = 1;
  std::uint16_t write_quantity = 1;
  std::uint8_t event_type = 1;
  std::uint32_t period_ms = 100;
  bool clear_on_error = false;
};

struct SerialPortSettings {
  bool enabled = true;
  bool gateway = true;
  std::uint8_t address = 1;
  std::uint8_t answer_delay_ms = 0;
  std::uint16_t poll_timeout_s = 10;
  bool allow_gaps = false;
  bool allow_broadcast = true;
  std::uint32_t baud_rate = 19200;
};

// The register map of these tests: holding registers 0 to 9 are the UNSIGNED16 subindices 1 to 10
// of "Test/Registers", coils 0 to 15 the bits of the UNSIGNED8 subindices 1 and 2 of "Test/Coils"
// (a value spans eight coils, bit 0 first).
class RegrelayDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(add_register_map());
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->alive()) << "regrelay died:\n" << daemon_->log();
      daemon_.reset();
    }
    DaemonTest::TearDown();
  }

  // The two test objects and the register map over them.
  void add_register_map() {
    std::vector<odstore::SubindexDef> registers, coils;
    for (std::uint8_t s = 1; s <= 10; ++s) registers.push_back(odtest::def(s, std::uint16_t{0}));
    for (std::uint8_t s = 1; s <= 2; ++s) coils.push_back(odtest::def(s, std::uint8_t{0}));
    add_object("Test/Registers", odstore::ObjectKind::record(), registers);
    add_object("Test/Coils", odstore::ObjectKind::record(), coils);
    const regplan::MappingKeyRequest key{"REGPLAN"};
    ASSERT_EQ(odtest::hex_of(call("MODBUS_CREATE_MAPPING", key)), "00");
    ASSERT_EQ(
        odtest::hex_of(call("MODBUS_SET_JSON_MAPPINGS",
                            regplan::MappingJsonRequest{
                                "REGPLAN", R"({"1":{"key":"Test/Registers","start":1,"count":10},)"
                                           R"(".1":{"key":"Test/Coils","start":1,"count":2}})"})),
        "00");
    ASSERT_EQ(odtest::hex_of(call("MODBUS_RELOAD_MAPPING", key)), "00");
  }

  // The objects of Ethernet port `name`; `routes` are its gateway's route strings.
  void add_tcp_port(const std::string& name, const TcpPortSettings& s,
                    const std::vector<std::string>& routes = {"10 20 0 \"nowhere\""},
                    const MasterSettings& master = {}) {
    add_master_objects("Modbus/TCP/" + name, master, 4);
    add_tcp_port(name, slave_settings(s), routes);
  }
  // The subindices of a TCP port's "Slave Settings" holding `s`.
  static std::vector<odstore::SubindexDef> slave_settings(const TcpPortSettings& s) {
    using odtest::def;
    return {def(1, s.enabled), def(2, s.gateway),        def(3, s.address),
            def(4, s.port),    def(5, s.poll_timeout_s), def(6, s.allow_gaps)};
  }
  // The same with the settings object's subindices as given.
  void add_tcp_port(const std::string& name, const std::vector<odstore::SubindexDef>& settings,
                    const std::vector<std::string>& routes = {"10 20 0 \"nowhere\""}) {
    const std::string prefix = "Modbus/TCP/" + name;
    add_object(prefix + "/Slave Settings", odstore::ObjectKind::record(), settings);
    add_gateway_objects(prefix, routes);
    add_object(prefix + "/Slave Status", odstore::ObjectKind::record(), status_defs(5));
  }

  // The objects of serial port `name`.
  void add_serial_port(const std::string& name, const SerialPortSettings& s,
                       const std::vector<std::string>& routes = {"10 20 0 \"nowhere\""},
                       const MasterSettings& master = {}) {
    using odtest::def;
    add_master_objects("Modbus/RTU/" + name, master, 5);
    add_object("Serial/" + name + "/Settings", odstore::ObjectKind::record(),
               {def(1, true), def(2, s.baud_rate), def(3, std::uint8_t{8}), def(4, std::uint8_t{0}),
                def(5, std::uint8_t{1})});
    std::vector<odstore::SubindexDef> line;
    for (std::uint8_t i = 1; i <= 5; ++i) line.push_back(status_def(i, std::uint32_t{0}));
    add_object("Serial/" + name + "/Status", odstore::ObjectKind::record(), line);
    const std::string prefix = "Modbus/RTU/" + name;
    add_object(prefix + "/Slave Settings", odstore::ObjectKind::record(),
               {def(1, s.enabled), def(2, s.gateway), def(3, s.address), def(4, s.answer_delay_ms),
                def(5, s.poll_timeout_s), def(6, s.allow_gaps), def(7, s.allow_broadcast)});
    add_gateway_objects(prefix, routes);
    add_object(prefix + "/Slave Status", odstore::ObjectKind::record(), status_defs(6));
  }

  // The objects of client request slot n: settings, status and 125 Data values of 0.
  void add_client_request(std::uint8_t n, const ClientRequestSettings& s) {
    using odtest::def;
    const std::string prefix = "Modbus/Client Requests/Request " + std::to_string(n);
    add_object(
        prefix + "/Settings", odstore::ObjectKind::record(),
        {def(1, std::string("test request")), def(2, s.master_interface), def(3, s.enabled),
         def(4, s.unit_id), def(5, s.function_code), def(6, s.start_address), def(7, s.quantity),
         def(8, s.write_start_address), def(9, s.write_quantity), def(10, s.event_type),
         def(11, s.period_ms), def(12, std::uint8_t{0}), def(13, s.clear_on_error)});
    std::vector<odstore::SubindexDef> status{status_def(1, std::uint8_t{0}),
                                             status_def(2, std::uint8_t{0}),
                                             status_def(3, std::uint8_t{0})};
    for (std::uint8_t i = 4; i <= 8; ++i) status.push_back(status_def(i, std::uint32_t{0}));
    status.push_back(status_def(9, std::int64_t{0}));
    add_object(prefix + "/Status", odstore::ObjectKind::record(), status);
    std::vector<odstore::SubindexDef> data;
    for (std::uint8_t i = 1; i <= 125; ++i) data.push_back(def(i, std::uint16_t{0}));
    add_object(prefix + "/Data", odstore::ObjectKind::record(), data);
  }

  // Starts regrelay with these ports (name and interface; name and device) and client request
  // slots.
  void start_daemon(const std::vector<std::pair<std::string, std::string>>& ethernet_ports,
                    const std::vector<std::pair<std::string, std::string>>& serial_ports = {},
                    int client_requests = 0) {
    std::string config = "[general]\nredis_socket = \"" + server_->socket_path() +
                         "\"\nclient_request_count = " + std::to_string(client_requests) +
                         "\nlog_level = \"debug\"\n";
    for (const auto& [name, interface] : ethernet_ports)
      config += "[[ethernet_ports]]\nname = \"" + name + "\"\ninterface = \"" + interface + "\"\n";
    for (const auto& [name, path] : serial_ports)
      config += "[[serial_ports]]\nname = \"" + name + "\"\npath = \"" + path + "\"\n";
    daemon_ = std::make_unique<RegrelayProcess>(config);
    daemon_->start();
  }

  void set(std::string_view key, std::uint8_t s, odstore::SubindexValue value) {
    ASSERT_EQ(
        odtest::hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, value})),
        "00");
  }
  odstore::SubindexValue get(std::string_view key, std::uint8_t s) {
    const auto reply = call("GET_SUBINDEX", odstore::GetSubindexRequest{key, false, s});
    auto value =
        odstore::decode_from<odstore::SubindexValue>(std::string_view(reply.str).substr(1));
    return value ? *value : odstore::SubindexValue{};
  }
  // Whether subindex `s` of `key` holds `value` within `timeout`.
  bool wait_for(std::string_view key, std::uint8_t s, const odstore::SubindexValue& value,
                std::chrono::milliseconds timeout = kPatience) {
    return testsupport::wait_until([&] { return get(key, s) == value; }, timeout, 50ms);
  }

  // mbpoll run with some options and the values to write; its output and exit status.
  using Mbpoll = std::function<std::pair<std::string, int>(const std::vector<std::string>& options,
                                                           const std::vector<std::string>& values)>;
  // Functions 05 and 06 through mbpoll, after pymodbus_peer.py's daemon run has left coils 8 to
  // 13 as bits 0 to 5 (0x1C) of the second coil value: coil 14 is bit 6 of that value.
  void check_mbpoll_single_writes(const Mbpoll& mbpoll) {
    auto [out, status] = mbpoll({"-t", "0", "-r", "14"}, {"1"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(get("Test/Coils", 2), odstore::SubindexValue(std::uint8_t{0x5C}));
    std::tie(out, status) = mbpoll({"-t", "4", "-r", "9"}, {"4660"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(get("Test/Registers", 10), odstore::SubindexValue(std::uint16_t{4660}));
    std::tie(out, status) = mbpoll({"-t", "4", "-r", "8", "-c", "2"}, {});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[9]: \t4660"), std::string::npos) << out;
  }

  std::unique_ptr<RegrelayProcess> daemon_;

 private:
  // A state byte, `count` counters and a flag byte.
  static std::vector<odstore::SubindexDef> status_defs(std::uint8_t count) {
    std::vector<odstore::SubindexDef> defs{status_def(1, std::uint8_t{0})};
    for (std::uint8_t i = 0; i < count; ++i)
      defs.push_back(status_def(static_cast<std::uint8_t>(2 + i), std::uint32_t{0}));
    defs.push_back(status_def(static_cast<std::uint8_t>(2 + count), std::uint8_t{0}));
    return defs;
  }
  // "<prefix>/Master Settings" and "<prefix>/Master Status" (a state and `counters` counters).
  void add_master_objects(const std::string& prefix, const MasterSettings& s,
                          std::uint8_t counters) {
    add_object(prefix + "/Master Settings", odstore::ObjectKind::record(),
               {odtest::def(1, s.enabled), odtest::def(2, s.response_timeout_ms)});
    std::vector<odstore::SubindexDef> status{status_def(1, std::uint8_t{0})};
    for (std::uint8_t i = 0; i < counters; ++i)
      status.push_back(status_def(static_cast<std::uint8_t>(2 + i), std::uint32_t{0}));
    add_object(prefix + "/Master Status", odstore::ObjectKind::record(), status);
  }
  void add_gateway_objects(const std::string& prefix, const std::vector<std::string>& routes) {
    std::vector<odstore::SubindexDef> route_defs;
    for (std::size_t i = 0; i < routes.size(); ++i)
      route_defs.push_back(odtest::def(static_cast<std::uint8_t>(i + 1), routes[i]));
    add_object(prefix + "/Gateway Settings", odstore::ObjectKind::record(), route_defs);
    std::vector<odstore::SubindexDef> status{status_def(1, std::uint8_t{0})};
    for (std::uint8_t i = 2; i <= 5; ++i) status.push_back(status_def(i, std::uint32_t{0}));
    add_object(prefix + "/Gateway Status", odstore::ObjectKind::record(), status);
  }
};

}  // namespace regtest
