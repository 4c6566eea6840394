// The master side of Modbus TCP: sends requests with the MBAP header over one connection and
// waits for each answer with the response time-out.
//
// Every request carries its own transaction id (0 for the first, then counting up and wrapping),
// and receive() takes only the answer carrying the id of the last request sent: an answer that
// arrives after its request has timed out is dropped rather than taken for the next one's.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "modbus/async_transport.hpp"
#include "modbus/codec/tcp/frame_stream.hpp"

namespace modbus::tcp {

class TcpClientCodec final : public ClientTransport {
 public:
  TcpClientCodec(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds response_timeout);

  // Does nothing: a TCP stream holds no line noise to discard.
  boost::asio::awaitable<TransportResult> clear() override;
  boost::asio::awaitable<TransportResult> send(std::uint8_t unit,
                                               const ModbusRequest& request) override;
  // Waits until response_timeout for the header of the answer to the last request (answers to
  // earlier ones are dropped meanwhile), then once more for its PDU. A passed deadline is the
  // I/O error "TimedOut". A header whose length cannot be framed ends the connection.
  boost::asio::awaitable<common::Result<UnitResponse, CodecError>> receive() override;

  boost::asio::ip::tcp::socket& socket() noexcept { return stream_.socket(); }
  // The id the next request is sent with.
  std::uint16_t next_transaction_id() const noexcept { return next_transaction_id_; }

 private:
  FrameStream stream_;
  std::chrono::milliseconds response_timeout_;
  std::uint16_t next_transaction_id_ = 0;
  // The id of the last request sent, the only one receive() accepts.
  std::uint16_t awaited_transaction_id_ = 0;
  Bytes frame_;
};

}  // namespace modbus::tcp
