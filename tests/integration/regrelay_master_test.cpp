// regrelay as a Modbus master, the real program against a real server and third-party slaves:
// client requests through the TCP client to pymodbus and libmodbus servers and through the serial
// client to a pymodbus RTU server on a socat pseudo-terminal pair (19200 baud, 8N1), their
// counters, clearing and triggers, and the gateway from mbpoll and libmodbus masters through the
// serial client to the RTU slave.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <thread>

#include <optional>

#include "child_process.hpp"
#include "regrelay_daemon_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using interop::Child;
using odstore::SubindexValue;
using regtest::ClientRequestSettings;
using regtest::kPatience;
using regtest::MasterSettings;
using testing::HasSubstr;
using testsupport::RedisClient;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kDaemonSide = "/tmp/ttyDaemon";
constexpr const char* kSlaveSide = "/tmp/ttySlave";
constexpr std::uint16_t kPymodbusPort = 5020;
constexpr std::uint16_t kLibmodbusPort = 5021;
constexpr std::uint16_t kGatewayPort = 1502;
const std::string kPymodbus = "\"eth0\" 127.0.0.1:5020";
const std::string kLibmodbus = "\"eth0\" 127.0.0.1:5021";

std::string request_key(int n, const char* object) {
  return "Modbus/Client Requests/Request " + std::to_string(n) + "/" + object;
}

// The times of day of the log lines that hold `text`, from their stamps ("...T03:04:05.678901Z").
std::vector<std::chrono::microseconds> stamps_of(const std::string& log, std::string_view text) {
  std::vector<std::chrono::microseconds> stamps;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    unsigned hours = 0, minutes = 0, seconds = 0, micros = 0;
    if (line.find(text) == std::string::npos ||
        std::sscanf(line.c_str(), "%*d-%*d-%*dT%u:%u:%u.%uZ", &hours, &minutes, &seconds,
                    &micros) != 4)
      continue;
    stamps.push_back(std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                     std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
  }
  return stamps;
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// A libmodbus master on the loopback.
class LibmodbusMaster {
 public:
  explicit LibmodbusMaster(std::uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_response_timeout(ctx_, 10, 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~LibmodbusMaster() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool connected() const { return connected_; }
  // The registers read from `unit`, or the errno of the failure (an exception code is
  // MODBUS_ENOBASE plus the code).
  std::variant<std::vector<std::uint16_t>, int> read(int unit, int address, int count) {
    modbus_set_slave(ctx_, unit);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
    if (modbus_read_registers(ctx_, address, count, values.data()) != count) return errno;
    return values;
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

class MasterTest : public regtest::RegrelayDaemonTest {
 protected:
  // A slave process, once its port takes connections.
  static std::unique_ptr<Child> slave(std::vector<std::string> argv, std::uint16_t port) {
    auto child = std::make_unique<Child>(argv);
    EXPECT_TRUE(
        testsupport::wait_until([&] { return LibmodbusMaster(port).connected(); }, kPatience));
    return child;
  }
  std::unique_ptr<Child> pymodbus_tcp() {
    return slave({kPython, PYMODBUS_PEER_PATH, "server", std::to_string(kPymodbusPort)},
                 kPymodbusPort);
  }
  std::unique_ptr<Child> libmodbus_tcp() {
    return slave({LIBMODBUS_SLAVE_PATH, std::to_string(kLibmodbusPort)}, kLibmodbusPort);
  }
  // The pty pair with the pymodbus RTU server on one end.
  void pymodbus_rtu() {
    socat_.emplace(std::vector<std::string>{kSocat,
                                            std::string("pty,raw,echo=0,link=") + kDaemonSide,
                                            std::string("pty,raw,echo=0,link=") + kSlaveSide});
    ASSERT_TRUE(testsupport::wait_until([] { return exists(kDaemonSide) && exists(kSlaveSide); },
                                        kPatience));
    rtu_slave_.emplace(
        std::vector<std::string>{kPython, PYMODBUS_PEER_PATH, "server-rtu", kSlaveSide});
  }

  std::uint32_t counter(int n, std::uint8_t s) {
    return std::get<std::uint32_t>(get(request_key(n, "Status"), s));
  }
  std::uint16_t data(int n, std::uint8_t s) {
    return std::get<std::uint16_t>(get(request_key(n, "Data"), s));
  }
  bool data_reads(int n, const std::vector<std::uint16_t>& values) {
    return testsupport::wait_until(
        [&] {
          for (std::size_t i = 0; i < values.size(); ++i)
            if (data(n, static_cast<std::uint8_t>(i + 1)) != values[i]) return false;
          return true;
        },
        kPatience, 50ms);
  }

  std::optional<Child> socat_;
  std::optional<Child> rtu_slave_;
};

ClientRequestSettings request(std::string master, std::uint8_t function_code,
                              std::uint16_t start_address, std::uint16_t quantity) {
  ClientRequestSettings s;
  s.master_interface = std::move(master);
  s.function_code = function_code;
  s.start_address = start_address;
  s.quantity = quantity;
  return s;
}

TEST_F(MasterTest, ClientRequestsReadAndWriteThirdPartyTcpSlaves) {
  auto pymodbus = pymodbus_tcp();
  auto libmodbus = libmodbus_tcp();
  // Response time-outs long enough for slaves held up by a loaded machine: every answer counts
  // as a success.
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 5000});
  add_client_request(1, request(kPymodbus, 3, 1, 10));
  add_client_request(2, request(kLibmodbus, 4, 1, 3));
  // Coils 0 to 7, odd ones on: one byte, 0xAA, kept as the high byte of one value.
  add_client_request(3, request(kPymodbus, 1, 1, 8));
  auto write = request(kLibmodbus, 16, 11, 3);
  add_client_request(4, write);
  for (std::uint8_t s = 1; s <= 3; ++s)
    set(request_key(4, "Data"), s, static_cast<std::uint16_t>(70 + s));
  start_daemon({{"eth0", "*"}}, {}, 4);

  EXPECT_TRUE(data_reads(1, {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}))
      << daemon_->log();
  EXPECT_TRUE(data_reads(2, {4000, 4001, 4002}));
  EXPECT_TRUE(data_reads(3, {0xAA00, 0}));
  ASSERT_TRUE(testsupport::wait_until([&] { return counter(4, 5) >= 1; }, kPatience));
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(LibmodbusMaster(kLibmodbusPort).read(1, 10, 3)),
            (std::vector<std::uint16_t>{71, 72, 73}));

  // Status: working, last result good, every transaction a success, an answer time.
  const std::string status = request_key(1, "Status");
  EXPECT_TRUE(wait_for(status, 1, std::uint8_t{1}));
  EXPECT_TRUE(testsupport::wait_until([&] { return counter(1, 4) >= 2; }, kPatience));
  EXPECT_EQ(get(status, 3), SubindexValue(std::uint8_t{0}));
  EXPECT_EQ(counter(1, 6) + counter(1, 7) + counter(1, 8), 0u);
  EXPECT_GT(std::get<std::int64_t>(get(status, 9)), 1'700'000'000'000'000);
  // The master status counts the exchanges of all four requests.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return std::get<std::uint32_t>(get("Modbus/TCP/eth0/Master Status", 2)) >= 8; },
      kPatience));
  EXPECT_EQ(get("Modbus/TCP/eth0/Master Status", 1), SubindexValue(std::uint8_t{1}));
}

TEST_F(MasterTest, ExceptionsNoAnswersAndClearing) {
  auto pymodbus = pymodbus_tcp();
  auto libmodbus = libmodbus_tcp();
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 5000});
  auto refused = request(kPymodbus, 3, 301, 2);  // past pymodbus's table
  refused.clear_on_error = true;
  add_client_request(1, refused);
  auto kept = request(kLibmodbus, 3, 1, 2);
  add_client_request(2, kept);
  auto cleared = request(kLibmodbus, 3, 1, 2);
  cleared.clear_on_error = true;
  add_client_request(3, cleared);
  set(request_key(1, "Data"), 1, std::uint16_t{55});
  start_daemon({{"eth0", "*"}}, {}, 3);

  // An exception: counted, last result 1, an answer time, and the Data cleared.
  EXPECT_TRUE(testsupport::wait_until([&] { return counter(1, 6) >= 1; }, kPatience))
      << daemon_->log();
  EXPECT_TRUE(data_reads(1, {0}));
  EXPECT_EQ(get(request_key(1, "Status"), 2), SubindexValue(std::uint8_t{1}));
  EXPECT_GT(std::get<std::int64_t>(get(request_key(1, "Status"), 9)), 0);
  EXPECT_EQ(counter(1, 5), 0u);

  // The libmodbus slave goes away: no answers, no answer time; only request 3 clears.
  EXPECT_TRUE(data_reads(2, {3000, 3001}));
  EXPECT_TRUE(data_reads(3, {3000, 3001}));
  libmodbus.reset();
  EXPECT_TRUE(
      testsupport::wait_until([&] { return counter(2, 7) >= 2 && counter(3, 7) >= 2; }, kPatience));
  EXPECT_EQ(get(request_key(2, "Status"), 9), SubindexValue(std::int64_t{0}));
  EXPECT_EQ(get(request_key(2, "Status"), 2), SubindexValue(std::uint8_t{1}));
  EXPECT_EQ(data(2, 1), 3000);
  // A refused connection is an outcome, not a failure of the worker: nothing logged for it.
  EXPECT_EQ(daemon_->log().find("client_request_worker: Connection refused"), std::string::npos);
}

TEST_F(MasterTest, TriggersAndAStoppedMasterInterface) {
  auto pymodbus = pymodbus_tcp();
  add_tcp_port("eth0", {}, {}, MasterSettings{false, 5000});
  auto triggered = request(kPymodbus, 3, 1, 1);
  triggered.event_type = 2;
  add_client_request(1, triggered);
  add_client_request(2, request(kPymodbus, 3, 2, 1));
  // Period and trigger, the period a minute long: only triggers run it here.
  auto both = request(kPymodbus, 3, 3, 1);
  both.event_type = 3;
  both.period_ms = 60000;
  add_client_request(3, both);
  start_daemon({{"eth0", "*"}}, {}, 3);

  // The TCP client is off: the periodic request says so.
  const std::string status2 = request_key(2, "Status");
  ASSERT_TRUE(wait_for(status2, 1, std::uint8_t{2})) << daemon_->log();
  set("Modbus/TCP/eth0/Master Settings", 1, true);
  EXPECT_TRUE(wait_for(status2, 1, std::uint8_t{1}));
  EXPECT_TRUE(data_reads(2, {1001}));

  // No transaction without a trigger; one per trigger, and the trigger reads 0 again. The slot's
  // period (100 ms) does not run it: half a second after its transaction it has had one.
  EXPECT_EQ(counter(1, 4), 0u);
  set(request_key(1, "Settings"), 12, std::uint8_t{1});
  EXPECT_TRUE(data_reads(1, {1000}));
  EXPECT_TRUE(wait_for(request_key(1, "Settings"), 12, std::uint8_t{0}));
  ASSERT_TRUE(testsupport::wait_until([&] { return counter(1, 4) >= 1u; }, kPatience));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(counter(1, 4), 1u);
  for (std::uint32_t n = 1; n <= 2; ++n) {
    set(request_key(3, "Settings"), 12, std::uint8_t{1});
    EXPECT_TRUE(testsupport::wait_until([&] { return counter(3, 4) == n; }, kPatience)) << n;
    EXPECT_TRUE(wait_for(request_key(3, "Settings"), 12, std::uint8_t{0}));
  }
  EXPECT_EQ(data(3, 1), 1002);

  // Disabling the slot ends its worker: state 0 at once.
  set(request_key(2, "Settings"), 3, false);
  EXPECT_TRUE(wait_for(status2, 1, std::uint8_t{0}));
}

// Transactions one right after the other (a period of 0) overlap the next request with the last
// Data store's reply; a watcher still sees each transaction's mark, then its Data, then its
// Status, and a store that fails is never reported as a success.
TEST_F(MasterTest, BackToBackTransactionsKeepTheirOrderAndAFailedStoreIsNoSuccess) {
  auto libmodbus = libmodbus_tcp();
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 5000});
  auto back_to_back = request(kLibmodbus, 3, 1, 10);
  back_to_back.period_ms = 0;
  add_client_request(1, back_to_back);
  add_client_request(2, back_to_back);
  // Slot 2's Data cannot take the answer: its first value has another type.
  ASSERT_TRUE(client_->command({"DEL", request_key(2, "Data")}).is_integer());
  add_object(request_key(2, "Data"), odstore::ObjectKind::record(),
             {odtest::def(1, std::uint32_t{0}), odtest::def(2, std::uint16_t{0})});
  RedisClient monitor = server_->client();
  ASSERT_TRUE(monitor.command({"MONITOR"}).is_status());
  start_daemon({{"eth0", "*"}}, {}, 2);

  // Slot 1's writes, as the server took them, from its first mark on: M for the mark, D for the
  // Data, S for the Status (the status writer's batches aside); 200 transactions of them.
  constexpr std::size_t kWrites = 600;
  std::string order;
  // A read that times out loses the connection: each read waits until the deadline, which only a
  // daemon that writes nothing at all reaches.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (auto left = kPatience; left > 0ms && monitor.connected() && order.size() < kWrites;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(
           deadline - std::chrono::steady_clock::now())) {
    monitor.set_command_timeout(left);
    const auto line = monitor.get_reply();
    if (!line.is_status()) continue;
    const std::string& text = line.str;
    const bool data = text.find("Request 1/Data") != std::string::npos;
    const bool status = text.find("Request 1/Status") != std::string::npos;
    if (text.find("\"SET_SUBINDEX\"") != std::string::npos && status)
      order += 'M';
    else if (!order.empty() && text.find("\"SET_SUBINDICES\"") != std::string::npos &&
             (data || status))
      order += data ? 'D' : 'S';
  }
  ASSERT_EQ(order.size(), kWrites) << order << daemon_->log();
  for (std::size_t i = 0; i < order.size(); i += 3)
    ASSERT_EQ(order.substr(i, 3), "MDS") << "at " << i << " of " << order;
  EXPECT_TRUE(data_reads(1, {3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009}));

  // Disabled in the middle of the stream, the slot ends at once, and every transaction it counted
  // ended as a success: none is left behind.
  set(request_key(1, "Settings"), 3, false);
  EXPECT_TRUE(wait_for(request_key(1, "Status"), 1, std::uint8_t{0}));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return counter(1, 4) > 0 && counter(1, 5) == counter(1, 4); }, kPatience))
      << counter(1, 5) << " successes of " << counter(1, 4);

  // Slot 2: every transaction counted, none a success, the last result never 0.
  ASSERT_TRUE(testsupport::wait_until([&] { return counter(2, 4) >= 5; }, kPatience))
      << daemon_->log();
  EXPECT_EQ(counter(2, 5), 0u);
  EXPECT_NE(get(request_key(2, "Status"), 2), SubindexValue(std::uint8_t{0}));
  EXPECT_THAT(daemon_->log(), HasSubstr("Failed to set_subindices"));
}

// A server that takes connections and never answers.
class SilentServer {
 public:
  explicit SilentServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    accepting_ = std::thread([this] {
      for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        clients_.push_back(client);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    for (const int client : clients_) ::close(client);
  }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::vector<int> clients_;
  std::atomic<int> accepted_{0};
  std::thread accepting_;
};

TEST_F(MasterTest, ASilentServerTimesOutOnAFreshConnectionEachTime) {
  SilentServer silent(kPymodbusPort);
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 200});
  auto periodic = request(kPymodbus, 3, 1, 1);
  periodic.clear_on_error = true;
  add_client_request(1, periodic);
  set(request_key(1, "Data"), 1, std::uint16_t{9});
  start_daemon({{"eth0", "*"}}, {}, 1);

  // Each time-out drops its connection, so no late answer can be taken for the next reply.
  ASSERT_TRUE(testsupport::wait_until([&] { return counter(1, 7) >= 3; }, kPatience))
      << daemon_->log();
  EXPECT_GE(silent.accepted(), 3);
  EXPECT_TRUE(data_reads(1, {0}));
  EXPECT_EQ(get(request_key(1, "Status"), 9), SubindexValue(std::int64_t{0}));
  EXPECT_EQ(counter(1, 5), 0u);
}

TEST_F(MasterTest, AConnectThatHangsIsBoundedByTheResponseTimeout) {
  // A listener that never accepts, its queue filled: further connects get no answer at all.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPymodbusPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 300});
  add_client_request(1, request(kPymodbus, 3, 1, 1));
  start_daemon({{"eth0", "*"}}, {}, 1);
  EXPECT_TRUE(testsupport::wait_until([&] { return counter(1, 7) >= 3; }, kPatience))
      << daemon_->log();
  // The connect itself timed out (a response time-out is no failure of the worker's own), each
  // attempt soon after the one before, as the daemon stamped them: a connect left to the kernel
  // gives up only after about two minutes.
  const std::string_view timed_out = "client_request_worker: Connection timed out";
  ASSERT_TRUE(daemon_->wait_for_log(timed_out, 3)) << daemon_->log();
  const auto stamps = stamps_of(daemon_->log(), timed_out);
  ASSERT_GE(stamps.size(), 3u) << daemon_->log();
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const auto gap = (stamps[i] - stamps[i - 1] + 24h) % 24h;  // across midnight too
    EXPECT_LT(gap, 10s) << "attempt " << i + 1 << " came " << gap.count() << " us after the one "
                        << "before:\n"
                        << daemon_->log();
  }
  set(request_key(1, "Settings"), 3, false);
  EXPECT_TRUE(wait_for(request_key(1, "Status"), 1, std::uint8_t{0}));
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(MasterTest, DisablingASlotDoesNotWaitForAnAnswer) {
  SilentServer silent(kPymodbusPort);
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 60000});
  add_client_request(1, request(kPymodbus, 3, 1, 1));
  start_daemon({{"eth0", "*"}}, {}, 1);
  const std::string status = request_key(1, "Status");
  // A transaction is under way and waits for the minute-long time-out.
  ASSERT_TRUE(wait_for(status, 2, std::uint8_t{2})) << daemon_->log();
  set(request_key(1, "Settings"), 3, false);
  // Well before the time-out, however loaded the machine.
  EXPECT_TRUE(wait_for(status, 1, std::uint8_t{0}, 20s));
}

TEST_F(MasterTest, ConfigurationsThatCannotRunAreReported) {
  add_tcp_port("eth0", {}, {}, MasterSettings{true, 500});
  struct Case {
    ClientRequestSettings settings;
    std::uint8_t configuration;
    const char* text;
  };
  const std::vector<Case> cases{
      {request(kPymodbus, 7, 1, 1), 2, "WrongFunctionCode"},
      {request(kPymodbus, 15, 1, 1001), 4, "WrongQuantity"},  // more coils than Data carries
      {request("\"eth9\" 127.0.0.1:5020", 3, 1, 1), 1, "WrongMasterInterface"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    add_client_request(static_cast<std::uint8_t>(i + 1), cases[i].settings);
  start_daemon({{"eth0", "*"}}, {}, static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string status = request_key(static_cast<int>(i + 1), "Status");
    EXPECT_TRUE(wait_for(status, 1, std::uint8_t{3})) << cases[i].text;
    EXPECT_EQ(get(status, 3), SubindexValue(cases[i].configuration)) << cases[i].text;
    EXPECT_TRUE(daemon_->wait_for_log(
        std::string("Worker Panicked: Wrong configuration ConfigurationError ") + cases[i].text));
  }
}

TEST_F(MasterTest, TheSerialClientServesRequestsAndTheGatewayOverRtu) {
  pymodbus_rtu();
  regtest::SerialPortSettings slave_side;
  slave_side.enabled = false;
  // A response time-out long enough for a slave held up by a loaded machine, short enough for
  // the masters below to hear of a unit that never answers.
  add_serial_port("ttyA", slave_side, {}, MasterSettings{true, 2000});
  // Units 10 to 20 go to units 1 to 11 behind ttyA; 30 has no route.
  regtest::TcpPortSettings server;
  add_tcp_port("eth0", server, {"10 20 -9 \"ttyA\""});
  add_client_request(1, request("\"ttyA\"", 3, 1, 3));
  start_daemon({{"eth0", "*"}}, {{"ttyA", kDaemonSide}}, 1);

  EXPECT_TRUE(data_reads(1, {1000, 1001, 1002})) << daemon_->log();
  EXPECT_TRUE(wait_for("Modbus/RTU/ttyA/Master Status", 1, std::uint8_t{1}));
  ASSERT_TRUE(wait_for("Modbus/TCP/eth0/Slave Status", 1, std::uint8_t{1}));

  // mbpoll through the gateway: unit 10 is unit 1 on the line.
  const auto [out, status] =
      Child({kMbpoll, "-m", "tcp", "-p", std::to_string(kGatewayPort), "-a", "10", "-t", "4", "-r",
             "5", "-c", "2", "-1", "-0", "-o", "10", "127.0.0.1"})
          .finish();
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[5]: \t1005"));
  LibmodbusMaster master(kGatewayPort);
  ASSERT_TRUE(master.connected());
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(master.read(10, 0, 2)),
            (std::vector<std::uint16_t>{1000, 1001}));
  // No route, and a unit nobody answers on the line.
  EXPECT_EQ(std::get<int>(master.read(30, 0, 1)), EMBXGPATH);
  EXPECT_EQ(std::get<int>(master.read(11, 0, 1)), EMBXGTAR);
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        // Relayed, forwarded, timed out.
        return std::get<std::uint32_t>(get("Modbus/TCP/eth0/Gateway Status", 2)) >= 2 &&
               std::get<std::uint32_t>(get("Modbus/TCP/eth0/Gateway Status", 3)) >= 3 &&
               std::get<std::uint32_t>(get("Modbus/TCP/eth0/Gateway Status", 5)) >= 1;
      },
      kPatience));

  // The server side of the port cannot have the line while the client holds it.
  set("Modbus/RTU/ttyA/Slave Settings", 1, true);
  EXPECT_TRUE(wait_for("Modbus/RTU/ttyA/Slave Status", 1, std::uint8_t{3}));
  EXPECT_TRUE(daemon_->wait_for_log("[ttyA][Server] Serial Port is already in use"));
  EXPECT_TRUE(data_reads(1, {1000, 1001, 1002}));
}

}  // namespace
