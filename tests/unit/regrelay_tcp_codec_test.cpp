// Modbus TCP: the MBAP header both ways, how a receiver judges a header, whole frames around a
// PDU, the errors a PDU decodes to, and both codecs over a loopback connection against a peer
// that writes raw bytes: frames split anywhere or packed together, headers that cannot be
// trusted, time-outs and answers that arrive too late.
#include "hex_bytes.hpp"
#include "modbus/codec/tcp/mbap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modbus/codec/tcp/tcp_client_codec.hpp"
#include "modbus/codec/tcp/tcp_server_codec.hpp"
#include "modbus/transport.hpp"

namespace modbus {
// GoogleTest calls these PrintTo overloads when an EXPECT_EQ on requests, responses or codec
// errors fails, so a failure shows the to_string form and not raw object bytes.
void PrintTo(const ModbusRequest& request, std::ostream* os) {
  *os << to_string(request);
}
void PrintTo(const ModbusResponse& response, std::ostream* os) {
  *os << to_string(response);
}
void PrintTo(const CodecError& error, std::ostream* os) {
  *os << to_string(error);
}
}  // namespace modbus

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;
using modbus::Bytes;
using modbus::CodecError;
using modbus::ExceptionCode;
using modbus::ModbusException;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using namespace modbus::tcp;

// Lets each case be written as spaced hex text and turned into the Bytes the codec functions take.
Bytes raw(std::string_view hex) {
  const std::string b = unit::bytes(hex);
  return Bytes(b.begin(), b.end());
}

// Renders bytes back into the same hex text, so frames are compared as strings and a mismatch
// prints readably.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  return unit::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One Malformed value shared by the tables and the loopback tests, compared with EXPECT_EQ.
const CodecError kMalformed = CodecError::Malformed{};

// ---- header codec ------------------------------------------------------------------------

TEST(MbapHeader, DecodesAndEncodesBigEndianFields) {
  struct Case {
    const char* bytes;
    MbapHeader header;
  };
  // Every field is big-endian. For example, "80 01 AB CD 01 00 00" gives transaction 0x8001,
  // protocol 0xABCD and length 0x0100 = 256, so a byte-order slip in any field changes the result.
  const Case cases[] = {
      {"00 00 00 00 00 06 01", {0x0000, 0x0000, 6, 0x01}},
      {"12 34 00 00 00 03 11", {0x1234, 0x0000, 3, 0x11}},
      {"FF FF 00 01 00 FE FF", {0xFFFF, 0x0001, 254, 0xFF}},
      {"80 01 AB CD 01 00 00", {0x8001, 0xABCD, 256, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes bytes = raw(c.bytes);
    // The decoder takes a fixed-extent span of kMbapHeaderSize bytes, and each case is exactly one
    // seven-byte header.
    EXPECT_EQ(decode_mbap_header(std::span<const std::uint8_t, kMbapHeaderSize>(bytes.data(), 7)),
              c.header);
    // Encoding must be the exact inverse of decoding for every case.
    EXPECT_EQ(hex_of(encode_mbap_header(c.header)), hex_of(bytes));
  }
}

TEST(MbapHeader, VerdictFollowsProtocolIdAndLength) {
  struct Case {
    std::uint16_t protocol_id;
    std::uint16_t length;
    HeaderVerdict verdict;
  };
  // Protocol 0 with length 1..254 is accepted. Any other protocol with that length is DiscardBody:
  // the length can still be trusted to skip the frame. Length 0 or 255 and up is Unframeable
  // whatever the protocol, since the next frame's start cannot be found.
  const Case cases[] = {
      {0, 1, HeaderVerdict::Accept},           {0, 6, HeaderVerdict::Accept},
      {0, 254, HeaderVerdict::Accept},         {0, 0, HeaderVerdict::Unframeable},
      {0, 255, HeaderVerdict::Unframeable},    {0, 0xFFFF, HeaderVerdict::Unframeable},
      {1, 1, HeaderVerdict::DiscardBody},      {1, 254, HeaderVerdict::DiscardBody},
      {0xFFFF, 6, HeaderVerdict::DiscardBody}, {1, 0, HeaderVerdict::Unframeable},
      {1, 255, HeaderVerdict::Unframeable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol_id << " length " << c.length);
    // The transaction id and unit never matter to the verdict.
    EXPECT_EQ(judge_header({0x4242, c.protocol_id, c.length, 0x99}), c.verdict);
  }
}

TEST(MbapFrame, PutsHeaderWithPduLengthInFrontOfPdu) {
  // The old content proves that encoding replaces the buffer instead of appending to it.
  Bytes frame = raw("AA BB CC");  // whatever the buffer held before is replaced
  // The PDU 03 00 00 00 0A is five bytes, so length = 5 + 1 unit byte = 6.
  ASSERT_TRUE(encode_request_frame(0, 1, ModbusRequest::ReadHoldingRegisters{0, 10}, frame));
  EXPECT_EQ(hex_of(frame), "00 00 00 00 00 06 01 03 00 00 00 0A");

  // An exception PDU is two bytes: the function with its high bit set (0x83), then the code. That
  // gives length 3.
  ASSERT_TRUE(encode_response_frame(0x1234, 0x11,
                                    ModbusException{3, ExceptionCode::IllegalDataValue}, frame));
  EXPECT_EQ(hex_of(frame), "12 34 00 00 00 03 11 83 03");

  // Ten coils need two data bytes, so the PDU is 0F, address, quantity, byte count 02 and the
  // data: 8 bytes, length 9.
  ASSERT_TRUE(encode_request_frame(
      0xBEEF, 0xFF, ModbusRequest::WriteMultipleCoils{0x10, 10, raw("FF 03")}, frame));
  EXPECT_EQ(hex_of(frame), "BE EF 00 00 00 09 FF 0F 00 10 00 0A 02 FF 03");
}

TEST(MbapFrame, RefusedEncodingLeavesNoFrameAndIsAnIOError) {
  Bytes frame = raw("01 02");
  // Two registers need four data bytes but only two are given, so the encoder refuses with
  // ByteCountMismatch.
  const auto encoded =
      encode_request_frame(7, 1, ModbusRequest::WriteMultipleRegisters{0, 2, raw("00 01")}, frame);
  ASSERT_FALSE(encoded);
  // A refusal must not leave the old bytes or a partial frame behind to be sent.
  EXPECT_TRUE(frame.empty());
  // encode_failure turns the encode error into an IOError carrying invalid_argument, whose text is
  // the encode error's name.
  const auto error = encode_failure(encoded.error());
  const auto* io = std::get_if<CodecError::IOError>(&error.kind);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error, std::errc::invalid_argument);
  EXPECT_EQ(io->text(), modbus::to_string(modbus::EncodeError::ByteCountMismatch));
}

TEST(MbapPdu, RequestErrorsBecomeTheAnswerOrMalformed) {
  struct Case {
    const char* pdu;
    std::optional<CodecError> error;  // nothing: parses
  };
  const auto invalid = [](std::uint8_t function, ExceptionCode code) {
    return CodecError(CodecError::InvalidFrame{0x11, ModbusException{function, code}});
  };
  // A PDU that parses but asks for something out of range becomes InvalidFrame with the exception
  // a server would answer. 0x7D = 125 registers passes, and 0x7E is one too many. A PDU too short
  // to parse is Malformed: the last case declares two data bytes but carries one.
  const Case cases[] = {
      {"03 00 00 00 7D", std::nullopt},
      {"03 00 00 00 7E", invalid(3, ExceptionCode::IllegalDataValue)},
      {"01 FF FF 00 01", invalid(1, ExceptionCode::IllegalDataAddress)},
      {"07", invalid(7, ExceptionCode::IllegalFunction)},
      {"83 00 00 00 01", invalid(0x83, ExceptionCode::IllegalFunction)},
      {"", kMalformed},
      {"03 00 00", kMalformed},
      {"10 00 00 00 01 02 00", kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdu);
    // The unit 0x11 passed here is the one each InvalidFrame must carry.
    const auto result = decode_request_pdu(0x11, raw(c.pdu));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(MbapPdu, ResponseErrorsBecomeInvalidFrameOrMalformed) {
  struct Case {
    const char* pdu;
    std::optional<CodecError> error;
  };
  const auto invalid = [](std::uint8_t function, ExceptionCode code) {
    return CodecError(CodecError::InvalidFrame{0x05, ModbusException{function, code}});
  };
  // On the response side, an exception and a zero-byte register read both parse. A coil echo or
  // exception answer with values the table rejects becomes InvalidFrame. Byte count 4 with two
  // data bytes, or an exception with no code byte, is Malformed.
  const Case cases[] = {
      {"83 02", std::nullopt},
      {"03 00", std::nullopt},
      {"83 07", invalid(0x83, ExceptionCode::IllegalDataValue)},
      {"05 00 10 00 01", invalid(5, ExceptionCode::IllegalDataValue)},
      {"07 00", invalid(7, ExceptionCode::IllegalFunction)},
      {"", kMalformed},
      {"03 04 00 01", kMalformed},
      {"83", kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdu);
    const auto result = decode_response_pdu(0x05, raw(c.pdu));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

// ---- codecs over loopback TCP ------------------------------------------------------------

// A connected loopback pair: the codec's end and a peer that writes and reads raw bytes.
class Loopback : public testing::Test {
 protected:
  // Port 0 lets the OS choose a free port. The synchronous connect completes into the listen
  // backlog before accept is called. no_delay sends each write at once, so the split writes below
  // reach the codec as separate segments.
  Loopback() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(codec_side_);
    peer_.set_option(tcp::no_delay(true));
    codec_side_.set_option(tcp::no_delay(true));
  }

  // Runs `task` to its end on the test's io_context; a task that hangs fails the test.
  template <class T>
  T run(awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    std::optional<T> out;
    std::exception_ptr failure;
    // The completion handler captures any exception and stops io_, so run_for returns as soon as
    // the task ends.
    asio::co_spawn(io_, fulfil(std::move(task), &out), [&](std::exception_ptr e) {
      failure = e;
      io_.stop();
    });
    // After a stop, or once a previous run ran out of work, the io_context must be restarted or
    // run_for returns at once.
    io_.restart();
    // Detached peer writers spawned beforehand also run only here, interleaved with the codec's
    // awaits.
    io_.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    // Neither a result nor an exception within the limit means the task never finished.
    if (!out) throw std::runtime_error("task hangs");
    return std::move(*out);
  }

  // The peer writes `hex` now, in one write.
  void peer_writes(std::string_view hex) { asio::write(peer_, asio::buffer(raw(hex))); }
  // The peer writes `first`, then `second` after `pause`, while the codec works.
  void peer_writes_later(Bytes first, Bytes second, std::chrono::milliseconds pause) {
    // Nothing runs until the next run() drives io_, so the second half arrives while the codec is
    // already waiting.
    asio::co_spawn(io_, write_in_two(std::move(first), std::move(second), pause), asio::detached);
  }
  // The peer writes `frame` `count` times, one every `interval`, while the codec works.
  void peer_repeats(Bytes frame, std::chrono::milliseconds interval, int count) {
    asio::co_spawn(io_, write_repeatedly(std::move(frame), interval, count), asio::detached);
  }
  // The peer reads exactly `size` bytes.
  std::string peer_reads(std::size_t size) {
    Bytes got(size);
    // A blocking read outside io_. It works because run() has already finished the codec's send.
    asio::read(peer_, asio::buffer(got));
    return hex_of(got);
  }
  // Whether the codec's end has closed the connection.
  bool peer_sees_close() {
    std::uint8_t byte = 0;
    boost::system::error_code error;
    // A close with unread data in the codec's receive buffer can show as a reset rather than end
    // of file, so both count.
    asio::read(peer_, asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

  // Declared before the sockets, so it is destroyed after them.
  asio::io_context io_;
  tcp::socket codec_side_{io_};
  tcp::socket peer_{io_};

 private:
  template <class T>
  static awaitable<void> fulfil(awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
  awaitable<void> write_repeatedly(Bytes frame, std::chrono::milliseconds interval, int count) {
    asio::steady_timer timer(io_);
    for (int i = 0; i < count; ++i) {
      co_await asio::async_write(peer_, asio::buffer(frame), asio::use_awaitable);
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  awaitable<void> write_in_two(Bytes first, Bytes second, std::chrono::milliseconds pause) {
    // An empty first part is skipped, so split 0, or a header meant to arrive late, goes out in
    // one write after the pause.
    if (!first.empty()) co_await asio::async_write(peer_, asio::buffer(first), asio::use_awaitable);
    asio::steady_timer timer(io_, pause);
    co_await timer.async_wait(asio::use_awaitable);
    co_await asio::async_write(peer_, asio::buffer(second), asio::use_awaitable);
  }
};

bool is_timed_out(const CodecError& error) {
  const auto* io = std::get_if<CodecError::IOError>(&error.kind);
  // Requires the IOError to report timed_out() and also to print as "TimedOut".
  return io != nullptr && io->timed_out() && to_string(error) == "TimedOut";
}

bool is_io_error(const CodecError& error) {
  return std::holds_alternative<CodecError::IOError>(error.kind);
}

using ServerCodecTest = Loopback;

TEST_F(ServerCodecTest, ReassemblesAFrameSplitAtEveryPosition) {
  TcpServerCodec codec(std::move(codec_side_));
  // Length 6 covers the unit byte plus the five-byte PDU asking for 0x7E = 126 registers, which is
  // one too many.
  const Bytes frame = raw("12 34 00 00 00 06 11 03 00 00 00 7E");
  // Split 0 sends the whole frame after the pause. Every other split cuts the header or the PDU.
  for (std::size_t split = 0; split < frame.size(); ++split) {
    SCOPED_TRACE(split);
    peer_writes_later(Bytes(frame.begin(), frame.begin() + split),
                      Bytes(frame.begin() + split, frame.end()), 2ms);
    // The codec must keep waiting across the 2 ms gap and join both halves.
    const auto received = run(codec.receive());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), CodecError(CodecError::InvalidFrame{
                                    0x11, ModbusException{3, ExceptionCode::IllegalDataValue}}));
    // The exception answer carries the transaction id of the request.
    const ModbusResponse answer = ModbusException{3, ExceptionCode::IllegalDataValue};
    // The first argument is the unit; the transaction id comes from the frame the codec last
    // received.
    ASSERT_TRUE(run(codec.send(0x11, answer)));
    // Nine bytes: a seven-byte header and the two-byte exception PDU.
    EXPECT_EQ(peer_reads(9), "12 34 00 00 00 03 11 83 03");
  }
}

TEST_F(ServerCodecTest, TakesTwoFramesFromOneReadAndEchoesEachTransactionId) {
  TcpServerCodec codec(std::move(codec_side_));
  // Both frames arrive in one write, so the codec must keep the bytes after the first frame for
  // the next receive.
  peer_writes(
      "00 01 00 00 00 06 01 03 00 00 00 0A"
      "00 02 00 00 00 06 02 06 00 05 12 34");
  const auto first = run(codec.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->unit, 1);
  EXPECT_EQ(first->request, ModbusRequest(ModbusRequest::ReadHoldingRegisters{0, 10}));
  // transaction_id() reports the id of the frame just received, which the next send echoes.
  EXPECT_EQ(codec.transaction_id(), 1);

  const auto second = run(codec.receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->unit, 2);
  EXPECT_EQ(second->request, ModbusRequest(ModbusRequest::WriteSingleRegister{5, 0x1234}));
  const ModbusResponse echo = ModbusResponse::WriteSingleRegister{5, 0x1234};
  ASSERT_TRUE(run(codec.send(2, echo)));
  EXPECT_EQ(peer_reads(12), "00 02 00 00 00 06 02 06 00 05 12 34");
}

// The body of a frame with a foreign protocol id is itself a well-formed Modbus frame; it must
// be dropped with its header, never served.
TEST_F(ServerCodecTest, DropsTheBodyOfAFrameWithAForeignProtocolId) {
  TcpServerCodec codec(std::move(codec_side_));
  // Protocol 1 with length 0x0D is a unit byte plus 12 body bytes. That body is exactly the next
  // 12-byte frame with id 9, which must be swallowed whole.
  peer_writes(
      "00 07 00 01 00 0D 01"
      "00 09 00 00 00 06 01 06 00 01 00 2A"
      "00 08 00 00 00 06 01 03 00 00 00 01");
  const auto foreign = run(codec.receive());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kMalformed);

  const auto next = run(codec.receive());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->request, ModbusRequest(ModbusRequest::ReadHoldingRegisters{0, 1}));
  // Id 8 shows that the frame with id 9 was skipped and never decoded.
  EXPECT_EQ(codec.transaction_id(), 8);
}

TEST_F(ServerCodecTest, LengthOneIsMalformedButKeepsTheStreamInStep) {
  TcpServerCodec codec(std::move(codec_side_));
  // Length 1 holds only the unit id, so the PDU is empty. The header is still consumed, so the
  // next receive starts on the second frame.
  peer_writes("00 01 00 00 00 01 01  00 02 00 00 00 06 01 04 00 00 00 02");
  const auto empty = run(codec.receive());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kMalformed);
  const auto next = run(codec.receive());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->request, ModbusRequest(ModbusRequest::ReadInputRegisters{0, 2}));
}

TEST_F(ServerCodecTest, PeerClosingIsAnIOError) {
  TcpServerCodec codec(std::move(codec_side_));
  // Six bytes, one short of a header.
  peer_writes("00 01 00 00 00 06");  // part of a header, then gone
  peer_.close();
  const auto received = run(codec.receive());
  ASSERT_FALSE(received);
  EXPECT_TRUE(is_io_error(received.error()));
}

// A length that cannot hold a unit id, or more than the largest frame, leaves no way to find
// the next frame: the connection ends, whatever the protocol id.
class UnframeableHeader : public Loopback,
                          public testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(UnframeableHeader, IsMalformedAndClosesTheConnection) {
  // Each header is written ahead of a valid frame that the codec must never reach, because it
  // closes first.
  const auto [server_side, header] = GetParam();
  peer_writes(header);
  peer_writes("00 00 00 00 00 06 01 03 00 00 00 01");  // never read
  // A value neither branch expects, so an error that was never assigned fails the final check.
  CodecError error = CodecError::CRCError{};
  if (server_side) {
    TcpServerCodec codec(std::move(codec_side_));
    const auto received = run(codec.receive());
    ASSERT_FALSE(received);
    error = received.error();
    EXPECT_TRUE(peer_sees_close());
    // Once closed, the codec reports an IOError instead of reading the frame still in the socket.
    const auto after = run(codec.receive());
    ASSERT_FALSE(after);
    EXPECT_TRUE(is_io_error(after.error()));
  } else {
    TcpClientCodec codec(std::move(codec_side_), 1s);
    const auto received = run(codec.receive());
    ASSERT_FALSE(received);
    error = received.error();
    EXPECT_TRUE(peer_sees_close());
    const ModbusRequest request = ModbusRequest::ReadCoils{0, 1};
    // The client side shows the closed connection on its next send.
    const auto after = run(codec.send(1, request));
    ASSERT_FALSE(after);
    EXPECT_TRUE(is_io_error(after.error()));
  }
  EXPECT_EQ(error, kMalformed);
}

// Lengths 0, 255 and 0xFFFF under protocol 0, and 0 and 256 under protocol 1: all Unframeable per
// the verdict table. Combined with both sides, that makes ten instances.
INSTANTIATE_TEST_SUITE_P(
    BothSides, UnframeableHeader,
    testing::Combine(testing::Bool(),
                     testing::Values("00 00 00 00 00 00 01", "00 00 00 00 00 FF 01",
                                     "00 00 00 00 FF FF 01", "00 00 00 01 00 00 01",
                                     "00 00 00 01 01 00 01")));

using ClientCodecTest = Loopback;

TEST_F(ClientCodecTest, NumbersRequestsFromZero) {
  TcpClientCodec codec(std::move(codec_side_), 1s);
  const ModbusRequest read = ModbusRequest::ReadHoldingRegisters{0, 10};
  // The first send gets transaction 0, and each later send adds one. The unit argument fills the
  // header's last byte.
  ASSERT_TRUE(run(codec.send(1, read)));
  EXPECT_EQ(peer_reads(12), "00 00 00 00 00 06 01 03 00 00 00 0A");
  const ModbusRequest write = ModbusRequest::WriteSingleCoil{0x10, modbus::kCoilOn};
  ASSERT_TRUE(run(codec.send(0x22, write)));
  // The coil ON value goes on the wire as FF 00.
  EXPECT_EQ(peer_reads(12), "00 01 00 00 00 06 22 05 00 10 FF 00");
  EXPECT_EQ(codec.next_transaction_id(), 2);
}

TEST_F(ClientCodecTest, ReassemblesAnAnswerSplitAtEveryPosition) {
  TcpClientCodec codec(std::move(codec_side_), 1s);
  const ModbusRequest read = ModbusRequest::ReadHoldingRegisters{0, 1};
  // The answer is 11 bytes (two id bytes plus "00 00 00 05 07 03 02 12 34"), so splits 0..10 cover
  // every position.
  for (std::size_t split = 0; split < 11; ++split) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(run(codec.send(7, read)));
    const std::string sent = peer_reads(12);
    // The answer carries the id of the request just read.
    Bytes answer = raw(sent.substr(0, 6) + " 00 00 00 05 07 03 02 12 34");
    peer_writes_later(Bytes(answer.begin(), answer.begin() + split),
                      Bytes(answer.begin() + split, answer.end()), 2ms);
    const auto received = run(codec.receive());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->unit, 7);
    EXPECT_EQ(received->response,
              ModbusResponse(ModbusResponse::ReadHoldingRegisters{raw("12 34")}));
  }
}

TEST_F(ClientCodecTest, DropsALateAnswerToAnEarlierRequest) {
  // With a 100 ms timeout the first receive times out with no answer at all.
  TcpClientCodec codec(std::move(codec_side_), 100ms);
  const ModbusRequest first = ModbusRequest::ReadHoldingRegisters{0, 1};
  ASSERT_TRUE(run(codec.send(1, first)));
  const auto timed_out = run(codec.receive());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(is_timed_out(timed_out.error()));

  // The answer to the first request turns up only now, just before the answer to the second.
  const ModbusRequest second = ModbusRequest::ReadHoldingRegisters{1, 1};
  // This send gets transaction 1. The stale answer with id 0 arrives first and must be dropped
  // rather than returned.
  ASSERT_TRUE(run(codec.send(1, second)));
  peer_writes(
      "00 00 00 00 00 05 01 03 02 AA AA"
      "00 01 00 00 00 05 01 03 02 BB BB");
  const auto received = run(codec.receive());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->response, ModbusResponse(ModbusResponse::ReadHoldingRegisters{raw("BB BB")}));
}

TEST_F(ClientCodecTest, AnswersWithOtherIdsOnlyRunOutTheDeadline) {
  // The request goes out as transaction 0, so every repeated answer with id 5 is stale.
  TcpClientCodec codec(std::move(codec_side_), 150ms);
  const ModbusRequest request = ModbusRequest::ReadCoils{0, 8};
  ASSERT_TRUE(run(codec.send(1, request)));
  // Stale answers keep arriving for a second: they must not push the deadline on.
  peer_repeats(raw("00 05 00 00 00 04 01 01 01 FF"), 40ms, 25);
  const auto start = std::chrono::steady_clock::now();
  const auto received = run(codec.receive());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(received);
  EXPECT_TRUE(is_timed_out(received.error()));
  EXPECT_GE(elapsed, 150ms);
  // The deadline came at most 10 ms late with a build on every core beside the tests, on eight
  // cores and on two; a deadline pushed on by the answers comes after the second of them.
  EXPECT_LT(elapsed, 900ms);
}

TEST_F(ClientCodecTest, DropsTheBodyOfAnAnswerWithAForeignProtocolId) {
  // The client must skip a foreign-protocol body just as the server does.
  TcpClientCodec codec(std::move(codec_side_), 1s);
  const ModbusRequest request = ModbusRequest::ReadHoldingRegisters{0, 1};
  ASSERT_TRUE(run(codec.send(1, request)));
  peer_writes(
      "00 00 00 02 00 0C 01"
      "00 00 00 00 00 05 01 03 02 AA AA"
      "00 00 00 00 00 05 01 03 02 BB BB");
  const auto foreign = run(codec.receive());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kMalformed);
  const auto next = run(codec.receive());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->response, ModbusResponse(ModbusResponse::ReadHoldingRegisters{raw("BB BB")}));
}

TEST_F(ClientCodecTest, PduLateAfterHeaderTimesOutAfterASecondFullTimeout) {
  // The header arrives 60 ms into the 100 ms window and promises four PDU bytes that never come.
  TcpClientCodec codec(std::move(codec_side_), 100ms);
  const ModbusRequest request = ModbusRequest::ReadHoldingRegisters{0, 1};
  ASSERT_TRUE(run(codec.send(1, request)));
  // The header arrives late in the first window; the PDU never does.
  peer_writes_later({}, raw("00 00 00 00 00 05 01"), 60ms);
  const auto start = std::chrono::steady_clock::now();
  const auto received = run(codec.receive());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(received);
  EXPECT_TRUE(is_timed_out(received.error()));
  // 160 ms = 60 ms until the header plus a fresh full 100 ms for the PDU. A wait limited to what
  // was left of the first window would end near 100 ms.
  EXPECT_GE(elapsed, 160ms);
}

TEST_F(ClientCodecTest, AnswersThatCannotBeParsedAreReportedForTheirUnit) {
  TcpClientCodec codec(std::move(codec_side_), 1s);
  const ModbusRequest request = ModbusRequest::WriteSingleCoil{1, modbus::kCoilOn};
  struct Case {
    const char* answer_after_id;
    CodecError error;
  };
  // Each answer follows the echoed id bytes. Unit 9 in the header must appear in every
  // InvalidFrame. Length 1 leaves an empty PDU, and "05 00" is too short for a coil echo; both are
  // Malformed.
  const Case cases[] = {
      {"00 00 00 03 09 85 07",
       CodecError::InvalidFrame{9, ModbusException{0x85, ExceptionCode::IllegalDataValue}}},
      {"00 00 00 03 09 07 00",
       CodecError::InvalidFrame{9, ModbusException{7, ExceptionCode::IllegalFunction}}},
      {"00 00 00 01 09", kMalformed},
      {"00 00 00 03 09 05 00", kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_after_id);
    ASSERT_TRUE(run(codec.send(9, request)));
    const std::string sent = peer_reads(12);
    // The answer reuses the id of the request just read, so the codec does not drop it as stale.
    peer_writes(sent.substr(0, 6) + c.answer_after_id);
    const auto received = run(codec.receive());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), c.error);
  }
}

}  // namespace
