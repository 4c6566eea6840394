/*
 * Frames Modbus requests in MBAP headers on one TCP connection and pairs each answer with its
 * request by transaction id. send() encodes into the reused buffer `frame_`, moves on the id
 * counter and records the id to await, then writes. receive() reads headers until one carries the
 * awaited id. A header that cannot be framed closes the stream. A foreign protocol id or a stale
 * id has its body skipped. Only a matching header has its PDU read into `frame_` and decoded, so
 * send() and receive() are meant to alternate.
 */
#include "modbus/codec/tcp/tcp_client_codec.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "modbus/codec/tcp/mbap.hpp"

namespace modbus::tcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kFrameBufferSize = 512;
constexpr logging::Target kLog{"regrelay::modbus::codec::tcp::client_codec"};

bool debug_enabled() noexcept {
  return kLog.enabled(logging::Level::Debug);
}

}  // namespace

TcpClientCodec::TcpClientCodec(asio::ip::tcp::socket socket,
                               std::chrono::milliseconds response_timeout)
    : stream_(std::move(socket)), response_timeout_(response_timeout) {
  // Reserved once so that frames up to this size reuse the same storage.
  frame_.reserve(kFrameBufferSize);
}

asio::awaitable<TransportResult> TcpClientCodec::clear() {
  co_return TransportResult{};
}

asio::awaitable<TransportResult> TcpClientCodec::send(std::uint8_t unit,
                                                      const ModbusRequest& request) {
  // The cast wraps the counter: after id 65535 the next request is sent as 0.
  const std::uint16_t id = next_transaction_id_;
  // A refused encoding returns before either counter moves, so no id is used up.
  if (auto encoded = encode_request_frame(id, unit, request, frame_); !encoded) {
    co_return common::fail(encode_failure(encoded.error()));
  }
  // Numbered before writing: even a request that only partly left belongs to this id.
  next_transaction_id_ = static_cast<std::uint16_t>(id + 1);
  awaited_transaction_id_ = id;
  if (auto error = co_await stream_.write_all(frame_)) co_return common::fail(io_failure(error));
  co_return TransportResult{};
}

asio::awaitable<common::Result<UnitResponse, CodecError>> TcpClientCodec::receive() {
  // One deadline covers every header read and every skipped stale body, so a run of late answers
  // cannot stretch the wait.
  const auto header_deadline = FrameStream::Clock::now() + response_timeout_;
  MbapBytes header_bytes{};
  for (;;) {
    if (auto error = co_await stream_.read_exact(header_bytes, header_deadline)) {
      co_return common::fail(io_failure(error));
    }
    const MbapHeader header = decode_mbap_header(header_bytes);
    const HeaderVerdict verdict = judge_header(header);
    // Checked before the stale test: a length that cannot be framed gives nothing to skip.
    if (verdict == HeaderVerdict::Unframeable) {
      if (debug_enabled()) {
        kLog.debug(fmt::format("Closing: frame length {} cannot be framed", header.length));
      }
      stream_.close();
      co_return common::fail(CodecError(CodecError::Malformed{}));
    }
    const bool stale = header.transaction_id != awaited_transaction_id_;
    if (verdict == HeaderVerdict::DiscardBody || stale) {
      // Skips length minus the unit id, e.g. length 6 skips a 5-byte PDU, so the next read starts
      // at a header.
      if (auto error = co_await stream_.skip(header.pdu_size(), header_deadline)) {
        co_return common::fail(io_failure(error));
      }
      if (verdict == HeaderVerdict::DiscardBody) {
        if (debug_enabled()) {
          kLog.debug(fmt::format("Dropped frame with protocol id {}", header.protocol_id));
        }
        co_return common::fail(CodecError(CodecError::Malformed{}));
      }
      if (debug_enabled()) {
        kLog.debug(fmt::format("Dropped answer with transaction id {} (awaiting {})",
                               header.transaction_id, awaited_transaction_id_));
      }
      // The loop keeps header_deadline, so the remaining wait only shrinks.
      continue;  // the late answer to an earlier request
    }
    frame_.resize(header.pdu_size());
    // The PDU gets a fresh full timeout once its header has matched.
    const auto pdu_deadline = FrameStream::Clock::now() + response_timeout_;
    if (auto error = co_await stream_.read_exact(frame_, pdu_deadline)) {
      co_return common::fail(io_failure(error));
    }
    auto response = decode_response_pdu(header.unit, frame_);
    if (!response) co_return common::fail(std::move(response).error());
    co_return UnitResponse{header.unit, std::move(response).value()};
  }
}

}  // namespace modbus::tcp
