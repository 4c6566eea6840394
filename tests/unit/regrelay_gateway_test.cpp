// The gateway of a server port: route strings, the routes it refuses and why, and what a
// request for a routed unit id comes back as.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "captured_log.hpp"
#include "workers/models/modbus_gateway.hpp"

namespace {

using namespace regrelay;
namespace asio = boost::asio;
using modbus::ExceptionCode;
using modbus::ModbusRequest;
using modbus::ModbusResponse;

// A route is "first last offset" plus a quoted, non-empty target, with an optional IP:port that
// makes it a TCP route instead of RTU. Fields are separated by exactly one space, with no trailing
// space, and the address must be a numeric socket address. The offset may be negative (-9), but
// each number must fit its field: a unit of 300 or an offset of 99999 is refused.
TEST(GatewayRoute, ParsesTheFieldsOrSaysWhyNot) {
  struct Case {
    const char* text;
    const char* parsed;  // "first last offset target", or the error text
  };
  // Returns the error text for a refused route, or the parsed fields with the target in its record
  // form.
  const auto describe = [](const char* text) -> std::string {
    auto r = parse_route(text);
    if (!r) return r.error();
    return fmt::format("{} {} {} {}", r->first_unit, r->last_unit, r->unit_offset,
                       debug_text(r->target));
  };
  for (const auto& c : std::vector<Case>{
           {R"(10 19 -9 "ttyS1")", R"(10 19 -9 RTU("ttyS1"))"},
           {R"(1 5 300 "eth1" 192.168.0.10:502)", R"(1 5 300 TCP("eth1", 192.168.0.10:502))"},
           {R"(0 255 0 "a b")", R"(0 255 0 RTU("a b"))"},
           {R"(1 5 0 ttyS1)", "Failed to parse Gateway Route"},
           {R"(1 5 0 "")", "Failed to parse Gateway Route"},
           {R"(1  5 0 "x")", "Failed to parse Gateway Route"},
           {R"(1 5 0 "x" )", "Failed to parse Gateway Route"},
           {R"(1 5 0 "x" host:502)", "Failed to parse Gateway Route"},
           {R"(300 301 0 "x")", "number 300 does not fit in the target type"},
           {R"(1 2 99999 "x")", "number 99999 does not fit in the target type"},
           {R"(1 2 0 "x" 256.0.0.1:502)", "invalid socket address syntax"},
           {R"(1 2 0 "x" 10.0.0.1:70000)", "invalid socket address syntax"},
       })
    EXPECT_EQ(describe(c.text), c.parsed) << c.text;
}

class GatewayTest : public ::testing::Test {
 protected:
  // ttyS1 has only an RTU slot. eth1 has both, and its RTU slot is a fresh one that no test ever
  // serves, so a request sent there would find no worker.
  GatewayTest() {
    clients_.insert_rtu("ttyS1", rtu_);
    clients_.insert_rtu("eth1", std::make_shared<RequestSlot>());
    clients_.insert_tcp("eth1", tcp_);
  }

  // Spawns the awaitable onto io_ and drives io_ one handler at a time on this thread, because
  // run() would never return while served workers wait forever.
  template <class T>
  T run(asio::awaitable<T> awaitable) {
    std::optional<T> result;
    auto done = asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(awaitable)); },
        asio::use_future);
    // The client workers of the test never end: run until this coroutine is done.
    io_.restart();
    // run_one_for returns 0 when no handler ran within five seconds, which is turned into an
    // exception instead of a hung test.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (io_.run_one_for(std::chrono::seconds(5)) == 0) throw std::runtime_error("stuck");
    // get() rethrows any exception the awaitable ended with before the result is read.
    done.get();
    return std::move(*result);
  }

  // A client worker on `slot` that answers each message with `answer(message)` and records it.
  void serve(const std::shared_ptr<RequestSlot>& slot,
             std::function<ClientResult(const ClientMessage&)> answer) {
    // Renewing the slot yields a receiver through an awaitable, hence run. The worker spawned next
    // is detached and only advances inside later calls to run.
    auto receiver = run(slot->renew(io_.get_executor()));
    asio::co_spawn(
        io_,
        [receiver = std::move(receiver), answer = std::move(answer),
         this]() mutable -> asio::awaitable<void> {
          while (auto message = co_await receiver.receive()) {
            // Records the unit id as the target received it, that is, after the gateway's offset,
            // so tests can check the translation.
            seen_.push_back(message->unit_id);
            message->reply.send(answer(*message));
          }
        },
        asio::detached);
  }

  // In the tests below, index 1 moves with the number of requests a target worker received,
  // matching the length of seen_.
  std::array<std::uint32_t, 4> counters() const { return counters_->snapshot(); }

  asio::io_context io_;
  ClientMap clients_;
  std::shared_ptr<RequestSlot> rtu_ = std::make_shared<RequestSlot>();
  std::shared_ptr<RequestSlot> tcp_ = std::make_shared<RequestSlot>();
  std::shared_ptr<GatewayCounters> counters_ = std::make_shared<GatewayCounters>();
  std::vector<int> seen_;
};

TEST_F(GatewayTest, RefusedRoutesAreLoggedAndSkipped) {
  unit::CapturedLog log;
  // The gateway's own port is eth1 over TCP. An RTU route to "eth1" is accepted, but a TCP route
  // to eth1 is refused as routing to itself.
  ModbusGateway gateway("eth1", GatewayProtocol::TCP, counters_);
  gateway.apply_routes(
      {R"(1 5 0 "ttyS1")", R"(5 1 0 "ttyS1")", R"(3 8 0 "ttyS2")", R"(9 9 0 "eth1" 10.0.0.1:502)",
       R"(9 9 0 "eth1")", R"(10 10 0 "nowhere")", "garbage", R"(300 300 0 "ttyS1")"},
      clients_);
  // Only '1 5 0 "ttyS1"' and the RTU '9 9 0 "eth1"' survive. The range check comes before the port
  // check, since '3 8 0 "ttyS2"' reports an invalid range, not a missing port.
  EXPECT_EQ(gateway.route_count(), 2u);
  // The units of the routes kept: 1 to 5 and 9.
  EXPECT_EQ(gateway.routed_units().to_string().substr(256 - 10), "1000111110");
  const std::string target = "regrelay::workers::models::modbus_gateway";
  EXPECT_EQ(
      log.lines_of(target),
      (std::vector<std::string>{
          "WARN " + target + R"(: [eth1] Failed to apply route '5 1 0 "ttyS1"': Invalid range)",
          "WARN " + target + R"(: [eth1] Failed to apply route '3 8 0 "ttyS2"': Invalid range)",
          "WARN " + target +
              R"(: [eth1] Failed to apply route '9 9 0 "eth1" 10.0.0.1:502': Cannot route to itself)",
          "WARN " + target +
              R"(: [eth1] Failed to apply route '10 10 0 "nowhere": Port 'nowhere' does not exist)",
          "WARN " + target +
              ": [eth1] Failed to parse route 'garbage': Failed to parse Gateway Route",
          "WARN " + target +
              R"(: [eth1] Failed to parse route '300 300 0 "ttyS1"': number 300 does not fit in the target type)",
      }));
}

TEST_F(GatewayTest, RequestsGoToTheirTargetWithTheTranslatedUnit) {
  // The answer depends on the translated unit, 12 - 9 = 3 through 16 - 9 = 7, so each gateway unit
  // below exercises one kind of outcome.
  serve(rtu_, [](const ClientMessage& m) -> ClientResult {
    if (m.unit_id == 3) return ModbusResponse(ModbusResponse::WriteSingleRegister{1, 2});
    if (m.unit_id == 4)
      return ModbusResponse(modbus::ModbusException{6, ExceptionCode::IllegalDataAddress});
    if (m.unit_id == 5) return common::fail(ClientError(ClientError::Timeout{}));
    if (m.unit_id == 6) return common::fail(ClientError(ClientError::InvalidResponse{}));
    return common::fail(
        ClientError(ClientError::IOError{std::make_error_code(std::errc::io_error), {}}));
  });
  ModbusGateway gateway("eth0", GatewayProtocol::TCP, counters_);
  gateway.apply_routes({R"(10 19 -9 "ttyS1")"}, clients_);
  const ModbusRequest write = ModbusRequest::WriteSingleRegister{1, 2};
  const auto exception = [](ExceptionCode code) {
    return ModbusResponse(modbus::ModbusException{6, code});
  };

  unit::CapturedLog log;
  struct Case {
    std::uint8_t unit;
    ModbusResponse expected;
  };
  // A target's own exception passes through unchanged. Timeouts and bad answers become
  // GatewayTargetFailed, while an I/O failure and an unrouted unit become GatewayPathUnavailable.
  for (const auto& c : std::vector<Case>{
           {12, ModbusResponse(ModbusResponse::WriteSingleRegister{1, 2})},
           {13, exception(ExceptionCode::IllegalDataAddress)},      // the target's own, unchanged
           {14, exception(ExceptionCode::GatewayTargetFailed)},     // timed out
           {15, exception(ExceptionCode::GatewayTargetFailed)},     // answered badly
           {16, exception(ExceptionCode::GatewayPathUnavailable)},  // the line failed
           {20, exception(ExceptionCode::GatewayPathUnavailable)},  // no route
       })
    EXPECT_EQ(run(gateway.reroute(c.unit, write)), c.expected) << int(c.unit);
  // Units 12 to 16 arrive as 3 to 7; unit 20 is outside the 10..19 route and never reaches a
  // worker.
  EXPECT_EQ(seen_, (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(counters(), (std::array<std::uint32_t, 4>{2, 5, 1, 1}));
  const auto errors = log.lines_of("regrelay::workers::models::modbus_gateway");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("ERROR"), std::string::npos);
  // Only the I/O failure is expected as the last error line, tagged with the gateway port name.
  EXPECT_NE(errors.back().find("[eth0][GATEWAY]: SystemError - "), std::string::npos);
}

TEST_F(GatewayTest, AUnitOutsideTheIndividualAddressesHasNoPath) {
  serve(tcp_, [](const ClientMessage&) -> ClientResult {
    return ModbusResponse(ModbusResponse::WriteSingleRegister{1, 2});
  });
  // The first route maps 1..5 to 301..305 and the second maps 6..9 to -2..1. Only unit 9, which
  // becomes 1, lands in the individual addresses.
  ModbusGateway gateway("ttyS1", GatewayProtocol::RTU, counters_);
  gateway.apply_routes({R"(1 5 300 "eth1" 192.168.0.10:502)", R"(6 9 -8 "eth1" 10.0.0.2:502)"},
                       clients_);
  const ModbusRequest read = ModbusRequest::ReadHoldingRegisters{0, 1};
  // Exception function codes follow the request: 3 for ReadHoldingRegisters here, 6 for
  // WriteSingleRegister and 1 for ReadCoils elsewhere.
  const auto unavailable =
      ModbusResponse(modbus::ModbusException{3, ExceptionCode::GatewayPathUnavailable});
  EXPECT_EQ(run(gateway.reroute(1, read)), unavailable);  // 301: never clamped to 255
  EXPECT_EQ(run(gateway.reroute(6, read)), unavailable);  // -2: never clamped to the broadcast
  EXPECT_EQ(run(gateway.reroute(8, read)), unavailable);  // 0: the broadcast
  EXPECT_NE(run(gateway.reroute(9, read)), unavailable);  // 1
  EXPECT_EQ(seen_, (std::vector<int>{1}));
  // Only the request for unit 9 reached the TCP worker, which seen_ also shows.
  EXPECT_EQ(counters()[1], 1u);
}

TEST_F(GatewayTest, AClientWorkerThatIsNotRunningIsNoPath) {
  ModbusGateway gateway("eth0", GatewayProtocol::TCP, counters_);
  // Nothing serves rtu_ in this test, so the ttyS1 client has no running worker.
  gateway.apply_routes({R"(1 5 0 "ttyS1")"}, clients_);
  EXPECT_EQ(run(gateway.reroute(2, ModbusRequest::ReadCoils{0, 1})),
            ModbusResponse(modbus::ModbusException{1, ExceptionCode::GatewayPathUnavailable}));
  // Because the request never reached a worker, the counter that tracks received requests stays at
  // 0.
  EXPECT_EQ(counters()[1], 0u);
}

}  // namespace
