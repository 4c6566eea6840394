// The gateway of a Modbus server port: requests for unit ids that the port does not serve itself
// go, by route, to a client worker of the daemon, with a translated unit id, and the target's
// answer (or a gateway exception) goes back to the requester.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log/log.hpp"
#include "common/result.hpp"
#include "common/rw_locked.hpp"
#include "modbus/pdu.hpp"
#include "workers/common/client_map.hpp"
#include "workers/common/request_slot.hpp"

namespace regrelay {

enum class GatewayProtocol : std::uint8_t { TCP = 0, RTU = 1 };

// Where a route leads: the serial client of a port, or the TCP client of a port asking one
// server.
struct RouteTarget {
  GatewayProtocol protocol = GatewayProtocol::RTU;
  std::string port;
  std::optional<boost::asio::ip::tcp::endpoint> server;  // TCP targets only
};
// RTU("port") or TCP("port", a.b.c.d:p).
std::string debug_text(const RouteTarget& target);

// One route string, parsed: first unit, last unit, unit offset, "port name", optional server
// address. The text of the error when it does not parse.
struct ParsedRoute {
  std::uint8_t first_unit = 0;
  std::uint8_t last_unit = 0;
  std::int16_t unit_offset = 0;
  RouteTarget target;
};
common::Result<ParsedRoute, std::string> parse_route(std::string_view text);

// Responses relayed, requests forwarded, forwarded requests answered badly, and timed out.
using GatewayCounters = common::RwLocked<std::array<std::uint32_t, 4>>;

class ModbusGateway {
 public:
  ModbusGateway(std::string name, GatewayProtocol protocol,
                std::shared_ptr<GatewayCounters> counters);

  // Adds the routes in order; each one refused is logged at WARN and skipped.
  void apply_routes(const std::vector<std::string>& routes, const ClientMap& clients);

  // The response to send back for a request to `unit`: the target's answer, or a gateway
  // exception when there is no path or the target fails.
  boost::asio::awaitable<modbus::ModbusResponse> reroute(std::uint8_t unit,
                                                         modbus::ModbusRequest request);

  std::size_t route_count() const noexcept { return routes_.size(); }
  // The unit ids some route covers, indexed by unit id.
  std::bitset<256> routed_units() const;

 private:
  struct Route {
    std::uint8_t last_unit;
    std::int16_t unit_offset;
    RouteTarget target;
    std::shared_ptr<RequestSlot> slot;
  };
  const Route* route_for(std::uint8_t unit) const;
  void count(std::size_t counter);

  std::string name_;
  std::map<std::uint8_t, Route> routes_;  // by first unit; ranges never overlap
  std::shared_ptr<GatewayCounters> counters_;
  GatewayProtocol protocol_;
  // Every request routed to a failing path fails alike: its line at most once a second.
  logging::RateLimit path_failure_lines_;
};

}  // namespace regrelay
