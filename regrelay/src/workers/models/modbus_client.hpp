// The master side of one Modbus exchange: sends one request to one unit over a ClientTransport,
// waits for the answer, checks that it comes from the unit asked, logs both directions and
// counts the outcomes for the worker's master status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/log/log.hpp"
#include "common/rw_locked.hpp"
#include "modbus/async_transport.hpp"
#include "modbus/pdu.hpp"
#include "workers/models/client_error.hpp"

namespace regrelay {

// Indices of the client counters; each only ever grows by one, wrapping at 2^32.
enum ClientCounter : std::size_t {
  kResponsesReceived = 0,  // from the unit asked, exception responses included
  kRequestsSent = 1,
  kCrcErrors = 2,
  kInvalidResponses = 3,  // malformed, invalid or misaddressed
  kResponseTimeouts = 4,
};
using ClientCounterValues = std::array<std::uint32_t, 5>;
// Shared with the worker, which reports them in its master status.
using ClientCounters = common::RwLocked<ClientCounterValues>;

class ModbusClient {
 public:
  // `name` is the port name, the prefix of every log line.
  ModbusClient(std::string name, std::unique_ptr<modbus::ClientTransport> transport,
               std::shared_ptr<ClientCounters> counters);

  // One exchange. An exception response from the unit asked is a successful exchange. Requests
  // through one client must not overlap.
  boost::asio::awaitable<ClientResult> request(std::uint8_t unit, modbus::ModbusRequest request);

 private:
  void count(ClientCounter counter);

  std::string name_;
  std::unique_ptr<modbus::ClientTransport> transport_;
  std::shared_ptr<ClientCounters> counters_;
  // A failing line fails every request: its line at most once a second.
  logging::RateLimit io_error_lines_;
};

}  // namespace regrelay
