/*
 * Runs the request loop of a Modbus server port. run clears the transport, starts the poll timer
 * and calls handle_one until it returns false. handle_one receives one frame and answers requests
 * for the own unit id, or for broadcast unit 0 when allowed, through answer, which reads or writes
 * the register map in Redis through the database helpers; it hands other units to the gateway when
 * there is one. Decoding errors are counted, and an invalid frame gets the codec's exception as
 * its response. Each response waits out answer_delay before it is sent.
 */
#include "workers/models/modbus_server.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "database/command_client.hpp"

namespace regrelay {

namespace asio = boost::asio;
using modbus::ExceptionCode;
using modbus::ModbusRequest;
using modbus::ModbusResponse;

namespace {

constexpr logging::Target kLog{"regrelay::workers::models::modbus_server"};

// A line each connection can end with: a flood of connections shows the first few, then one a
// second.
constexpr unsigned kConnectionBurst = 8;
constinit logging::RateLimit receive_error_lines{kConnectionBurst};
constinit logging::RateLimit send_error_lines{kConnectionBurst};

// Indices into the four ServerCounters slots, in the order given where that alias is declared.
enum Counter : std::size_t { kRequests = 0, kResponses = 1, kCrcErrors = 2, kInvalidRequests = 3 };

// Copies the packed bytes the database returns into a response payload.
modbus::Bytes bytes_of(const std::string& data) {
  return modbus::Bytes(data.begin(), data.end());
}
// A view over the same bytes, with no copy: it is valid only while `data` lives, which covers the
// awaited set_* calls below.
std::string_view view_of(const modbus::Bytes& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

ModbusResponse exception(std::uint8_t function_code, ExceptionCode code) {
  return ModbusResponse(modbus::ModbusException{function_code, code});
}

}  // namespace

ModbusServer::ModbusServer(std::unique_ptr<modbus::ServerTransport> transport,
                           std::shared_ptr<ModbusGateway> gateway, redis::ConnectionPtr redis,
                           ModbusServerSettings settings, std::shared_ptr<ServerCounters> counters,
                           std::shared_ptr<PollTimer> poll_timer)
    : transport_(std::move(transport)),
      gateway_(std::move(gateway)),
      redis_(std::move(redis)),
      settings_(std::move(settings)),
      counters_(std::move(counters)),
      poll_timer_(std::move(poll_timer)) {}

void ModbusServer::print_settings() const {
  const auto& n = settings_.name;
  const auto on_off = [](bool on) { return on ? "ON" : "OFF"; };
  kLog.info(fmt::format("[{}][SERVER] - Starting...", n));
  kLog.info(fmt::format("[{}][SERVER] - Address: {}", n, settings_.address));
  // Gateway prints ON whenever a gateway object was passed in, whatever its route count.
  kLog.info(fmt::format("[{}][SERVER] - Gateway: {}", n, on_off(gateway_ != nullptr)));
  kLog.info(fmt::format("[{}][SERVER] - Allow Gaps: {}", n, on_off(settings_.allow_gaps)));
  kLog.info(
      fmt::format("[{}][SERVER] - Allow Broadcast: {}", n, on_off(settings_.allow_broadcast)));
  // An answer delay of 5 prints Some(5); no delay prints None.
  kLog.info(fmt::format("[{}][SERVER] - Answer Delay: {}", n,
                        settings_.answer_delay ? fmt::format("Some({})", *settings_.answer_delay)
                                               : std::string("None")));
}

void ModbusServer::print_finishing() const {
  kLog.info(fmt::format("[{}][SERVER] - Finishing...", settings_.name));
}

void ModbusServer::count(std::size_t counter) {
  // Increments one slot under the RwLocked write lock; `counter` must be below 4, the array's
  // size.
  counters_->write([&](auto& c) { ++c[counter]; });
}

asio::awaitable<void> ModbusServer::run() {
  // A failure is left to the first receive. (GCC 12 miscompiles a co_await whose result is cast
  // to void: the result is kept in a variable.)
  auto cleared = co_await transport_->clear();
  static_cast<void>(cleared);
  // Started before the first request, and again in handle_one after each request it serves.
  co_await poll_timer_->start();
  // Stops only when handle_one returns false; every other outcome keeps serving.
  while (co_await handle_one()) {
  }
}

asio::awaitable<bool> ModbusServer::handle_one() {
  const auto& name = settings_.name;
  // Checked once per request, so message formatting is skipped entirely when debug is off.
  const bool debug = kLog.enabled(logging::Level::Debug);
  auto received = co_await transport_->receive();
  std::uint8_t unit = 0;
  std::optional<ModbusResponse> response;
  if (received) {
    unit = received->unit;
    const ModbusRequest& request = received->request;
    if (debug)
      kLog.debug(fmt::format("[{}][RX][REQ][{}]: {}", name, unit, modbus::to_string(request)));
    count(kRequests);
    // Own address first; unit 0 counts as own only when broadcasts are allowed. Without a gateway,
    // a request for any other unit is counted but left unanswered.
    if (unit == settings_.address || (unit == 0 && settings_.allow_broadcast))
      response = co_await answer(request);
    else if (gateway_)
      response = co_await gateway_->reroute(unit, request);
    else
      co_return true;
  } else {
    const modbus::CodecError& error = received.error();
    // An I/O error ends the loop, and so the run.
    if (const auto* io = std::get_if<modbus::CodecError::IOError>(&error.kind)) {
      if (const auto admitted = kLog.admit(logging::Level::Error, receive_error_lines))
        kLog.error(fmt::format("[{}][RX][REQ]: IOError - {}", name, io->text()), admitted);
      co_return false;
    }
    // A frame whose unit decoded but whose request did not is answered with the exception the
    // codec built, through the send path below.
    if (const auto* invalid = std::get_if<modbus::CodecError::InvalidFrame>(&error.kind)) {
      if (debug)
        kLog.debug(fmt::format("[{}][RX][REQ][{}]: InvalidFrame - {}", name, invalid->unit,
                               modbus::to_string(invalid->exception)));
      count(kInvalidRequests);
      unit = invalid->unit;
      response = ModbusResponse(invalid->exception);
    } else if (std::holds_alternative<modbus::CodecError::Malformed>(error.kind)) {
      if (debug) kLog.debug(fmt::format("[{}][RX][REQ]: InvalidFrameTCP", name));
      count(kInvalidRequests);
      // A stream that cannot be framed was closed by the codec: the connection ends here.
      co_return !transport_->closed();
    } else if (std::holds_alternative<modbus::CodecError::CRCError>(error.kind)) {
      if (debug) kLog.debug(fmt::format("[{}][RX][REQ]: CRCError", name));
      count(kCrcErrors);
      co_return true;
    } else {
      // Only WrongAddress is left; std::get throws if the error holds any kind not handled above.
      const auto& wrong = std::get<modbus::CodecError::WrongAddress>(error.kind);
      if (debug) kLog.debug(fmt::format("[{}][RX][REQ]: Wrong Address ({})", name, wrong.unit));
      count(kRequests);
      co_return true;
    }
  }

  // A served request proves that the master is polling.
  co_await poll_timer_->start();
  // Unit 0 is the broadcast: never answered on a serial line, nor where broadcasts are served.
  if (unit == 0 && (settings_.allow_broadcast || settings_.serial)) co_return true;
  // With answer_delay 20, the response leaves 20 ms after the request was handled; no other
  // request is read meanwhile.
  if (settings_.answer_delay) {
    asio::steady_timer delay(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(*settings_.answer_delay));
    co_await delay.async_wait(asio::use_awaitable);
  }
  // Every branch that reaches this line assigned `response`; the others returned early.
  auto sent = co_await transport_->send(unit, *response);
  if (!sent) {
    if (const auto admitted = kLog.admit(logging::Level::Error, send_error_lines))
      kLog.error(fmt::format("[{}][TX][RESP]: IOError - {}", name, modbus::to_string(sent.error())),
                 admitted);
    co_return false;
  }
  if (debug)
    kLog.debug(fmt::format("[{}][TX][RESP][{}]: {}", name, unit, modbus::to_string(*response)));
  // Counted only after a successful send, so dropped broadcasts and failed sends are not counted
  // as responses.
  count(kResponses);
  co_return true;
}

asio::awaitable<ModbusResponse> ModbusServer::answer(const ModbusRequest& request) {
  redis::Connection& redis = *redis_;
  const bool gaps = settings_.allow_gaps;
  // The request's function code, echoed in any exception response.
  const std::uint8_t fc = request.function_code();
  using R = ModbusRequest;
  using S = ModbusResponse;
  if (const auto* r = std::get_if<R::ReadCoils>(&request.kind)) {
    auto data = co_await database::get_coils(redis, r->address, r->quantity, gaps);
    // A failed read becomes an exception response carrying the database's exception code, so a
    // database error never ends the connection.
    co_return data ? S(S::ReadCoils{bytes_of(*data)}) : exception(fc, data.error());
  }
  if (const auto* r = std::get_if<R::ReadDiscreteInputs>(&request.kind)) {
    auto data = co_await database::get_coils(redis, r->address, r->quantity, gaps);
    co_return data ? S(S::ReadDiscreteInputs{bytes_of(*data)}) : exception(fc, data.error());
  }
  if (const auto* r = std::get_if<R::ReadHoldingRegisters>(&request.kind)) {
    auto data = co_await database::get_regs(redis, r->address, r->quantity, gaps);
    co_return data ? S(S::ReadHoldingRegisters{bytes_of(*data)}) : exception(fc, data.error());
  }
  if (const auto* r = std::get_if<R::ReadInputRegisters>(&request.kind)) {
    auto data = co_await database::get_regs(redis, r->address, r->quantity, gaps);
    co_return data ? S(S::ReadInputRegisters{bytes_of(*data)}) : exception(fc, data.error());
  }
  if (const auto* r = std::get_if<R::WriteSingleCoil>(&request.kind)) {
    // One coil travels as one packed byte: its bit 0.
    const std::string bit(1, r->value == modbus::kCoilOn ? '\x01' : '\x00');
    auto done = co_await database::set_coils(redis, r->address, 1, bit, gaps);
    co_return done ? S(S::WriteSingleCoil{r->address, r->value}) : exception(fc, done.error());
  }
  if (const auto* r = std::get_if<R::WriteSingleRegister>(&request.kind)) {
    // Big-endian word: value 0x1234 becomes the bytes 0x12, 0x34.
    const char word[2] = {static_cast<char>(r->value >> 8), static_cast<char>(r->value)};
    auto done = co_await database::set_regs(redis, r->address, 1, std::string_view(word, 2), gaps);
    co_return done ? S(S::WriteSingleRegister{r->address, r->value}) : exception(fc, done.error());
  }
  if (const auto* r = std::get_if<R::WriteMultipleCoils>(&request.kind)) {
    auto done =
        co_await database::set_coils(redis, r->address, r->quantity, view_of(r->values), gaps);
    co_return done ? S(S::WriteMultipleCoils{r->address, r->quantity})
                   : exception(fc, done.error());
  }
  if (const auto* r = std::get_if<R::WriteMultipleRegisters>(&request.kind)) {
    auto done =
        co_await database::set_regs(redis, r->address, r->quantity, view_of(r->values), gaps);
    co_return done ? S(S::WriteMultipleRegisters{r->address, r->quantity})
                   : exception(fc, done.error());
  }
  // All other kinds returned above; std::get throws if the request holds a kind not listed.
  const auto& r = std::get<R::ReadWriteMultipleRegisters>(request.kind);
  // Write before read, as this function code requires: the read sees the values just written where
  // the ranges overlap, and a failed write skips the read.
  auto written = co_await database::set_regs(redis, r.write_address, r.write_quantity,
                                             view_of(r.values), gaps);
  if (!written) co_return exception(fc, written.error());
  auto data = co_await database::get_regs(redis, r.read_address, r.read_quantity, gaps);
  co_return data ? S(S::ReadWriteMultipleRegisters{bytes_of(*data)}) : exception(fc, data.error());
}

}  // namespace regrelay
