// regrelay as a Modbus TCP slave, the real program against a real server: third-party masters
// (mbpoll, pymodbus, libmodbus) through every function code, malformed frames, the enable switch
// with clients connected, a port already taken, a failed interface binding and the watchdog.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "child_process.hpp"
#include "regrelay_daemon_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using interop::Child;
using odstore::SubindexValue;
using regtest::connect_to;
using regtest::kPatience;
using regtest::TcpPortSettings;
using testing::HasSubstr;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr std::uint16_t kPort = 1502;
const std::string kSettings = "Modbus/TCP/eth0/Slave Settings";
const std::string kStatus = "Modbus/TCP/eth0/Slave Status";
const std::string kGatewayStatus = "Modbus/TCP/eth0/Gateway Status";

// What comes back for `bytes` sent on a fresh connection: the reply, or "" when the connection
// was closed without one.
std::string exchange(const std::vector<std::uint8_t>& bytes) {
  const int fd = connect_to(kPort);
  if (fd < 0) return "refused";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::array<char, 300> reply{};
  const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  return n > 0 ? std::string(reply.data(), static_cast<std::size_t>(n)) : std::string();
}

// An MBAP frame for unit 1: transaction id, then the PDU.
std::vector<std::uint8_t> frame(std::uint16_t tid, const std::vector<std::uint8_t>& pdu) {
  const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
  std::vector<std::uint8_t> bytes{
      static_cast<std::uint8_t>(tid >> 8),    static_cast<std::uint8_t>(tid),    0, 0,
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 1};
  bytes.insert(bytes.end(), pdu.begin(), pdu.end());
  return bytes;
}
std::vector<std::uint8_t> write_register(std::uint16_t tid, std::uint16_t address,
                                         std::uint16_t value) {
  return frame(tid,
               {0x06, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}
std::vector<std::uint8_t> read_register(std::uint16_t tid, std::uint16_t address) {
  return frame(tid, {0x03, static_cast<std::uint8_t>(address >> 8),
                     static_cast<std::uint8_t>(address), 0x00, 0x01});
}

// Exactly `size` bytes from `fd`, or what came before the connection closed or went quiet.
std::vector<std::uint8_t> receive_exactly(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

class TcpSlaveTest : public regtest::RegrelayDaemonTest {
 protected:
  void start(TcpPortSettings settings = {}, std::string interface = "*") {
    add_tcp_port("eth0", settings);
    start_daemon({{"eth0", interface}});
  }
  bool serving() { return wait_for(kStatus, 1, std::uint8_t{1}); }

  // One poll with these options, writing `values` when there are any.
  std::pair<std::string, int> mbpoll(std::vector<std::string> options,
                                     std::vector<std::string> values = {}) {
    std::vector<std::string> argv{kMbpoll, "-m", "tcp", "-p", std::to_string(kPort),
                                  "-1",    "-0", "-o",  "10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), values.begin(), values.end());
    return Child(argv).finish();
  }
  std::pair<std::string, int> pymodbus() {
    return Child({kPython, PYMODBUS_PEER_PATH, "daemon", std::to_string(kPort)}).finish();
  }
};

TEST_F(TcpSlaveTest, ServesThirdPartyMastersThroughEveryFunctionCode) {
  start();
  ASSERT_TRUE(serving()) << daemon_->log();
  // The gateway's state follows the server's.
  EXPECT_TRUE(wait_for(kGatewayStatus, 1, std::uint8_t{1}));

  const auto [py_output, py_status] = pymodbus();
  EXPECT_EQ(py_status, 0) << py_output << daemon_->log();
  EXPECT_THAT(py_output, HasSubstr("ok"));

  check_mbpoll_single_writes(
      [this](const auto& options, const auto& values) { return mbpoll(options, values); });
  auto [out, status] = mbpoll({"-t", "4", "-r", "20", "-c", "2"});
  EXPECT_THAT(out, HasSubstr("Illegal data address"));

  // The counters reach the status objects: requests and responses, none invalid.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto requests = get(kStatus, 2), responses = get(kStatus, 3);
        return std::get<std::uint32_t>(requests) >= 15 && requests == responses;
      },
      kPatience, 100ms))
      << std::get<std::uint32_t>(get(kStatus, 2));
  EXPECT_EQ(get(kStatus, 4), SubindexValue(std::uint32_t{0}));
  // The request for the unit without a route was forwarded nowhere: the gateway counted nothing
  // it sent on.
  EXPECT_EQ(get(kGatewayStatus, 3), SubindexValue(std::uint32_t{0}));
}

TEST_F(TcpSlaveTest, MalformedFramesAreAnsweredOrDroppedAndNothingElseSuffers) {
  start();
  ASSERT_TRUE(serving()) << daemon_->log();

  // libmodbus, with raw PDUs it frames itself.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", kPort);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  modbus_set_response_timeout(ctx, 10, 0);
  modbus_set_slave(ctx, 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pdu;  // after the unit id
    int exception;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown function", {0x2B, 0x0E, 0x01, 0x00}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
           {"read of no registers",
            {0x03, 0x00, 0x00, 0x00, 0x00},
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
           {"read of 126 registers",
            {0x03, 0x00, 0x00, 0x00, 0x7E},
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
           {"coil value neither on nor off",
            {0x05, 0x00, 0x01, 0x12, 0x34},
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
           {"byte count short of the quantity",
            {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01},
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
       }) {
    std::vector<std::uint8_t> request{1};
    request.insert(request.end(), c.pdu.begin(), c.pdu.end());
    ASSERT_GT(modbus_send_raw_request(ctx, request.data(), static_cast<int>(request.size())), 0)
        << c.what;
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> reply{};
    const int n = modbus_receive_confirmation(ctx, reply.data());
    ASSERT_EQ(n, 9) << c.what << ": " << modbus_strerror(errno);
    EXPECT_EQ(reply[7], c.pdu[0] | 0x80) << c.what;
    EXPECT_EQ(reply[8], c.exception) << c.what;
  }
  // The same connection still serves good requests.
  std::array<std::uint16_t, 2> registers{};
  EXPECT_EQ(modbus_read_registers(ctx, 0, 2, registers.data()), 2) << modbus_strerror(errno);
  modbus_close(ctx);
  modbus_free(ctx);

  // Frames that are not Modbus at all get no answer: either the connection closes, or a request
  // sent after them on the same connection is the first thing answered.
  for (const auto& garbage : std::vector<std::vector<std::uint8_t>>{
           {0x00, 0x01, 0x12, 0x34, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01},  // protocol
           {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x03},  // length past any frame
           {0x00, 0x01, 0x00, 0x00, 0x00, 0x00},              // length 0
           {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
       }) {
    std::vector<std::uint8_t> bytes = garbage;
    const auto next = read_register(0x55AA, 0);
    bytes.insert(bytes.end(), next.begin(), next.end());
    const std::string reply = exchange(bytes);
    EXPECT_TRUE(reply.empty() || reply.rfind("\x55\xAA", 0) == 0)
        << "a reply to garbage of " << garbage.size() << " bytes";
  }
  EXPECT_TRUE(testsupport::wait_until([&] { return std::get<std::uint32_t>(get(kStatus, 4)) >= 5; },
                                      kPatience, 100ms));
  // A connection closed for a length that cannot be framed is not read once more.
  EXPECT_EQ(daemon_->log().find("Bad file descriptor"), std::string::npos) << daemon_->log();
  const auto [output, status] = pymodbus();
  EXPECT_EQ(status, 0) << output;
}

TEST_F(TcpSlaveTest, TheEnableSwitchEndsEveryConnectionAndStartsAFreshRun) {
  start();
  ASSERT_TRUE(serving()) << daemon_->log();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(kPort));
  for (const int fd : clients) ASSERT_GE(fd, 0);
  ASSERT_TRUE(daemon_->wait_for_log("[eth0][SERVER] Accepted new connection from 127.0.0.1:", 3));

  set(kSettings, 1, false);
  // Every connection is closed by the server...
  for (const int fd : clients) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection stayed open";
    ::close(fd);
  }
  // ...and the run has ended only after all of them: its state is written after they finished.
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{0}));
  EXPECT_EQ(regtest::RegrelayProcess::occurrences(daemon_->log(), "[eth0][SERVER] - Finishing..."),
            3u);
  EXPECT_EQ(get(kGatewayStatus, 1), SubindexValue(std::uint8_t{0}));
  EXPECT_EQ(connect_to(kPort), -1) << "still listening";

  set(kSettings, 1, true);
  ASSERT_TRUE(serving());
  const auto [output, status] = pymodbus();
  EXPECT_EQ(status, 0) << output;
}

TEST_F(TcpSlaveTest, AListenerThatCannotOpenIsStateTwoUntilStartedAgain) {
  // Someone else holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  start();
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{2})) << daemon_->log();
  EXPECT_TRUE(
      daemon_->wait_for_log("ERROR regrelay::workers::tcp_server_worker: Worker Panicked: "
                            "TCP Port 1502 is already in use"));
  ::close(holder);
  // The worker is not running: writing false changes nothing, true starts a new attempt.
  set(kSettings, 1, false);
  set(kSettings, 1, true);
  ASSERT_TRUE(serving()) << daemon_->log();
  EXPECT_EQ(mbpoll({"-t", "4", "-r", "0"}).second, 0);
}

TEST_F(TcpSlaveTest, AnInterfaceThatCannotBeBoundFailsTheStart) {
  start({}, "nosuchif0");
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{2})) << daemon_->log();
  EXPECT_TRUE(
      daemon_->wait_for_log("Worker Panicked: [eth0][SERVER] Failed to bind socket to "
                            "nosuchif0 with address 0.0.0.0:1502. Error: "))
      << daemon_->log();
  EXPECT_EQ(connect_to(kPort), -1) << "listening on every interface";
}

TEST_F(TcpSlaveTest, DisabledItDoesNotListenAndReportsEveryStatusFieldOnce) {
  TcpPortSettings settings;
  settings.enabled = false;
  add_tcp_port("eth0", settings);
  set(kStatus, 1, std::uint8_t{1});
  set(kStatus, 3, std::uint32_t{77});
  set(kGatewayStatus, 5, std::uint32_t{77});
  start_daemon({{"eth0", "*"}});
  ASSERT_TRUE(wait_for(kStatus, 1, std::uint8_t{0})) << daemon_->log();
  EXPECT_TRUE(wait_for(kStatus, 3, std::uint32_t{0}));
  EXPECT_TRUE(wait_for(kGatewayStatus, 5, std::uint32_t{0}));
  EXPECT_EQ(connect_to(kPort), -1);
  // Reported once: a later value is left alone.
  set(kStatus, 3, std::uint32_t{5});
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(get(kStatus, 3), SubindexValue(std::uint32_t{5}));
}

TEST_F(TcpSlaveTest, AMistypedSettingEndsTheStartAndLeavesTheStatus) {
  // The address (subindex 3) is an UNSIGNED8, not an UNSIGNED16.
  add_tcp_port(
      "eth0", std::vector<odstore::SubindexDef>{
                  odtest::def(1, true), odtest::def(2, false), odtest::def(3, std::uint16_t{1}),
                  odtest::def(4, kPort), odtest::def(5, std::uint16_t{10}), odtest::def(6, false)});
  set(kStatus, 1, std::uint8_t{9});
  start_daemon({{"eth0", "*"}});
  EXPECT_TRUE(daemon_->wait_for_log(
      "ERROR regrelay::workers::tcp_server_worker: Worker Panicked: Unexpected type in response"))
      << daemon_->log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(get(kStatus, 1), SubindexValue(std::uint8_t{9}));
}

TEST_F(TcpSlaveTest, TheWatchdogExpiresWithoutPollsAndIsResetByOne) {
  // A poll time-out far longer than a late cycle of the status writer: once one request has reset
  // the watchdog, the writer shows it reset before it could run out again.
  TcpPortSettings settings;
  settings.poll_timeout_s = 10;
  start(settings);
  ASSERT_TRUE(serving());
  // A master connects and stays quiet: one period later the watchdog has expired.
  const int master = connect_to(kPort);
  ASSERT_GE(master, 0);
  ASSERT_TRUE(wait_for(kStatus, 7, std::uint8_t{1}));
  EXPECT_GE(std::get<std::uint32_t>(get(kStatus, 5)), 1u);
  EXPECT_GE(std::get<std::uint32_t>(get(kStatus, 6)), 2u);
  // One request resets it.
  const auto request = read_register(1, 0);
  ASSERT_EQ(::send(master, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_EQ(receive_exactly(master, 11).size(), 11u);
  EXPECT_TRUE(wait_for(kStatus, 7, std::uint8_t{0}));
  ::close(master);
}

// The status is not kept across a restart of the server. Once the daemon follows the server
// again, every field of every worker's status is written once more, not only those that change.
TEST_F(TcpSlaveTest, AfterTheServerRestartsEveryStatusFieldIsWrittenAgain) {
  start();
  ASSERT_TRUE(serving()) << daemon_->log();
  ASSERT_TRUE(wait_for(kGatewayStatus, 1, std::uint8_t{1}));
  // One request: counters that nothing changes again.
  const int master = connect_to(kPort);
  ASSERT_GE(master, 0);
  const auto request = read_register(1, 0);
  ASSERT_EQ(::send(master, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_EQ(receive_exactly(master, 11).size(), 11u);
  ::close(master);
  ASSERT_TRUE(wait_for(kStatus, 3, std::uint32_t{1}));

  server_->restart();
  client_->reconnect();
  ASSERT_TRUE(daemon_->wait_for_log("Change notifications are followed again")) << daemon_->log();
  EXPECT_TRUE(serving()) << "the state was not written again";
  EXPECT_TRUE(wait_for(kGatewayStatus, 1, std::uint8_t{1}));
  EXPECT_EQ(get(kStatus, 2), SubindexValue(std::uint32_t{1}));
  EXPECT_EQ(get(kStatus, 3), SubindexValue(std::uint32_t{1}));
}

// Requests of several connections that arrive together are served together: each connection
// still gets its own answers, in the order of its requests, and a read sees the write its own
// connection sent just before it.
TEST_F(TcpSlaveTest, ConnectionsSendingTogetherGetTheirOwnAnswersInOrder) {
  start();
  ASSERT_TRUE(serving()) << daemon_->log();
  constexpr int kConnections = 8;  // register i belongs to connection i
  constexpr int kPairs = 4;        // write then read, this many times per burst
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connect_to(kPort));
    ASSERT_GE(clients.back(), 0);
  }
  for (int round = 0; round < 10; ++round) {
    // Every connection's whole burst goes out before any answer is read.
    for (int i = 0; i < kConnections; ++i) {
      std::vector<std::uint8_t> burst;
      for (int k = 0; k < kPairs; ++k) {
        const auto value = static_cast<std::uint16_t>(i << 12 | round << 4 | k);
        const auto w = write_register(static_cast<std::uint16_t>(2 * k), i, value);
        const auto r = read_register(static_cast<std::uint16_t>(2 * k + 1), i);
        burst.insert(burst.end(), w.begin(), w.end());
        burst.insert(burst.end(), r.begin(), r.end());
      }
      ASSERT_EQ(::send(clients[i], burst.data(), burst.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(burst.size()));
    }
    for (int i = 0; i < kConnections; ++i) {
      for (int k = 0; k < kPairs; ++k) {
        const auto value = static_cast<std::uint16_t>(i << 12 | round << 4 | k);
        EXPECT_EQ(receive_exactly(clients[i], 12),
                  write_register(static_cast<std::uint16_t>(2 * k), i, value))
            << "connection " << i << ", round " << round << ", write " << k;
        const auto tid = static_cast<std::uint16_t>(2 * k + 1);
        EXPECT_EQ(receive_exactly(clients[i], 11),
                  (std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(tid), 0, 0, 0, 5, 1, 0x03,
                                             2, static_cast<std::uint8_t>(value >> 8),
                                             static_cast<std::uint8_t>(value)}))
            << "connection " << i << ", round " << round << ", read " << k;
      }
    }
  }
  for (const int fd : clients) ::close(fd);
}

// The connections of a port share one Redis link. When it drops, every request waiting on it
// fails with exception 4 (server device failure), each answered on its own connection in order,
// the connections stay open, and the next request connects again.
TEST_F(TcpSlaveTest, ADroppedRedisLinkFailsEveryRequestOnItAndTheNextOneConnectsAgain) {
  start();
  ASSERT_TRUE(serving()) << daemon_->log();
  constexpr int kConnections = 4;
  constexpr int kRequests = 3;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connect_to(kPort));
    ASSERT_GE(clients.back(), 0);
  }
  // The server stops reading: every connection's first request waits on the link, the others
  // behind it.
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  for (int i = 0; i < kConnections; ++i)
    for (int k = 0; k < kRequests; ++k) {
      const auto request = read_register(static_cast<std::uint16_t>(k), i);
      ASSERT_EQ(::send(clients[i], request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
  ASSERT_TRUE(daemon_->wait_for_log("[RX][REQ][1]: ReadHoldingRegisters", kConnections))
      << daemon_->log();
  server_->kill(SIGKILL);
  for (int i = 0; i < kConnections; ++i)
    for (int k = 0; k < kRequests; ++k)
      EXPECT_EQ(
          receive_exactly(clients[i], 9),
          (std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(k), 0, 0, 0, 3, 1, 0x83, 0x04}))
          << "connection " << i << ", request " << k;

  server_->start();
  for (int i = 0; i < kConnections; ++i) {
    const auto request = read_register(7, i);
    ASSERT_EQ(::send(clients[i], request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(receive_exactly(clients[i], 11),
              (std::vector<std::uint8_t>{0, 7, 0, 0, 0, 5, 1, 0x03, 2, 0, 0}))
        << "connection " << i << " after the server came back";
  }
  for (const int fd : clients) ::close(fd);
}

}  // namespace
