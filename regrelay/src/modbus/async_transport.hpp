// The two transports a Modbus codec is used through: the master side (ClientTransport) and the
// slave side (ServerTransport), each three asynchronous operations that give success or the
// CodecError of modbus/transport.hpp. The client and server models hold their codec behind these.
//
// Requests and responses passed by reference must stay alive until the operation completes.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "modbus/pdu.hpp"
#include "modbus/transport.hpp"

namespace modbus {

using TransportResult = common::Result<void, CodecError>;

// A response together with the unit id it came from.
struct UnitResponse {
  std::uint8_t unit = 0;
  ModbusResponse response;
};
// A request together with the unit id it is for.
struct UnitRequest {
  std::uint8_t unit = 0;
  ModbusRequest request;
};

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Discards whatever is pending on the line or connection.
  virtual boost::asio::awaitable<TransportResult> clear() = 0;
  virtual boost::asio::awaitable<TransportResult> send(std::uint8_t unit,
                                                       const ModbusRequest& request) = 0;
  virtual boost::asio::awaitable<common::Result<UnitResponse, CodecError>> receive() = 0;
};

class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  // Discards whatever is pending on the line or connection.
  virtual boost::asio::awaitable<TransportResult> clear() = 0;
  virtual boost::asio::awaitable<common::Result<UnitRequest, CodecError>> receive() = 0;
  virtual boost::asio::awaitable<TransportResult> send(std::uint8_t unit,
                                                       const ModbusResponse& response) = 0;
  // Whether the transport closed its connection itself (a stream it could not frame): nothing
  // more can be received then.
  virtual bool closed() const noexcept { return false; }
};

}  // namespace modbus
