// The slave side of a Modbus port: takes requests from a server transport, answers the ones for
// its own unit id from the register map, hands the ones for other units to its gateway, and
// counts and logs what happens.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/redis/connection.hpp"
#include "common/rw_locked.hpp"
#include "modbus/async_transport.hpp"
#include "workers/common/poll_timer.hpp"
#include "workers/models/modbus_gateway.hpp"

namespace regrelay {

// Requests received with a valid frame, responses sent, CRC errors, invalid requests.
using ServerCounters = common::RwLocked<std::array<std::uint32_t, 4>>;

struct ModbusServerSettings {
  std::string name;                          // the port's name, prefix of every log line
  std::uint8_t address = 1;                  // the server's own unit id
  bool allow_gaps = false;                   // passed to every register and coil operation
  bool allow_broadcast = false;              // unit 0 is served, without a response
  std::optional<std::uint8_t> answer_delay;  // milliseconds before each response (serial)
  bool serial = false;                       // an RTU line: unit 0 is never answered there
};

class ModbusServer {
 public:
  ModbusServer(std::unique_ptr<modbus::ServerTransport> transport,
               std::shared_ptr<ModbusGateway> gateway, redis::ConnectionPtr redis,
               ModbusServerSettings settings, std::shared_ptr<ServerCounters> counters,
               std::shared_ptr<PollTimer> poll_timer);

  void print_settings() const;
  // Serves one request after another until the transport fails.
  boost::asio::awaitable<void> run();
  void print_finishing() const;

 private:
  // The response for a request to this server, from the register map.
  boost::asio::awaitable<modbus::ModbusResponse> answer(const modbus::ModbusRequest& request);
  // False once the transport failed.
  boost::asio::awaitable<bool> handle_one(const boost::asio::any_io_executor& executor);
  void count(std::size_t counter);

  std::unique_ptr<modbus::ServerTransport> transport_;
  std::shared_ptr<ModbusGateway> gateway_;
  redis::ConnectionPtr redis_;
  ModbusServerSettings settings_;
  std::shared_ptr<ServerCounters> counters_;
  std::shared_ptr<PollTimer> poll_timer_;
};

}  // namespace regrelay
