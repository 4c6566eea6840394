// A request for a client worker, put into its queue by the gateway or a client request worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "modbus/pdu.hpp"
#include "workers/common/oneshot.hpp"
#include "workers/models/client_error.hpp"

namespace regrelay {

// Room in a client worker's queue.
inline constexpr std::size_t kClientQueueCapacity = 50;

struct ClientMessage {
  // The Modbus TCP server to ask; the serial client worker ignores it.
  std::optional<boost::asio::ip::tcp::endpoint> target;
  std::uint8_t unit_id = 0;
  modbus::ModbusRequest request;
  // Takes the result. The worker answers every message it takes exactly once; a message dropped
  // unanswered (queued when the worker winds down) closes it.
  OneshotSender<ClientResult> reply;
};

}  // namespace regrelay
