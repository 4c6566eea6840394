/*
 * Serves one MBAP-framed request per receive() and answers it through send() with the transaction
 * id that receive() stored. Reads wait without a deadline. A header that cannot be framed closes
 * the stream, and a foreign protocol id has its body skipped. Both send() and receive() reuse
 * `frame_`, so each answer goes out before the next request is read.
 */
#include "modbus/codec/tcp/tcp_server_codec.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "modbus/codec/tcp/mbap.hpp"

namespace modbus::tcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kFrameBufferSize = 512;
constexpr logging::Target kLog{"regrelay::modbus::codec::tcp::server_codec"};

bool debug_enabled() noexcept {
  return kLog.enabled(logging::Level::Debug);
}

}  // namespace

TcpServerCodec::TcpServerCodec(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {
  frame_.reserve(kFrameBufferSize);
}

asio::awaitable<TransportResult> TcpServerCodec::clear() {
  co_return TransportResult{};
}

asio::awaitable<common::Result<UnitRequest, CodecError>> TcpServerCodec::receive() {
  MbapBytes header_bytes{};
  // No deadline: the server waits for the master as long as the connection lasts.
  if (auto error = co_await stream_.read_exact(header_bytes, std::nullopt)) {
    co_return common::fail(io_failure(error));
  }
  const MbapHeader header = decode_mbap_header(header_bytes);
  const HeaderVerdict verdict = judge_header(header);
  if (verdict == HeaderVerdict::Unframeable) {
    if (debug_enabled()) {
      kLog.debug(fmt::format("Closing: frame length {} cannot be framed", header.length));
    }
    stream_.close();
    co_return common::fail(CodecError(CodecError::Malformed{}));
  }
  // A dropped frame leaves transaction_id_ as it was.
  if (verdict == HeaderVerdict::DiscardBody) {
    if (auto error = co_await stream_.skip(header.pdu_size(), std::nullopt)) {
      co_return common::fail(io_failure(error));
    }
    if (debug_enabled()) {
      kLog.debug(fmt::format("Dropped frame with protocol id {}", header.protocol_id));
    }
    co_return common::fail(CodecError(CodecError::Malformed{}));
  }
  frame_.resize(header.pdu_size());
  if (auto error = co_await stream_.read_exact(frame_, std::nullopt)) {
    co_return common::fail(io_failure(error));
  }
  // Stored before decoding, so an exception answer to an InvalidFrame still carries this request's
  // id.
  transaction_id_ = header.transaction_id;
  auto request = decode_request_pdu(header.unit, frame_);
  if (!request) co_return common::fail(std::move(request).error());
  co_return UnitRequest{header.unit, std::move(request).value()};
}

asio::awaitable<TransportResult> TcpServerCodec::send(std::uint8_t unit,
                                                      const ModbusResponse& response) {
  // Echoes the id of the last request received; any call before the first receive() uses 0.
  if (auto encoded = encode_response_frame(transaction_id_, unit, response, frame_); !encoded) {
    co_return common::fail(encode_failure(encoded.error()));
  }
  if (auto error = co_await stream_.write_all(frame_)) co_return common::fail(io_failure(error));
  co_return TransportResult{};
}

}  // namespace modbus::tcp
