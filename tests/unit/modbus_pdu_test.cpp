// Modbus PDUs: request checks and the exceptions they yield, response parsing, the byte form of
// every request and response both ways, encoder refusals, and the text forms of log lines.
#include "hex_bytes.hpp"
#include "modbus/pdu.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "modbus/transport.hpp"

namespace modbus {

// Readable failure output.
void PrintTo(const ModbusRequest& request, std::ostream* os) {
  *os << to_string(request);
}
// gtest finds these PrintTo overloads through argument-dependent lookup because they sit in
// namespace modbus, so a failed comparison shows the to_string text of a request or response
// rather than raw bytes.
void PrintTo(const ModbusResponse& response, std::ostream* os) {
  *os << to_string(response);
}
// Prints which alternative the kind variant holds, with its payload, e.g. a refusal of 0 coils
// shows as Exception(ModbusException { function_code: 1, exception_code: IllegalDataValue },
// length 5).
void PrintTo(const RequestParseError& error, std::ostream* os) {
  using E = RequestParseError;
  // The final branch uses std::get with no check, so it counts on Incomplete, Exception and
  // Unsupported being the only alternatives; int{} widens the byte so it prints as a number, not
  // as a character.
  if (const auto* e = std::get_if<E::Incomplete>(&error.kind))
    *os << "Incomplete(" << e->needed << ")";
  else if (const auto* e = std::get_if<E::Exception>(&error.kind))
    *os << "Exception(" << to_string(e->exception) << ", length " << e->length << ")";
  else
    *os << "Unsupported(" << int{std::get<E::Unsupported>(error.kind).function_code} << ")";
}
// Same pattern for response errors, whose kinds are Incomplete, Invalid and Unsupported; Invalid
// carries the function byte as it was received, high bit included.
void PrintTo(const ResponseParseError& error, std::ostream* os) {
  using E = ResponseParseError;
  if (const auto* e = std::get_if<E::Incomplete>(&error.kind))
    *os << "Incomplete(" << e->needed << ")";
  else if (const auto* e = std::get_if<E::Invalid>(&error.kind))
    *os << "Invalid(" << int{e->function_code} << ")";
  else
    *os << "Unsupported(" << int{std::get<E::Unsupported>(error.kind).function_code} << ")";
}

}  // namespace modbus

namespace {

using modbus::Bytes;
using modbus::CodecError;
using modbus::EncodeError;
using modbus::ExceptionCode;
using modbus::ModbusException;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using modbus::RequestParseError;
using modbus::ResponseParseError;
using Req = ModbusRequest;
using Rsp = ModbusResponse;
using ReqErr = RequestParseError;
using RspErr = ResponseParseError;

// Builds a PDU from spaced hex text, e.g. pdu("01 00 00 00 0A") gives five bytes starting with
// function code 1; the std::string that unit::bytes returns is copied into a Bytes vector.
Bytes pdu(std::string_view hex) {
  const std::string raw = unit::bytes(hex);
  return Bytes(raw.begin(), raw.end());
}
// Turns bytes back into hex text, so the encoder tests compare strings and a mismatch prints
// readably; the cast only views the same bytes as chars.
std::string hex(const Bytes& bytes) {
  return unit::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// `n` bytes counting up from `first`, so misplaced bytes show.
Bytes run(std::size_t n, std::uint8_t first = 0) {
  Bytes out(n);
  // The cast wraps modulo 256, so run(256) holds each byte value 0x00 to 0xFF once, and run(246,
  // 7) counts from 7 up to 252.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}
// Takes the first vector by value, so the caller's bytes stay untouched and the joined copy is
// returned, e.g. a write header followed by run(246).
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Expected error for a request that a server answers with an exception: the function code, the
// exception code, and the length of the whole request in bytes, header plus any byte-counted
// values.
ReqErr refused(std::uint8_t function_code, ExceptionCode code, std::size_t length) {
  return ReqErr::Exception{{function_code, code}, length};
}
constexpr auto kValue = ExceptionCode::IllegalDataValue;
constexpr auto kAddress = ExceptionCode::IllegalDataAddress;

// --- exception codes -------------------------------------------------------------------------

TEST(ModbusExceptionCode, ExactlyTheNineStandardCodesConvertFromAByte) {
  // The nine codes the parser must know; 7 and 9 are not among them, and neither is 0 or anything
  // from 12 up, so all of those bytes must convert to nothing.
  const std::vector<std::pair<int, std::string_view>> codes = {
      {1, "IllegalFunction"},     {2, "IllegalDataAddress"},
      {3, "IllegalDataValue"},    {4, "ServerDeviceFailure"},
      {5, "Acknowledge"},         {6, "ServerDeviceBusy"},
      {8, "MemoryParityError"},   {10, "GatewayPathUnavailable"},
      {11, "GatewayTargetFailed"}};
  // Walks every byte from 0 to 255, so the conversion is checked both ways: a listed byte maps to
  // the code with the same numeric value and name, and every other byte to an empty optional.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const auto code = modbus::exception_code_from_byte(static_cast<std::uint8_t>(byte));
    const auto known =
        std::find_if(codes.begin(), codes.end(), [byte](const auto& c) { return c.first == byte; });
    if (known == codes.end()) {
      EXPECT_FALSE(code.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, so *code is never read when the optional is empty.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(static_cast<int>(*code), byte);
    EXPECT_EQ(modbus::to_string(*code), known->second);
    // The fmt formatter must print the same name as to_string.
    EXPECT_EQ(fmt::format("{}", *code), known->second);
  }
}

// --- requests --------------------------------------------------------------------------------

struct AcceptedRequest {
  std::string name;
  Bytes pdu;
  ModbusRequest request;
};

// Each entry is parsed from its bytes, cut short to check Incomplete, and encoded back to the same
// bytes, so a new entry must round-trip exactly.
std::vector<AcceptedRequest> accepted_requests() {
  // The edge entries trace the range rule. 0xF82F is 63535, and 2000 coils from there end at
  // 65534, the highest address a read may reach. Likewise 0xFF82 (65410) plus 125 registers ends
  // at 65534. Byte counts follow the quantities: 1968 coils need 1968/8 = 246 bytes (0xF6), 123
  // registers need 246 too, and the read/write entry writes 121 registers in 242 bytes (0xF2).
  return {
      {"read coils", pdu("01 00 00 00 0A"), Req::ReadCoils{0, 10}},
      {"read coils ending at 65534", pdu("01 FF FE 00 01"), Req::ReadCoils{0xFFFE, 1}},
      {"read 2000 coils up to 65534", pdu("01 F8 2F 07 D0"), Req::ReadCoils{0xF82F, 2000}},
      {"read discrete inputs", pdu("02 12 34 00 01"), Req::ReadDiscreteInputs{0x1234, 1}},
      {"read 125 registers", pdu("03 00 00 00 7D"), Req::ReadHoldingRegisters{0, 125}},
      {"read input registers", pdu("04 FF 82 00 7D"), Req::ReadInputRegisters{0xFF82, 125}},
      {"coil on", pdu("05 00 10 FF 00"), Req::WriteSingleCoil{0x10, modbus::kCoilOn}},
      {"coil off", pdu("05 00 10 00 00"), Req::WriteSingleCoil{0x10, modbus::kCoilOff}},
      {"coil at 65535, no address check", pdu("05 FF FF FF 00"),
       Req::WriteSingleCoil{0xFFFF, 0xFF00}},
      {"any register value at 65535", pdu("06 FF FF AB CD"),
       Req::WriteSingleRegister{0xFFFF, 0xABCD}},
      {"10 coils in 2 bytes", pdu("0F 00 00 00 0A 02 FF 03"),
       Req::WriteMultipleCoils{0, 10, {0xFF, 0x03}}},
      {"8 coils in 1 byte", pdu("0F 00 05 00 08 01 A5"), Req::WriteMultipleCoils{5, 8, {0xA5}}},
      {"1968 coils", cat(pdu("0F 00 00 07 B0 F6"), run(246)),
       Req::WriteMultipleCoils{0, 1968, run(246)}},
      {"one register", pdu("10 00 01 00 01 02 12 34"),
       Req::WriteMultipleRegisters{1, 1, {0x12, 0x34}}},
      {"123 registers ending at 65534", cat(pdu("10 FF 84 00 7B F6"), run(246, 7)),
       Req::WriteMultipleRegisters{0xFF84, 123, run(246, 7)}},
      {"read/write", pdu("17 00 01 00 02 00 03 00 01 02 AB CD"),
       Req::ReadWriteMultipleRegisters{1, 2, 3, 1, {0xAB, 0xCD}}},
      {"read 125, write 121", cat(pdu("17 FF 82 00 7D FF 86 00 79 F2"), run(242)),
       Req::ReadWriteMultipleRegisters{0xFF82, 125, 0xFF86, 121, run(242)}},
  };
}

TEST(ModbusRequestParse, AcceptsValidRequestsAndIgnoresWhatFollows) {
  for (const auto& c : accepted_requests()) {
    SCOPED_TRACE(c.name);
    // The trailing bytes are none, one stray byte, and a whole second request; used must still
    // equal the first request's length, so the parser never consumes what follows it.
    for (const Bytes& trailing : {Bytes{}, pdu("FF"), pdu("01 00 00 00 01")}) {
      const auto parsed = modbus::parse_request(cat(c.pdu, trailing));
      ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(parsed.error());
      EXPECT_EQ(parsed->request, c.request);
      EXPECT_EQ(parsed->used, c.pdu.size());
    }
    // function_code() on the parsed variant must give back the first byte of its PDU.
    EXPECT_EQ(c.request.function_code(), c.pdu[0]);
  }
}

// Every cut-short valid request asks for more bytes, never more than the whole request needs, so
// a framer that waits for `needed` bytes never reads into the next frame.
TEST(ModbusRequestParse, EveryTruncationIsIncomplete) {
  for (const auto& c : accepted_requests()) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.pdu.size(); ++n) {
      SCOPED_TRACE(n);
      // std::span(...).first(n) views the first n bytes without copying, so the parser sees
      // exactly the cut-short prefix.
      const auto parsed = modbus::parse_request(std::span(c.pdu).first(n));
      ASSERT_FALSE(parsed.ok());
      const auto* incomplete = std::get_if<ReqErr::Incomplete>(&parsed.error().kind);
      ASSERT_NE(incomplete, nullptr) << ::testing::PrintToString(parsed.error());
      // needed is a total length, not a count of missing bytes: it must exceed what was given and
      // stay within the full request, e.g. the five bytes 0F 00 00 00 0A ask for 6, the byte
      // count, before the values.
      EXPECT_GT(incomplete->needed, n);
      EXPECT_LE(incomplete->needed, c.pdu.size());
    }
  }
}

// In every case the expected length equals the full size of the PDU given, so a refusal still
// accounts for the whole request, values included.
TEST(ModbusRequestParse, RefusesWithTheExceptionAServerSends) {
  struct Case {
    std::string name;
    Bytes pdu;
    RequestParseError expected;
  };
  // Quantity checks allow 1 to 2000 coils (0x07D0) and 1 to 125 registers (0x7D); a single-coil
  // value must be 0xFF00 or 0x0000. The address check requires that start plus quantity minus one
  // not exceed 65534, e.g. 0xF830 (63536) plus 2000 ends at 65535 and is refused. A byte count
  // that disagrees with the quantity is a value error, e.g. 1969 coils count 247 bytes, giving
  // length 6 + 247 = 253.
  const std::vector<Case> cases = {
      {"read 0 coils", pdu("01 00 00 00 00"), refused(1, kValue, 5)},
      {"read coil 65535", pdu("01 FF FF 00 01"), refused(1, kAddress, 5)},
      {"read 2001 coils", pdu("01 00 00 07 D1"), refused(1, kValue, 5)},
      {"2000 inputs ending at 65535", pdu("02 F8 30 07 D0"), refused(2, kAddress, 5)},
      {"quantity before address", pdu("02 FF FF 00 00"), refused(2, kValue, 5)},
      {"read 126 registers", pdu("03 00 00 00 7E"), refused(3, kValue, 5)},
      {"read 0 input registers", pdu("04 00 00 00 00"), refused(4, kValue, 5)},
      {"input registers past 65534", pdu("04 FF 83 00 7D"), refused(4, kAddress, 5)},
      {"coil value 0001", pdu("05 00 10 00 01"), refused(5, kValue, 5)},
      {"coil value FF01", pdu("05 00 10 FF 01"), refused(5, kValue, 5)},
      {"10 coils in 1 byte", pdu("0F 00 00 00 0A 01 FF"), refused(15, kValue, 7)},
      {"10 coils in 3 bytes", pdu("0F 00 00 00 0A 03 FF 03 00"), refused(15, kValue, 9)},
      {"0 coils", pdu("0F 00 00 00 00 00"), refused(15, kValue, 6)},
      {"1969 coils", cat(pdu("0F 00 00 07 B1 F7"), run(247)), refused(15, kValue, 253)},
      {"coil 65535", pdu("0F FF FF 00 01 01 01"), refused(15, kAddress, 7)},
      {"124 registers", cat(pdu("10 00 00 00 7C F8"), run(248)), refused(16, kValue, 254)},
      {"2 registers in 3 bytes", pdu("10 00 00 00 02 03 00 01 02"), refused(16, kValue, 9)},
      {"0 registers", pdu("10 00 00 00 00 00"), refused(16, kValue, 6)},
      {"register 65535", pdu("10 FF FF 00 01 02 00 00"), refused(16, kAddress, 8)},
      {"read 0", pdu("17 00 00 00 00 00 00 00 01 02 00 00"), refused(23, kValue, 12)},
      {"read 126", pdu("17 00 00 00 7E 00 00 00 01 02 00 00"), refused(23, kValue, 12)},
      {"write 0", pdu("17 00 00 00 01 00 00 00 00 00"), refused(23, kValue, 10)},
      {"write 122 in 244 bytes", cat(pdu("17 00 00 00 01 00 00 00 7A F4"), run(244)),
       refused(23, kValue, 254)},
      {"write count mismatch", pdu("17 00 00 00 01 00 00 00 01 01 00"), refused(23, kValue, 11)},
      {"read range past 65534", pdu("17 FF FF 00 01 00 00 00 01 02 00 00"),
       refused(23, kAddress, 12)},
      {"write range past 65534", pdu("17 00 00 00 01 FF FF 00 01 02 00 00"),
       refused(23, kAddress, 12)},
      {"values before addresses", pdu("17 FF FF 00 01 FF FF 00 7A 02 00 00"),
       refused(23, kValue, 12)},
  };
  // For function 23 the write quantity tops out at 121 (122 in 244 bytes is refused). A request
  // bad in both value and address gets IllegalDataValue, for plain reads and for read/write alike,
  // so value checks run before address checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = modbus::parse_request(c.pdu);
    // The message is only built when the assertion fails, that is when parsing succeeded, so
    // reading parsed->request there is valid.
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(parsed->request);
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

TEST(ModbusRequestParse, IncompleteAndUnsupported) {
  struct Case {
    std::string name;
    Bytes pdu;
    RequestParseError expected;
  };
  // needed asks for the fixed part first (5 bytes, 6 with a byte count, 10 for function 23), then
  // that plus the byte count, e.g. 6 + 255 = 261. Checks wait for the whole request, so 0F with 0
  // coils and a count of 5 asks for 11 bytes rather than being refused. Unsupported codes, 0x83
  // with its high bit included, are reported from the first byte alone.
  const std::vector<Case> cases = {
      {"nothing", {}, ReqErr::Incomplete{1}},
      {"function code only", pdu("03"), ReqErr::Incomplete{5}},
      {"single write cut short", pdu("06 00 01 00"), ReqErr::Incomplete{5}},
      {"15 without byte count", pdu("0F 00 00 00 0A"), ReqErr::Incomplete{6}},
      {"15 missing a value byte", pdu("0F 00 00 00 0A 02 FF"), ReqErr::Incomplete{8}},
      {"16 with 255 bytes counted", pdu("10 00 00 00 01 FF 00 00"), ReqErr::Incomplete{261}},
      {"checks wait for the whole request", pdu("0F 00 00 00 00 05"), ReqErr::Incomplete{11}},
      {"23 without byte count", pdu("17 00 00 00 01 00 00 00 01"), ReqErr::Incomplete{10}},
      {"23 missing values", pdu("17 00 00 00 01 00 00 00 01 02 00"), ReqErr::Incomplete{12}},
      {"code 0", pdu("00 00 00 00 01"), ReqErr::Unsupported{0}},
      {"code 7", pdu("07"), ReqErr::Unsupported{7}},
      {"code 22", pdu("16 00 00 00 01 00 00"), ReqErr::Unsupported{22}},
      {"code 24", pdu("18 00 00"), ReqErr::Unsupported{24}},
      {"exception code 0x83", pdu("83 02"), ReqErr::Unsupported{0x83}},
      {"code 0xFF", pdu("FF"), ReqErr::Unsupported{0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = modbus::parse_request(c.pdu);
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(parsed->request);
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

// --- responses -------------------------------------------------------------------------------

struct AcceptedResponse {
  std::string name;
  Bytes pdu;
  ModbusResponse response;
};

// The parser leaves these alone: a read's byte count is not checked against any quantity or for
// evenness (three bytes of input registers pass), and any echoed address is accepted. A byte with
// the high bit set is an exception for the code with that bit cleared: 0x83 gives 3, 0x90 gives
// 16, 0x80 gives 0.
std::vector<AcceptedResponse> accepted_responses() {
  return {
      {"coils", pdu("01 02 FF 03"), Rsp::ReadCoils{{0xFF, 0x03}}},
      {"inputs", pdu("02 01 05"), Rsp::ReadDiscreteInputs{{0x05}}},
      {"no registers", pdu("03 00"), Rsp::ReadHoldingRegisters{}},
      {"odd byte count taken as is", pdu("04 03 00 01 02"), Rsp::ReadInputRegisters{{0, 1, 2}}},
      {"255 data bytes", cat(pdu("03 FF"), run(255)), Rsp::ReadHoldingRegisters{run(255)}},
      {"read/write", pdu("17 02 AB CD"), Rsp::ReadWriteMultipleRegisters{{0xAB, 0xCD}}},
      {"coil on", pdu("05 00 10 FF 00"), Rsp::WriteSingleCoil{0x10, 0xFF00}},
      {"coil off", pdu("05 FF FF 00 00"), Rsp::WriteSingleCoil{0xFFFF, 0}},
      {"any register value", pdu("06 FF FF FF FF"), Rsp::WriteSingleRegister{0xFFFF, 0xFFFF}},
      {"1968 coils written", pdu("0F 00 00 07 B0"), Rsp::WriteMultipleCoils{0, 1968}},
      {"1 coil written", pdu("0F FF FF 00 01"), Rsp::WriteMultipleCoils{0xFFFF, 1}},
      {"123 registers written", pdu("10 00 01 00 7B"), Rsp::WriteMultipleRegisters{1, 123}},
      {"exception", pdu("83 02"), ModbusException{3, kAddress}},
      {"exception 11 to code 16", pdu("90 0B"),
       ModbusException{16, ExceptionCode::GatewayTargetFailed}},
      {"exception to code 0", pdu("80 01"), ModbusException{0, ExceptionCode::IllegalFunction}},
  };
}

TEST(ModbusResponseParse, AcceptsValidResponsesAndIgnoresWhatFollows) {
  for (const auto& c : accepted_responses()) {
    SCOPED_TRACE(c.name);
    // Two trailing bytes follow each response; used must still stop at the response's own end.
    for (const Bytes& trailing : {Bytes{}, pdu("FF 00")}) {
      const auto parsed = modbus::parse_response(cat(c.pdu, trailing));
      ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(parsed.error());
      EXPECT_EQ(parsed->response, c.response);
      EXPECT_EQ(parsed->used, c.pdu.size());
    }
  }
}

TEST(ModbusResponseParse, EveryTruncationIsIncomplete) {
  for (const auto& c : accepted_responses()) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.pdu.size(); ++n) {
      SCOPED_TRACE(n);
      const auto parsed = modbus::parse_response(std::span(c.pdu).first(n));
      ASSERT_FALSE(parsed.ok());
      const auto* incomplete = std::get_if<RspErr::Incomplete>(&parsed.error().kind);
      ASSERT_NE(incomplete, nullptr) << ::testing::PrintToString(parsed.error());
      // Same bound as for requests: more than was given, never past the full response.
      EXPECT_GT(incomplete->needed, n);
      EXPECT_LE(incomplete->needed, c.pdu.size());
    }
  }
}

TEST(ModbusResponseParse, Refusals) {
  struct Case {
    std::string name;
    Bytes pdu;
    ResponseParseError expected;
  };
  // Echoed writes pass the same value checks as requests: a coil value of 0xFF00 or 0, 1 to 1968
  // coils, 1 to 123 registers. An exception byte outside the nine known codes is Invalid, carrying
  // the function byte with its high bit, e.g. 0x83. 0xFF reads as an exception because its high
  // bit is set, while 0x7F is Unsupported. needed for a read is 2 plus the count, e.g. 6 for a
  // count of 4.
  const std::vector<Case> cases = {
      {"nothing", {}, RspErr::Incomplete{1}},
      {"no byte count", pdu("03"), RspErr::Incomplete{2}},
      {"data cut short", pdu("03 04 00 01"), RspErr::Incomplete{6}},
      {"echo cut short", pdu("05 00 10 FF"), RspErr::Incomplete{5}},
      {"exception without code", pdu("83"), RspErr::Incomplete{2}},
      {"coil value 0001", pdu("05 00 10 00 01"), RspErr::Invalid{5}},
      {"coil value FF01", pdu("05 00 10 FF 01"), RspErr::Invalid{5}},
      {"0 coils written", pdu("0F 00 00 00 00"), RspErr::Invalid{15}},
      {"1969 coils written", pdu("0F 00 00 07 B1"), RspErr::Invalid{15}},
      {"0 registers written", pdu("10 00 00 00 00"), RspErr::Invalid{16}},
      {"124 registers written", pdu("10 00 00 00 7C"), RspErr::Invalid{16}},
      {"exception code 0", pdu("83 00"), RspErr::Invalid{0x83}},
      {"exception code 7", pdu("83 07"), RspErr::Invalid{0x83}},
      {"exception code 9", pdu("81 09"), RspErr::Invalid{0x81}},
      {"exception code 12", pdu("83 0C"), RspErr::Invalid{0x83}},
      {"exception code FF", pdu("FF FF"), RspErr::Invalid{0xFF}},
      {"code 0", pdu("00 00"), RspErr::Unsupported{0}},
      {"code 7", pdu("07"), RspErr::Unsupported{7}},
      {"code 22", pdu("16 00 00 00 00"), RspErr::Unsupported{22}},
      {"code 0x7F", pdu("7F"), RspErr::Unsupported{0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = modbus::parse_response(c.pdu);
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(parsed->response);
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

// --- encoding --------------------------------------------------------------------------------

// Everything that parses encodes to the bytes it came from.
TEST(ModbusEncode, ParsedValuesEncodeToTheirBytes) {
  // Every accepted request and response is encoded into an empty buffer and compared as hex, so a
  // failure shows the bytes that differ.
  for (const auto& c : accepted_requests()) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(modbus::encode_request(c.request, out).ok());
    EXPECT_EQ(hex(out), hex(c.pdu));
  }
  for (const auto& c : accepted_responses()) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(modbus::encode_response(c.response, out).ok());
    EXPECT_EQ(hex(out), hex(c.pdu));
  }
}

// The encoders append behind what the buffer holds, and reserve a whole PDU up front: once a
// buffer has been used, encoding the largest PDUs into it again does not reallocate.
TEST(ModbusEncode, AppendsAndReusesTheBuffer) {
  Bytes out = pdu("AA BB");
  ASSERT_TRUE(modbus::encode_request(Req::ReadCoils{1, 2}, out).ok());
  // The two bytes already in the buffer stay in front of the encoded request.
  EXPECT_EQ(hex(out), "AA BB 01 00 01 00 02");
  // The reservation counts what the buffer already holds: two existing bytes plus a whole PDU.
  EXPECT_GE(out.capacity(), 2 + modbus::kMaxPduSize);

  out.clear();
  ASSERT_TRUE(modbus::encode_response(Rsp::WriteSingleRegister{1, 2}, out).ok());
  // Records where the storage sits after one encode; each later encode after clear() must reuse
  // it, which holds only if the first encode reserved room for the largest PDU.
  const auto* storage = out.data();
  // The read response is 253 bytes (code, count and 251 data bytes), the read/write response 244.
  const std::vector<ModbusResponse> largest = {Rsp::ReadHoldingRegisters{run(251)},
                                               Rsp::ReadWriteMultipleRegisters{run(242)}};
  for (const auto& response : largest) {
    out.clear();
    ASSERT_TRUE(modbus::encode_response(response, out).ok());
    EXPECT_EQ(out.data(), storage);
  }
  // Every accepted request must also fit the same storage.
  for (const auto& c : accepted_requests()) {
    out.clear();
    ASSERT_TRUE(modbus::encode_request(c.request, out).ok());
    EXPECT_EQ(out.data(), storage) << c.name;
  }
}

// Ranges and values are not checked when encoding (a client may send what a server refuses);
// only a byte count that cannot describe the bytes after it is.
TEST(ModbusEncode, WritesUncheckedFieldsAsGiven) {
  // Fields go out exactly as given: a read of 0 coils at 65535, 65535 registers, a coil value of
  // 0x1234, an empty coil write. Only the byte count is checked, and four bytes match two
  // registers.
  const std::vector<std::pair<ModbusRequest, std::string>> requests = {
      {Req::ReadCoils{0xFFFF, 0}, "01 FF FF 00 00"},
      {Req::ReadHoldingRegisters{0, 0xFFFF}, "03 00 00 FF FF"},
      {Req::WriteSingleCoil{1, 0x1234}, "05 00 01 12 34"},
      {Req::WriteMultipleCoils{0, 0, {}}, "0F 00 00 00 00 00"},
      {Req::WriteMultipleRegisters{0xFFFF, 2, {1, 2, 3, 4}}, "10 FF FF 00 02 04 01 02 03 04"},
  };
  for (const auto& [request, expected] : requests) {
    Bytes out;
    ASSERT_TRUE(modbus::encode_request(request, out).ok()) << to_string(request);
    EXPECT_EQ(hex(out), expected);
  }
  // The exception's function byte has its high bit flipped: 3 goes out as 0x83 (as in the accepted
  // responses), and 0x83 goes out as 0x03.
  const std::vector<std::pair<ModbusResponse, std::string>> responses = {
      {Rsp::WriteSingleCoil{0, 1}, "05 00 00 00 01"},
      {Rsp::WriteMultipleRegisters{0, 0}, "10 00 00 00 00"},
      // An exception for an unsupported high-bit code goes out with the bit flipped.
      {ModbusException{0x83, ExceptionCode::IllegalFunction}, "03 01"},
  };
  for (const auto& [response, expected] : responses) {
    Bytes out;
    ASSERT_TRUE(modbus::encode_response(response, out).ok()) << to_string(response);
    EXPECT_EQ(hex(out), expected);
  }
}

TEST(ModbusEncode, RefusesByteCountsThatWouldLie) {
  struct Case {
    std::string name;
    ModbusRequest request;
    EncodeError expected;
  };
  // Byte counts follow from the quantity: coils need ceil(n/8) bytes, so 10 coils need 2 and 0
  // coils need 0; registers need 2n, so the read/write entry writing 2 registers needs 4. A count
  // above 255 cannot fit the one-byte field: 2048 coils need 256 bytes, 128 registers need 256,
  // and 200 registers need 400.
  const std::vector<Case> cases = {
      {"10 coils in 1 byte", Req::WriteMultipleCoils{0, 10, {0xFF}},
       EncodeError::ByteCountMismatch},
      {"10 coils in 3 bytes", Req::WriteMultipleCoils{0, 10, {1, 2, 3}},
       EncodeError::ByteCountMismatch},
      {"0 coils in 1 byte", Req::WriteMultipleCoils{0, 0, {1}}, EncodeError::ByteCountMismatch},
      {"2 registers in 3 bytes", Req::WriteMultipleRegisters{0, 2, {1, 2, 3}},
       EncodeError::ByteCountMismatch},
      {"write 2 registers in 2 bytes", Req::ReadWriteMultipleRegisters{0, 1, 0, 2, {1, 2}},
       EncodeError::ByteCountMismatch},
      // 256 bytes would be counted as 0.
      {"2048 coils", Req::WriteMultipleCoils{0, 2048, run(256)}, EncodeError::ByteCountOverflow},
      {"128 registers", Req::WriteMultipleRegisters{0, 128, run(256)},
       EncodeError::ByteCountOverflow},
      {"write 200 registers", Req::ReadWriteMultipleRegisters{0, 1, 0, 200, run(400)},
       EncodeError::ByteCountOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = pdu("AA");
    const auto result = modbus::encode_request(c.request, out);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected) << modbus::to_string(result.error());
    // A refused encode leaves the buffer as it was, with the 0xAA already there and nothing
    // appended.
    EXPECT_EQ(hex(out), "AA");
  }
  Bytes out;
  // Response encoding follows the same overflow rule: 256 coil bytes cannot be counted in one
  // byte, and the empty buffer stays empty.
  const auto result = modbus::encode_response(Rsp::ReadCoils{run(256)}, out);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EncodeError::ByteCountOverflow);
  EXPECT_TRUE(out.empty());
}

// --- text forms ------------------------------------------------------------------------------

TEST(ModbusText, RequestsAndResponses) {
  // Scalars print in decimal, so 0xFF00 shows as 65280 and 0xABCD as 43981; byte strings print as
  // two-digit uppercase hex in brackets.
  const std::vector<std::pair<ModbusRequest, std::string>> requests = {
      {Req::ReadCoils{0, 10}, "ReadCoils(0, 10)"},
      {Req::ReadDiscreteInputs{65535, 2000}, "ReadDiscreteInputs(65535, 2000)"},
      {Req::ReadHoldingRegisters{100, 125}, "ReadHoldingRegisters(100, 125)"},
      {Req::ReadInputRegisters{7, 1}, "ReadInputRegisters(7, 1)"},
      {Req::WriteSingleCoil{16, 0xFF00}, "WriteSingleCoil(16, 65280)"},
      {Req::WriteSingleCoil{16, 0}, "WriteSingleCoil(16, 0)"},
      {Req::WriteSingleRegister{1, 0xABCD}, "WriteSingleRegister(1, 43981)"},
      {Req::WriteMultipleCoils{0, 10, {0xFF, 0x03}}, "WriteMultipleCoils(0, 10, [FF, 03])"},
      {Req::WriteMultipleCoils{0, 0, {}}, "WriteMultipleCoils(0, 0, [])"},
      {Req::WriteMultipleRegisters{2, 1, {0x0A, 0xB0}}, "WriteMultipleRegisters(2, 1, [0A, B0])"},
      {Req::ReadWriteMultipleRegisters{1, 2, 3, 1, {0x00, 0x7F}},
       "ReadWriteMultipleRegisters(1, 2, 3, 1, [00, 7F])"},
  };
  for (const auto& [request, text] : requests) {
    EXPECT_EQ(modbus::to_string(request), text);
    // The formatter is used with surrounding text, as log lines use it, and must insert the same
    // text as to_string.
    EXPECT_EQ(fmt::format("[m][TX][REQ]: {}", request), "[m][TX][REQ]: " + text);
  }
  // An exception response wraps the exception's own debug form in Exception(...).
  const std::vector<std::pair<ModbusResponse, std::string>> responses = {
      {Rsp::ReadCoils{{0x01, 0x0A, 0xFF}}, "ReadCoils([01, 0A, FF])"},
      {Rsp::ReadDiscreteInputs{}, "ReadDiscreteInputs([])"},
      {Rsp::ReadHoldingRegisters{{0x12, 0x34}}, "ReadHoldingRegisters([12, 34])"},
      {Rsp::ReadInputRegisters{{0x00}}, "ReadInputRegisters([00])"},
      {Rsp::ReadWriteMultipleRegisters{{0xC0, 0xDE}}, "ReadWriteMultipleRegisters([C0, DE])"},
      {Rsp::WriteSingleCoil{16, 0xFF00}, "WriteSingleCoil(16, 65280)"},
      {Rsp::WriteSingleRegister{3, 7}, "WriteSingleRegister(3, 7)"},
      {Rsp::WriteMultipleCoils{0, 10}, "WriteMultipleCoils(0, 10)"},
      {Rsp::WriteMultipleRegisters{65535, 123}, "WriteMultipleRegisters(65535, 123)"},
      {ModbusException{3, kAddress},
       "Exception(ModbusException { function_code: 3, exception_code: IllegalDataAddress })"},
      {ModbusException{16, ExceptionCode::GatewayPathUnavailable},
       "Exception(ModbusException { function_code: 16, exception_code: GatewayPathUnavailable "
       "})"},
  };
  for (const auto& [response, text] : responses) {
    EXPECT_EQ(modbus::to_string(response), text);
    EXPECT_EQ(fmt::format("{}", response), text);
  }
  // Long byte strings are written whole.
  const std::string long_text = modbus::to_string(Rsp::ReadHoldingRegisters{run(251)});
  // Each byte takes four characters, "XX, ", except the last, which drops the two-character
  // separator: 24 + 251 × 4 − 2 = 1026. run(251) ends at 249 and 250, hence F9, FA.
  EXPECT_EQ(long_text.size(), std::string("ReadHoldingRegisters([])").size() + 251 * 4 - 2);
  EXPECT_TRUE(long_text.ends_with("F9, FA])"));
}

TEST(ModbusText, ExceptionDebugForm) {
  // The debug form prints the function code as stored, 131 (0x83) here, without clearing the high
  // bit.
  const ModbusException exception{131, ExceptionCode::IllegalFunction};
  const std::string text =
      "ModbusException { function_code: 131, exception_code: IllegalFunction }";
  EXPECT_EQ(modbus::to_string(exception), text);
  EXPECT_EQ(fmt::format("{}", exception), text);
  // The ExceptionCode formatter honours width and alignment: "Acknowledge" has 11 characters,
  // padded with 7 spaces to reach 18.
  EXPECT_EQ(fmt::format("<{:>18}>", ExceptionCode::Acknowledge), "<       Acknowledge>");
}

TEST(ModbusText, CodecErrors) {
  // The reset text is read from the system at run time rather than written into the test.
  const std::string reset_text = std::system_category().message(ECONNRESET);
  // IOError prints its own text when given one, and otherwise the error code's message. A timeout
  // prints TimedOut whether it comes as the generic errc::timed_out or the system ETIMEDOUT.
  // InvalidFrame shows only the exception, not its first field, and Malformed prints
  // InvalidFrameTCP.
  const std::vector<std::pair<CodecError, std::string>> cases = {
      {CodecError::IOError{std::error_code(ECONNRESET, std::system_category()), {}},
       "IOError - " + reset_text},
      {CodecError::IOError{std::make_error_code(std::errc::io_error), "write zero"},
       "IOError - write zero"},
      {CodecError::IOError{std::make_error_code(std::errc::timed_out), {}}, "TimedOut"},
      {CodecError::IOError{std::error_code(ETIMEDOUT, std::system_category()), {}}, "TimedOut"},
      {CodecError::InvalidFrame{7, {3, kValue}},
       "InvalidFrame - ModbusException { function_code: 3, exception_code: IllegalDataValue }"},
      {CodecError::Malformed{}, "InvalidFrameTCP"},
      {CodecError::CRCError{}, "CRCError"},
      {CodecError::WrongAddress{7}, "Wrong Address (7)"},
      {CodecError::WrongAddress{255}, "Wrong Address (255)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(modbus::to_string(error), text);
    EXPECT_EQ(fmt::format("[m][RX][RESP]: {}", error), "[m][RX][RESP]: " + text);
  }
  const CodecError::IOError reset{std::error_code(ECONNRESET, std::system_category()), {}};
  // A connection reset is not a timeout, and text() with no text given falls back to the system
  // message.
  EXPECT_FALSE(reset.timed_out());
  EXPECT_EQ(reset.text(), reset_text);
}

}  // namespace
