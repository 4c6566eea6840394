// The slave side of a Modbus RTU line: waits for requests for this unit (or broadcast) and sends
// the responses, over a byte stream (a serial port, or a pseudo-terminal in tests).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "modbus/async_transport.hpp"
#include "modbus/codec/rtu/byte_buffer.hpp"
#include "modbus/codec/rtu/frame.hpp"
#include "modbus/codec/rtu/tick.hpp"
#include "modbus/codec/rtu/timing.hpp"
#include "serial_port/byte_stream.hpp"

namespace modbus::rtu {

class RtuServerCodec final : public ServerTransport {
 public:
  // More unconsumed bytes than this are moved to the front of the buffer, or dropped.
  static constexpr std::size_t kCompactAt = 3840;

  // `units` are the unit ids this server takes requests for (its own address and the units its
  // gateway routes); `name` is the device name shown in log lines.
  RtuServerCodec(std::unique_ptr<regrelay::ByteStream> port, std::string name, RtuTiming timing,
                 const UnitSet& units);
  // A server of one unit id.
  RtuServerCodec(std::unique_ptr<regrelay::ByteStream> port, std::string name, RtuTiming timing,
                 std::uint8_t address)
      : RtuServerCodec(std::move(port), std::move(name), timing, unit_set(address)) {}

  // Drops the unconsumed bytes and what the line delivered and nobody read.
  boost::asio::awaitable<TransportResult> clear() override;
  // The next request for this unit or broadcast. Frames received together are given one per
  // call; a partial frame that is not completed in time is dropped.
  boost::asio::awaitable<common::Result<UnitRequest, CodecError>> receive() override;
  boost::asio::awaitable<TransportResult> send(std::uint8_t unit,
                                               const ModbusResponse& response) override;

  const std::string& name() const noexcept { return name_; }
  const UnitSet& units() const noexcept { return units_; }
  // The bytes held for the next call.
  std::span<const std::uint8_t> pending() const noexcept { return input_.unconsumed(); }

 private:
  // A result for the caller from the unconsumed bytes (taking what it was made of), or nothing
  // while the frame at the front is incomplete.
  std::optional<common::Result<UnitRequest, CodecError>> detect();
  void log_read(std::size_t count) const;

  std::unique_ptr<regrelay::ByteStream> port_;
  Tick tick_;
  boost::asio::steady_timer deadline_timer_;
  std::array<std::uint8_t, 2 * kMaxFrameSize> out_{};
  Bytes pdu_;
  ByteBuffer input_;
  UnitSet units_;
  RtuTiming timing_;
  std::string name_;
};

}  // namespace modbus::rtu
