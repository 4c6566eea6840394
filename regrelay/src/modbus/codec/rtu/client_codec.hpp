// The master side of a Modbus RTU line: sends requests and collects the responses, over a byte
// stream (a serial port, or a pseudo-terminal in tests).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "modbus/async_transport.hpp"
#include "modbus/codec/rtu/frame.hpp"
#include "modbus/codec/rtu/tick.hpp"
#include "modbus/codec/rtu/timing.hpp"
#include "serial_port/byte_stream.hpp"

namespace modbus::rtu {

class RtuClientCodec final : public ClientTransport {
 public:
  // `name` is the device name shown in log lines; `response_timeout` bounds the wait for the
  // first byte of an answer.
  RtuClientCodec(std::unique_ptr<regrelay::ByteStream> port, std::string name, RtuTiming timing,
                 std::chrono::milliseconds response_timeout);

  // Discards what the line delivered and nobody read.
  boost::asio::awaitable<TransportResult> clear() override;
  // Sends one request frame. Whatever arrived since the last response (an answer that came too
  // late, noise) is discarded first, so it is never taken for the reply to this request.
  boost::asio::awaitable<TransportResult> send(std::uint8_t unit,
                                               const ModbusRequest& request) override;
  // Collects one response. The unit id is not compared with the one the request went to.
  boost::asio::awaitable<common::Result<UnitResponse, CodecError>> receive() override;

  const std::string& name() const noexcept { return name_; }

 private:
  common::Result<UnitResponse, CodecError> decode(std::size_t length) const;

  std::unique_ptr<regrelay::ByteStream> port_;
  std::chrono::milliseconds response_timeout_;
  Tick tick_;
  boost::asio::steady_timer deadline_timer_;
  // Builds the request to send and collects the response; never more than 256 bytes are kept, so
  // a read always has room.
  std::array<std::uint8_t, 2 * kMaxFrameSize> frame_{};
  Bytes pdu_;
  RtuTiming timing_;
  std::string name_;
};

}  // namespace modbus::rtu
