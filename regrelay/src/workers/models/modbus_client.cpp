/*
 * Runs one master exchange per call: send, then receive on the same transport, then map the
 * outcome onto a ClientResult. It bumps one shared counter per classified outcome. Every outcome
 * except the transport's error on sending is logged at debug level, and only formatted when that
 * level is on.
 */
#include "workers/models/modbus_client.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/log/log.hpp"

namespace regrelay {

namespace asio = boost::asio;
using logging::Level;
using modbus::CodecError;

namespace {

constexpr logging::Target kLog{"regrelay::workers::models::modbus_client"};

// Combines lambdas into one visitor for std::visit over the codec error's variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Formats and logs only when the level is on: the exchange itself never pays for a line nobody
// reads.
template <class... Args>
void log_line(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!kLog.enabled(level)) return;
  kLog.log(level, fmt::format(format, std::forward<Args>(args)...));
}

// A send that failed in another way than I/O still reaches the caller as an I/O failure.
ClientError::IOError as_io_error(CodecError error) {
  // An I/O error passes through unchanged. Any other codec error becomes a generic io_error whose
  // text is that error's own string.
  if (auto* io = std::get_if<CodecError::IOError>(&error.kind)) return std::move(*io);
  return {std::make_error_code(std::errc::io_error), modbus::to_string(error)};
}

}  // namespace

ModbusClient::ModbusClient(std::string name, std::unique_ptr<modbus::ClientTransport> transport,
                           std::shared_ptr<ClientCounters> counters)
    : name_(std::move(name)), transport_(std::move(transport)), counters_(std::move(counters)) {}

void ModbusClient::count(ClientCounter counter) {
  counters_->write([counter](ClientCounterValues& values) { ++values[counter]; });
}

asio::awaitable<ClientResult> ModbusClient::request(std::uint8_t unit,
                                                    modbus::ModbusRequest request) {
  auto sent = co_await transport_->send(unit, request);
  // A failed send is counted nowhere, and no receive is attempted.
  if (!sent.ok()) {
    auto error = as_io_error(std::move(sent).error());
    log_line(Level::Debug, "[{}][TX][REQ]: IOError - {}", name_, error.text());
    co_return common::fail(ClientError(std::move(error)));
  }
  log_line(Level::Debug, "[{}][TX][REQ][{}]: {}", name_, unit, request);
  // Counted only after the transport accepted the request.
  count(kRequestsSent);

  // Whatever the unit: a broadcast waits too, and normally ends with a timeout.
  auto received = co_await transport_->receive();
  if (received.ok()) {
    auto& [from, response] = *received;
    // A frame from any unit but the one asked is treated as invalid, not returned. Asking unit 5
    // and hearing from 6 fails with InvalidResponse.
    if (from == unit) {
      log_line(Level::Debug, "[{}][RX][RESP][{}]: {}", name_, from, response);
      count(kResponsesReceived);
      co_return std::move(response);
    }
    log_line(Level::Debug, "[{}][RX][RESP]: Unexpected Address ({}) - {}", name_, from, response);
    count(kInvalidResponses);
    co_return common::fail(ClientError(ClientError::InvalidResponse{}));
  }

  CodecError error = std::move(received).error();
  // Built once and returned by each branch that ends as an invalid response.
  const auto invalid = common::fail(ClientError(ClientError::InvalidResponse{}));
  co_return std::visit(
      Overloaded{
          [&](CodecError::IOError& io) -> ClientResult {
            // A timeout is the one I/O error with its own counter and its own ClientError kind.
            if (io.timed_out()) {
              log_line(Level::Debug, "[{}][RX][RESP]: TimedOut", name_);
              count(kResponseTimeouts);
              return common::fail(ClientError(ClientError::Timeout{}));
            }
            // Other receive I/O errors are logged at ERROR through the rate limit, since a dead
            // line fails every request. They are returned with their platform error but counted
            // nowhere.
            if (const auto admitted = kLog.admit(Level::Error, io_error_lines_))
              kLog.error(fmt::format("[{}][RX][RESP]: IOError - {}", name_, io.text()), admitted);
            return common::fail(ClientError(std::move(io)));
          },
          [&](const CodecError::InvalidFrame& frame) -> ClientResult {
            log_line(Level::Debug, "[{}][RX][RESP][{}]: InvalidFrame - {}", name_, frame.unit,
                     frame.exception);
            count(kInvalidResponses);
            return invalid;
          },
          [&](const CodecError::Malformed&) -> ClientResult {
            log_line(Level::Debug, "[{}][RX][RESP]: InvalidFrameTCP", name_);
            count(kInvalidResponses);
            return invalid;
          },
          [&](const CodecError::CRCError&) -> ClientResult {
            log_line(Level::Debug, "[{}][RX][RESP]: CRCError", name_);
            // A CRC error has its own counter, yet the caller sees it as a plain InvalidResponse.
            count(kCrcErrors);
            return invalid;
          },
          [&](const CodecError::WrongAddress& wrong) -> ClientResult {
            log_line(Level::Debug, "[{}][RX][RESP]: Wrong Address ({})", name_, wrong.unit);
            // The codec's own address check ends like the mismatch above: counted as invalid.
            count(kInvalidResponses);
            return invalid;
          },
      },
      error.kind);
}

}  // namespace regrelay
