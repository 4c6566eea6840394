// The server model against the real register map: which requests are answered and how, what is
// never answered, and what is counted.
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "regplan/records.hpp"
#include "regrelay_fixture.hpp"
#include "workers/models/modbus_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace regrelay;
using modbus::CodecError;
using modbus::ExceptionCode;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::def;

// Plays the master: hands out the queued requests (then fails, which ends the server) and keeps
// what the server sends, with when it was sent.
class ScriptedTransport : public modbus::ServerTransport {
 public:
  using Item = common::Result<modbus::UnitRequest, CodecError>;
  struct Sent {
    std::uint8_t unit;
    ModbusResponse response;
    std::chrono::steady_clock::time_point at;
  };

  // The script is consumed front to back, one item per receive() call, so the order of the deque
  // is the order in which the server sees requests and errors.
  explicit ScriptedTransport(std::deque<Item> script) : script_(std::move(script)) {}

  boost::asio::awaitable<modbus::TransportResult> clear() override {
    co_return modbus::TransportResult{};
  }
  // The time is taken when the server asks for the next item, so each delay recorded in send()
  // covers everything the server did after receiving that request until it answered.
  boost::asio::awaitable<Item> receive() override {
    received_at_ = std::chrono::steady_clock::now();
    // Once the script is used up, this connection-reset error is returned on every further call,
    // which is what lets serve()'s run() come back.
    if (script_.empty())
      co_return common::fail(
          CodecError(CodecError::IOError{std::make_error_code(std::errc::connection_reset), {}}));
    Item next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }
  boost::asio::awaitable<modbus::TransportResult> send(std::uint8_t unit,
                                                       const ModbusResponse& response) override {
    sent_->push_back({unit, response, std::chrono::steady_clock::now()});
    // Pairs with received_at_: one duration per response. With an answer delay set, each entry
    // should be at least that delay.
    delays_->push_back(std::chrono::steady_clock::now() - received_at_);
    co_return modbus::TransportResult{};
  }

  // Both records are held through shared_ptr because the transport itself is moved into the
  // server, and the fixture still needs to read them after the server has finished.
  std::shared_ptr<std::vector<Sent>> sent_ = std::make_shared<std::vector<Sent>>();
  std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> delays_ =
      std::make_shared<std::vector<std::chrono::steady_clock::duration>>();

 private:
  std::deque<Item> script_;
  std::chrono::steady_clock::time_point received_at_;
};

// By default the server is unicast-only, not serial (so TCP) and has no answer delay; tests pass
// only the settings they exercise.
ModbusServerSettings settings(std::string name, std::uint8_t address, bool allow_broadcast = false,
                              bool serial = false, std::optional<std::uint8_t> delay = {}) {
  ModbusServerSettings s;
  s.name = std::move(name);
  s.address = address;
  s.allow_broadcast = allow_broadcast;
  s.serial = serial;
  s.answer_delay = delay;
  return s;
}

ScriptedTransport::Item request(std::uint8_t unit, ModbusRequest r) {
  return modbus::UnitRequest{unit, std::move(r)};
}
ScriptedTransport::Item error(CodecError e) {
  return common::fail(std::move(e));
}

class ServerModelTest : public regtest::DaemonTest {
 protected:
  // Object R holds 0x1234, 0 and false in subindexes 1 to 3. The tests below read holding
  // registers 0 and 1 as subindexes 1 and 2, and coil 0 as subindex 3.
  void SetUp() override {
    DaemonTest::SetUp();
    add_object("R", ObjectKind::record(),
               {def(1, std::uint16_t{0x1234}), def(2, std::uint16_t{0}), def(3, false)});
    const regplan::MappingKeyRequest key{"REGPLAN"};
    // Each mapping call must reply with the single byte 00, or the fixture aborts before any test
    // body runs.
    ASSERT_EQ(odtest::hex_of(call("MODBUS_CREATE_MAPPING", key)), "00");
    ASSERT_EQ(odtest::hex_of(call("MODBUS_SET_JSON_MAPPINGS",
                                  regplan::MappingJsonRequest{
                                      "REGPLAN", R"({"1":{"key":"R","start":1,"count":2},)"
                                                 R"(".1":{"key":"R","start":3,"count":1}})"})),
              "00");
    ASSERT_EQ(odtest::hex_of(call("MODBUS_RELOAD_MAPPING", key)), "00");
  }

  // Runs a server over the script; what it sent, and its counters.
  std::vector<ScriptedTransport::Sent> serve(ModbusServerSettings settings,
                                             std::deque<ScriptedTransport::Item> script) {
    // The shared records are copied out before the transport is moved into the server.
    auto transport = std::make_unique<ScriptedTransport>(std::move(script));
    auto sent = transport->sent_;
    delays_ = transport->delays_;
    ModbusServer server(std::move(transport), nullptr, redis_, std::move(settings), counters_,
                        PollTimer::create(std::uint16_t{5}));
    // Blocks until the server's run loop ends, which happens when the script runs dry.
    run(server.run());
    return *sent;
  }
  // The first reply byte is skipped before decoding. If decoding fails, a default SubindexValue is
  // returned, so the comparison fails instead of dereferencing an empty result.
  SubindexValue value(std::uint8_t s) {
    const auto reply = call("GET_SUBINDEX", odstore::GetSubindexRequest{"R", false, s});
    auto v = odstore::decode_from<SubindexValue>(std::string_view(reply.str).substr(1));
    return v ? *v : SubindexValue{};
  }

  std::shared_ptr<ServerCounters> counters_ = std::make_shared<ServerCounters>();
  std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> delays_;
};

// Trace: registers 0 and 1 read back as bytes 12 34 00 00. The read/write request writes at
// register 9, which is unmapped, so it gets exception 23 with nothing read. The read at 5 is
// unmapped and gets exception 3. Unit 7 is ignored, so 6 of the 7 requests are answered.
TEST_F(ServerModelTest, AnswersItsOwnUnitFromTheRegisterMap) {
  const auto sent =
      serve(settings("eth0", 1),
            {request(1, ModbusRequest::ReadHoldingRegisters{0, 2}),
             request(1, ModbusRequest::WriteSingleRegister{1, 0xBEEF}),
             request(1, ModbusRequest::WriteSingleCoil{0, modbus::kCoilOn}),
             request(1, ModbusRequest::ReadCoils{0, 1}),
             request(1, ModbusRequest::ReadWriteMultipleRegisters{0, 1, 9, 1, {0, 1}}),
             request(1, ModbusRequest::ReadHoldingRegisters{5, 1}),
             request(7, ModbusRequest::ReadHoldingRegisters{0, 1})});  // another unit: not answered
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].response,
            ModbusResponse(ModbusResponse::ReadHoldingRegisters{{0x12, 0x34, 0, 0}}));
  EXPECT_EQ(sent[1].response, ModbusResponse(ModbusResponse::WriteSingleRegister{1, 0xBEEF}));
  EXPECT_EQ(value(2), SubindexValue(std::uint16_t{0xBEEF}));
  // A single coil goes to the map as one packed byte.
  EXPECT_EQ(sent[2].response, ModbusResponse(ModbusResponse::WriteSingleCoil{0, modbus::kCoilOn}));
  EXPECT_EQ(value(3), SubindexValue(true));
  EXPECT_EQ(sent[3].response, ModbusResponse(ModbusResponse::ReadCoils{{0x01}}));
  // The write part fails: the exception, and nothing is read.
  EXPECT_EQ(sent[4].response,
            ModbusResponse(modbus::ModbusException{23, ExceptionCode::IllegalDataAddress}));
  EXPECT_EQ(sent[5].response,
            ModbusResponse(modbus::ModbusException{3, ExceptionCode::IllegalDataAddress}));
  // The request to unit 7 still counts as a request (7) but gets no response (6). No CRC errors or
  // invalid requests occur.
  EXPECT_EQ(counters_->snapshot(), (std::array<std::uint32_t, 4>{7, 6, 0, 0}));
}

TEST_F(ServerModelTest, BroadcastsAndUnitZero) {
  struct Case {
    const char* what;
    ModbusServerSettings settings;
    std::size_t answers;
  };
  const auto write0 = request(0, ModbusRequest::WriteSingleRegister{1, 7});
  const auto read0 = request(0, ModbusRequest::ReadHoldingRegisters{0, 1});
  // Each case starts a fresh server over the same write and read to unit 0. The object store is
  // shared across all cases.
  for (const auto& c : std::vector<Case>{
           {"broadcasts served, never answered", settings("p", 1, true), 0},
           {"broadcasts off: not for this unit", settings("p", 1), 0},
           {"address 0 on TCP is answered", settings("p", 0), 2},
           {"unit 0 on a serial line is never answered", settings("p", 0, false, true), 0},
       }) {
    EXPECT_EQ(serve(c.settings, {write0, read0}).size(), c.answers) << c.what;
  }
  EXPECT_EQ(value(2), SubindexValue(std::uint16_t{7}));  // the broadcast write was made
}

TEST_F(ServerModelTest, ProtocolErrorsAreCountedAndSkipped) {
  const auto sent =
      serve(settings("ttyS1", 1, false, true),
            {error(CodecError(CodecError::CRCError{})), error(CodecError(CodecError::Malformed{})),
             error(CodecError(CodecError::WrongAddress{9})),
             error(CodecError(CodecError::InvalidFrame{1, {3, ExceptionCode::IllegalDataValue}})),
             request(1, ModbusRequest::ReadHoldingRegisters{0, 1})});
  // Only two items are answered: the InvalidFrame error, whose carried exception is sent back
  // as-is, and the valid read. The CRC, malformed and wrong-address items get no response.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].response,
            ModbusResponse(modbus::ModbusException{3, ExceptionCode::IllegalDataValue}));
  // Requests: the misaddressed frame and the valid one; responses: both sent; one CRC error;
  // two invalid requests.
  EXPECT_EQ(counters_->snapshot(), (std::array<std::uint32_t, 4>{2, 2, 1, 2}));
}

TEST_F(ServerModelTest, AnAnswerDelayHoldsEachResponse) {
  // The delay of 50 is compared against 50ms below, so it is taken here as milliseconds.
  serve(settings("ttyS1", 1, false, true, 50),
        {request(1, ModbusRequest::ReadHoldingRegisters{0, 1}),
         request(1, ModbusRequest::ReadHoldingRegisters{0, 1})});
  ASSERT_EQ(delays_->size(), 2u);
  // Only a lower bound is checked, since a loaded machine can stretch the delay but never shorten
  // it.
  for (const auto delay : *delays_) EXPECT_GE(delay, 50ms);
}

}  // namespace
