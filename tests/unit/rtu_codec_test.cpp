// The RTU codecs over a pseudo-terminal pair: what they send, what they make of what arrives, and
// how they recover from late answers and incomplete frames.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hex_bytes.hpp"
#include "modbus/codec/rtu/client_codec.hpp"
#include "modbus/codec/rtu/crc16.hpp"
#include "modbus/codec/rtu/server_codec.hpp"
#include "rtu_test_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using modbus::rtu::RtuClientCodec;
using modbus::rtu::RtuServerCodec;
using modbus::rtu::RtuTiming;
using rtu_test::sleep_for;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view hex) {
  const std::string raw = unit::bytes(hex);
  return Bytes(raw.begin(), raw.end());
}
Bytes framed(std::string_view hex) {
  Bytes out = bytes(hex);
  const std::uint16_t crc = modbus::rtu::crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::string hex(const Bytes& b) {
  return unit::hex(std::string(b.begin(), b.end()));
}

// "unit: text form" of a result, or the error's log text.
template <class Result>
std::string show(const Result& result) {
  if (!result) return modbus::to_string(result.error());
  if constexpr (requires { result->response; }) {
    return std::to_string(result->unit) + ": " + modbus::to_string(result->response);
  } else {
    return std::to_string(result->unit) + ": " + modbus::to_string(result->request);
  }
}

// How long a client waits for an answer that the test has written or is writing: long enough
// for a loaded machine to bring it.
constexpr auto kAnswerTimeout = 500ms;
// How long a test waits for bytes on the line; only a broken codec makes it wait this long.
constexpr auto kPatience = 5s;

class RtuCodecTest : public ::testing::Test {
 protected:
  // 9600 baud, 11 bits: a partial frame is waited for about 300 ms, far longer than the pauses
  // between the pieces the tests write (5 ms, and more on a loaded machine).
  RtuTiming timing = *RtuTiming::from_line(9600, 11);
  asio::io_context io;
  rtu_test::PtyPair pty;
  rtu_test::PtyPeer peer{io.get_executor(), pty.master};

  std::unique_ptr<regrelay::ByteStream> line() {
    return std::make_unique<rtu_test::PtyStream>(io.get_executor(), pty.slave);
  }

  void run(std::function<asio::awaitable<void>()> body) {
    ASSERT_TRUE(rtu_test::run_until_done(io, std::move(body), 10s))
        << "the test did not finish in time";
  }

  // Writes each chunk, `gap` apart.
  asio::awaitable<void> write_chunks(std::vector<Bytes> chunks, std::chrono::milliseconds gap) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i != 0) co_await sleep_for(gap);
      peer.write(chunks[i]);
    }
  }
};

TEST_F(RtuCodecTest, ClientSendsFramedRequests) {
  RtuClientCodec codec(line(), "/dev/ttyTEST", timing, 50ms);
  run([&]() -> asio::awaitable<void> {
    struct Case {
      std::uint8_t unit;
      ModbusRequest request;
      const char* wire;
    };
    const std::vector<Case> cases{
        {1, ModbusRequest::ReadHoldingRegisters{0, 1}, "01 03 00 00 00 01 84 0A"},
        {0x11, ModbusRequest::WriteSingleCoil{0xAC, modbus::kCoilOn}, "11 05 00 AC FF 00 4E 8B"},
        {1, ModbusRequest::WriteMultipleRegisters{1, 2, bytes("00 0A 01 02")},
         "01 10 00 01 00 02 04 00 0A 01 02 92 30"},
    };
    for (const Case& c : cases) {
      const auto sent = co_await codec.send(c.unit, c.request);
      EXPECT_TRUE(sent.ok()) << modbus::to_string(c.request);
      const Bytes wire = bytes(c.wire);
      EXPECT_EQ(hex(co_await peer.read(wire.size(), kPatience)), hex(wire));
    }
  });
}

TEST_F(RtuCodecTest, ClientKeepsSilenceBetweenTransmissions) {
  // At 1200 baud a tick is 32 ms. The codec takes the first tick when it is built, so its first
  // request goes one tick later and the second one a tick after that.
  const RtuTiming slow = *RtuTiming::from_line(1200, 11);
  ASSERT_EQ(slow.tick_period_us, 32083u);
  const auto built = std::chrono::steady_clock::now();
  RtuClientCodec codec(line(), "/dev/ttyTEST", slow, 50ms);
  run([&]() -> asio::awaitable<void> {
    const ModbusRequest request = ModbusRequest::ReadCoils{0, 8};
    EXPECT_TRUE((co_await codec.send(1, request)).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - built, 32083us);
    EXPECT_TRUE((co_await codec.send(1, request)).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - built, 2 * 32083us);
    EXPECT_EQ((co_await peer.read(16, kPatience)).size(), 16u);
  });
}

TEST_F(RtuCodecTest, ClientReceive) {
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;  // written 5 ms apart
    std::string expected;
  };
  const Bytes registers = framed("01 03 04 00 0A 00 0B");
  const std::vector<Case> cases{
      {"one piece", {registers}, "1: ReadHoldingRegisters([00, 0A, 00, 0B])"},
      {"three pieces",
       {Bytes(registers.begin(), registers.begin() + 2),
        Bytes(registers.begin() + 2, registers.begin() + 7),
        Bytes(registers.begin() + 7, registers.end())},
       "1: ReadHoldingRegisters([00, 0A, 00, 0B])"},
      {"exception",
       {framed("01 83 02")},
       "1: Exception(ModbusException { function_code: 3, exception_code: IllegalDataAddress })"},
      {"from another unit", {framed("09 06 00 01 00 03")}, "9: WriteSingleRegister(1, 3)"},
      {"wrong crc", {bytes("01 03 02 00 0A 00 00")}, "CRCError"},
      {"unknown function", {bytes("01 2B 0E 01 00 00")}, "CRCError"},
      {"partial, then silence", {bytes("01 03 04 00")}, "CRCError"},
      {"no answer", {}, "TimedOut"},
      {"coil value out of range",
       {framed("01 05 00 10 12 34")},
       "InvalidFrame - ModbusException { function_code: 5, exception_code: IllegalDataValue }"},
      {"unknown exception code",
       {framed("01 83 07")},
       "InvalidFrame - ModbusException { function_code: 131, exception_code: IllegalDataValue }"},
      {"checked frame of an unknown function",
       {framed("01 2B 0E")},
       "InvalidFrame - ModbusException { function_code: 43, exception_code: IllegalFunction }"},
      {"checked frame too short for its function",
       {framed("01 03")},
       "InvalidFrame - ModbusException { function_code: 3, exception_code: ServerDeviceFailure }"},
  };
  RtuClientCodec codec(line(), "/dev/ttyTEST", timing, kAnswerTimeout);
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      EXPECT_TRUE((co_await codec.clear()).ok());
      asio::co_spawn(io, write_chunks(c.chunks, 5ms), asio::detached);
      EXPECT_EQ(show(co_await codec.receive()), c.expected) << c.what;
      co_await sleep_for(60ms);  // let every chunk land before the next case clears the line
    }
  });
}

TEST_F(RtuCodecTest, ClientDoesNotTakeALateAnswerForTheNextReply) {
  RtuClientCodec codec(line(), "/dev/ttyTEST", timing, kAnswerTimeout);
  run([&]() -> asio::awaitable<void> {
    const ModbusRequest request = ModbusRequest::ReadHoldingRegisters{0, 1};
    EXPECT_TRUE((co_await codec.send(1, request)).ok());
    EXPECT_EQ((co_await peer.read(8, kPatience)).size(), 8u);
    EXPECT_EQ(show(co_await codec.receive()), "TimedOut");

    // The device answers after all, once the master has given up on it; the answer reaches the
    // master's side of the line before its next request.
    peer.write(framed("01 03 02 00 2A"));
    while (rtu_test::unread(pty.slave) < 7) co_await sleep_for(1ms);

    EXPECT_TRUE((co_await codec.send(1, request)).ok());
    EXPECT_EQ((co_await peer.read(8, kPatience)).size(), 8u);
    peer.write(framed("01 03 02 00 07"));
    EXPECT_EQ(show(co_await codec.receive()), "1: ReadHoldingRegisters([00, 07])");
  });
}

TEST_F(RtuCodecTest, ServerReceive) {
  struct Case {
    const char* what;
    std::uint8_t address;
    std::vector<Bytes> chunks;          // written 5 ms apart
    std::vector<std::string> expected;  // one per receive
  };
  const Bytes read_5 = framed("05 03 00 00 00 01");
  const std::vector<Case> cases{
      {"own unit", 5, {read_5}, {"5: ReadHoldingRegisters(0, 1)"}},
      {"other unit", 5, {framed("07 03 00 00 00 01")}, {"Wrong Address (7)"}},
      {"broadcast", 5, {framed("00 06 00 01 00 03")}, {"0: WriteSingleRegister(1, 3)"}},
      {"two in one read",
       5,
       {concat({read_5, framed("05 10 00 01 00 02 04 00 0A 01 02")})},
       {"5: ReadHoldingRegisters(0, 1)", "5: WriteMultipleRegisters(1, 2, [00, 0A, 01, 02])"}},
      {"in pieces",
       5,
       {Bytes(read_5.begin(), read_5.begin() + 3), Bytes(read_5.begin() + 3, read_5.end())},
       {"5: ReadHoldingRegisters(0, 1)"}},
      {"another server's answer, then ours",
       5,
       {concat({framed("07 03 02 00 0A"), read_5})},
       {"Wrong Address (7)", "5: ReadHoldingRegisters(0, 1)"}},
      {"wrong crc", 1, {bytes("01 03 00 00 00 01 00 00")}, {"CRCError"}},
      {"partial, then silence", 1, {bytes("01 03 00")}, {"CRCError"}},
      {"unknown function",
       1,
       {framed("01 2B 0E 01 00")},
       {"InvalidFrame - ModbusException { function_code: 43, exception_code: IllegalFunction }"}},
      {"checked frame too short for its function",
       5,
       {framed("05 03 00 10")},
       {"InvalidFrame - ModbusException { function_code: 3, exception_code: ServerDeviceFailure "
        "}"}},
      {"read of zero coils",
       1,
       {framed("01 01 00 00 00 00")},
       {"InvalidFrame - ModbusException { function_code: 1, exception_code: IllegalDataValue }"}},
  };
  for (const Case& c : cases) {
    rtu_test::PtyPair own_pty;
    rtu_test::PtyPeer own_peer(io.get_executor(), own_pty.master);
    RtuServerCodec codec(std::make_unique<rtu_test::PtyStream>(io.get_executor(), own_pty.slave),
                         "/dev/ttyTEST", timing, c.address);
    io.restart();
    run([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        if (i != 0) co_await sleep_for(5ms);
        own_peer.write(c.chunks[i]);
      }
      for (const std::string& expected : c.expected) {
        EXPECT_EQ(show(co_await codec.receive()), expected) << c.what;
      }
      // Whatever a result was made of is gone: nothing is left for the next call.
      EXPECT_EQ(hex(Bytes(codec.pending().begin(), codec.pending().end())), "") << c.what;
    });
  }
}

// A server with a gateway takes the requests for the units it routes as well as its own, and
// still passes over the others.
TEST_F(RtuCodecTest, ServerTakesTheUnitsItsGatewayRoutes) {
  modbus::rtu::UnitSet units = modbus::rtu::unit_set(5);
  for (unsigned unit = 10; unit <= 20; ++unit) units.set(unit);
  RtuServerCodec codec(line(), "/dev/ttyTEST", timing, units);
  run([&]() -> asio::awaitable<void> {
    peer.write(concat({framed("0C 03 00 00 00 01"), framed("15 03 00 00 00 01"),
                       framed("05 03 00 00 00 01"), framed("0A 06 00 01 00 03")}));
    for (const char* expected :
         {"12: ReadHoldingRegisters(0, 1)", "Wrong Address (21)", "5: ReadHoldingRegisters(0, 1)",
          "10: WriteSingleRegister(1, 3)"}) {
      EXPECT_EQ(show(co_await codec.receive()), expected);
    }
  });
}

TEST_F(RtuCodecTest, ServerDropsAnIncompleteFrameAndReadsTheNextOne) {
  RtuServerCodec codec(line(), "/dev/ttyTEST", timing, 1);
  run([&]() -> asio::awaitable<void> {
    peer.write(bytes("01 03 00"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(show(co_await codec.receive()), "CRCError");
    EXPECT_GE(std::chrono::steady_clock::now() - start, timing.partial_frame_wait(3));
    EXPECT_TRUE(codec.pending().empty());

    // The dropped bytes are gone for good: a whole request that comes after a pause is served
    // as it is, with nothing of them in front of it (kept, they would spoil it into a CRC error).
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(100ms);
          peer.write(framed("01 03 00 00 00 01"));
        },
        asio::detached);
    EXPECT_EQ(show(co_await codec.receive()), "1: ReadHoldingRegisters(0, 1)");
  });
}

TEST_F(RtuCodecTest, ServerSendsFramedResponses) {
  RtuServerCodec codec(line(), "/dev/ttyTEST", timing, 1);
  run([&]() -> asio::awaitable<void> {
    struct Case {
      std::uint8_t unit;
      ModbusResponse response;
      const char* wire;
    };
    const std::vector<Case> cases{
        {1, ModbusResponse::ReadHoldingRegisters{bytes("00 0A 00 0B")},
         "01 03 04 00 0A 00 0B 9B F6"},
        {1, modbus::ModbusException{3, modbus::ExceptionCode::IllegalDataAddress},
         "01 83 02 C0 F1"},
    };
    for (const Case& c : cases) {
      EXPECT_TRUE((co_await codec.send(c.unit, c.response)).ok());
      const Bytes wire = bytes(c.wire);
      EXPECT_EQ(hex(co_await peer.read(wire.size(), kPatience)), hex(wire));
    }
  });
}

}  // namespace
