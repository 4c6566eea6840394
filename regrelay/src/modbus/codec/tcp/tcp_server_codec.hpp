// The slave side of Modbus TCP: one per accepted connection. Receives requests with the MBAP
// header, waiting without a time limit, and answers each with the transaction id of the request
// received last.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "modbus/async_transport.hpp"
#include "modbus/codec/tcp/frame_stream.hpp"

namespace modbus::tcp {

class TcpServerCodec final : public ServerTransport {
 public:
  explicit TcpServerCodec(boost::asio::ip::tcp::socket socket);

  // Does nothing: a TCP stream holds no line noise to discard.
  boost::asio::awaitable<TransportResult> clear() override;
  // A request that cannot be served is InvalidFrame with the exception to answer; the unit id
  // is never judged here. A header whose length cannot be framed ends the connection.
  boost::asio::awaitable<common::Result<UnitRequest, CodecError>> receive() override;
  boost::asio::awaitable<TransportResult> send(std::uint8_t unit,
                                               const ModbusResponse& response) override;
  bool closed() const noexcept override { return !stream_.is_open(); }

  boost::asio::ip::tcp::socket& socket() noexcept { return stream_.socket(); }
  std::uint16_t transaction_id() const noexcept { return transaction_id_; }

 private:
  FrameStream stream_;
  std::uint16_t transaction_id_ = 0;
  Bytes frame_;
};

}  // namespace modbus::tcp
