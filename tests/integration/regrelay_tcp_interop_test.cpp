// Modbus TCP against other implementations: mbpoll and pymodbus as masters of the test slave
// (TcpServerCodec), and TcpClientCodec as the master of a pymodbus server. Runs in a private
// network namespace, so the fixed port of the pymodbus server is free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "child_process.hpp"
#include "modbus/codec/tcp/tcp_client_codec.hpp"
#include "modbus/transport.hpp"

namespace modbus {
// Lets gtest show a response through to_string in failure messages. It has to live in namespace
// modbus so argument-dependent lookup finds it.
void PrintTo(const ModbusResponse& response, std::ostream* os) {
  *os << to_string(response);
}
}  // namespace modbus

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using interop::Child;
using modbus::Bytes;
using modbus::ExceptionCode;
using modbus::ModbusException;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using testing::HasSubstr;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
// How long an answer or a start may take on a loaded machine: only a broken peer takes this long.
constexpr auto kPatience = 30s;

// The test slave, listening on a port of its choosing.
class SlaveTest : public testing::Test {
 protected:
  // Port 0 lets the slave choose its own port. Its first output line must be "port N", and N is
  // kept as text for the mbpoll command line. Throwing here fails the test before it runs.
  SlaveTest() : slave_({MODBUS_TEST_SLAVE_PATH, "0"}) {
    const auto line = slave_.read_line();
    if (!line || line->rfind("port ", 0) != 0) throw std::runtime_error("slave did not start");
    port_ = line->substr(5);
  }

  std::pair<std::string, int> mbpoll(std::vector<std::string> args) {
    // -1 makes mbpoll poll once and exit, and -0 makes references zero-based, so "-r 10" addresses
    // register 10 as printed in "[10]".
    std::vector<std::string> argv{kMbpoll, "-m", "tcp", "-p", port_, "-1", "-0", "-o", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Waits for mbpoll to end and yields its output together with its exit status.
    return Child(argv).finish();
  }

  Child slave_;
  std::string port_;
};

TEST_F(SlaveTest, ServesMbpollReadsAndWrites) {
  struct Step {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // lines the output holds
  };
  // The steps depend on their order: each write is read back by a later step. Register 11 is first
  // set to 200 and then overwritten with 7, so the hex read shows 100 and 7 as 0x0064 and 0x0007.
  const Step steps[] = {
      {{"-a", "3", "-t", "4", "-r", "10", "127.0.0.1", "100", "200", "300"},
       {"Written 3 references"}},
      {{"-a", "3", "-t", "4", "-r", "10", "-c", "3", "127.0.0.1"},
       {"[10]: \t100", "[11]: \t200", "[12]: \t300"}},
      {{"-a", "3", "-t", "4", "-r", "11", "127.0.0.1", "7"}, {"Written 1 references"}},
      {{"-a", "3", "-t", "4:hex", "-r", "10", "-c", "2", "127.0.0.1"},
       {"[10]: \t0x0064", "[11]: \t0x0007"}},
      {{"-a", "9", "-t", "0", "-r", "5", "127.0.0.1", "1", "0", "1"}, {"Written 3 references"}},
      {{"-a", "9", "-t", "0", "-r", "5", "-c", "3", "127.0.0.1"},
       {"[5]: \t1", "[6]: \t0", "[7]: \t1"}},
      {{"-t", "1", "-r", "2", "-c", "2", "127.0.0.1"}, {"[2]: \t0", "[3]: \t1"}},
      {{"-t", "3", "-r", "500", "-c", "2", "127.0.0.1"}, {"[500]: \t500", "[501]: \t501"}},
  };
  // Each step runs a separate mbpoll process, so the slave must accept a new connection every
  // time.
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.args));
    const auto [output, status] = mbpoll(step.args);
    EXPECT_EQ(status, 0) << output;
    for (const auto& line : step.expected) EXPECT_THAT(output, HasSubstr(line));
  }
}

TEST_F(SlaveTest, AnswersMbpollWithAnExceptionForAReadPastTheEnd) {
  const auto [output, status] = mbpoll({"-t", "4", "-r", "65535", "-c", "1", "127.0.0.1"});
  // mbpoll exits non-zero when it gets an exception response.
  EXPECT_NE(status, 0);
  EXPECT_THAT(output, HasSubstr("Illegal data address"));
  // The slave still serves the next master.
  const auto [after, after_status] = mbpoll({"-t", "3", "-r", "1", "127.0.0.1"});
  EXPECT_EQ(after_status, 0) << after;
  EXPECT_THAT(after, HasSubstr("[1]: \t1"));
}

TEST_F(SlaveTest, ServesPymodbusEveryFunctionCode) {
  // The pymodbus peer in client mode exercises every function code against the slave and prints
  // "ok" when all of them pass.
  const auto [output, status] = Child({kPython, PYMODBUS_PEER_PATH, "client", port_}).finish();
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("ok"));
}

// TcpClientCodec as the master of a pymodbus server (table in pymodbus_peer.py).
class PymodbusServerTest : public testing::Test {
 protected:
  // This is a fixed port, free only because the test runs in a private network namespace.
  static constexpr std::uint16_t kPort = 5020;

  PymodbusServerTest() : server_({kPython, PYMODBUS_PEER_PATH, "server", std::to_string(kPort)}) {
    // The server may take a while to start listening. Connecting is retried every 50 ms until
    // kPatience runs out, and the socket is closed after each failed attempt so the next connect
    // starts clean.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      boost::system::error_code error;
      socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), kPort), error);
      if (!error) break;
      socket_.close();
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no server");
      std::this_thread::sleep_for(50ms);
    }
  }

  // Runs one coroutine to completion on io_. The completion handler stops io_ whether or not the
  // task threw, and restart() is needed because io_ was stopped by the previous call. If run_for()
  // times out, out stays empty and the call throws instead of returning a stale value.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io_, fulfil(std::move(task), &out), [&](std::exception_ptr e) {
      failure = e;
      io_.stop();
    });
    io_.restart();
    io_.run_for(kPatience);
    if (failure) std::rethrow_exception(failure);
    if (!out) throw std::runtime_error("task hangs");
    return std::move(*out);
  }

  Child server_;
  asio::io_context io_;
  tcp::socket socket_{io_};

 private:
  // The wrapper stores the result through out, because co_spawn's completion handler here receives
  // only the exception.
  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
};

TEST_F(PymodbusServerTest, AnswersTcpClientCodecForEveryFunctionCode) {
  // Time-outs are not what this test is about: a loaded machine may hold the server up.
  modbus::tcp::TcpClientCodec codec(std::move(socket_), 10s);
  using Q = ModbusRequest;
  using A = ModbusResponse;
  struct Exchange {
    ModbusRequest request;
    ModbusResponse response;
  };
  // The exchanges run in order, and most writes are read back later. Coils 60 to 62 written as
  // 0x02 leave only coil 61 on, which reads back as 0x02. Register 50 still holds 0x1234 after the
  // exception exchange.
  const Exchange exchanges[] = {
      {Q::ReadCoils{3, 4}, A::ReadCoils{{0x05}}},
      {Q::ReadDiscreteInputs{0, 9}, A::ReadDiscreteInputs{{0x11, 0x01}}},
      {Q::ReadHoldingRegisters{10, 2}, A::ReadHoldingRegisters{{0x03, 0xF2, 0x03, 0xF3}}},
      {Q::ReadInputRegisters{0, 1}, A::ReadInputRegisters{{0x07, 0xD0}}},
      {Q::WriteSingleCoil{100, modbus::kCoilOn}, A::WriteSingleCoil{100, modbus::kCoilOn}},
      {Q::ReadCoils{100, 1}, A::ReadCoils{{0x01}}},
      {Q::WriteSingleRegister{50, 0x1234}, A::WriteSingleRegister{50, 0x1234}},
      {Q::WriteMultipleCoils{60, 3, {0x02}}, A::WriteMultipleCoils{60, 3}},
      {Q::ReadCoils{60, 3}, A::ReadCoils{{0x02}}},
      {Q::WriteMultipleRegisters{70, 2, {0x00, 0x01, 0x00, 0x02}},
       A::WriteMultipleRegisters{70, 2}},
      {Q::ReadWriteMultipleRegisters{70, 2, 80, 1, {0xAB, 0xCD}},
       A::ReadWriteMultipleRegisters{{0x00, 0x01, 0x00, 0x02}}},
      {Q::ReadHoldingRegisters{80, 1}, A::ReadHoldingRegisters{{0xAB, 0xCD}}},
      {Q::ReadHoldingRegisters{150, 100}, ModbusException{3, ExceptionCode::IllegalDataAddress}},
      // Still in step after the exception.
      {Q::ReadHoldingRegisters{50, 1}, A::ReadHoldingRegisters{{0x12, 0x34}}},
  };
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(modbus::to_string(exchange.request));
    // Each exchange is one send followed by one receive, each driven separately by run(), so a
    // lost response shows up as "task hangs" rather than blocking the test.
    const auto sent = run(codec.send(1, exchange.request));
    ASSERT_TRUE(sent) << modbus::to_string(sent.error());
    const auto received = run(codec.receive());
    ASSERT_TRUE(received) << modbus::to_string(received.error());
    // The unit number must come back as the one the request was sent to.
    EXPECT_EQ(received->unit, 1);
    EXPECT_EQ(received->response, exchange.response);
  }
}

}  // namespace
