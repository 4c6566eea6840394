/*
 * Parses gateway route texts, builds a map of unit ranges to client request slots, and forwards
 * requests addressed to a routed unit. A request goes through the target client worker's queue,
 * and the gateway waits for the reply on a oneshot channel. Every failure is turned into a Modbus
 * gateway exception response rather than an error.
 */
#include "workers/models/modbus_gateway.hpp"

#include <charconv>
#include <regex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/log/log.hpp"
#include "common/log/quoted.hpp"
#include "workers/common/oneshot.hpp"
#include "workers/common/socket_address.hpp"

namespace regrelay {

namespace asio = boost::asio;
using common::fail;
using modbus::ExceptionCode;
using modbus::ModbusResponse;

namespace {

constexpr logging::Target kLog{"regrelay::workers::models::modbus_gateway"};

// Individual addresses of the Modbus unit id space: 0 is the broadcast, 248 to 255 are reserved.
constexpr int kFirstUnicastUnit = 1;
// A translated id outside these bounds has no path.
constexpr int kLastUnicastUnit = 247;

const std::regex& route_pattern() {
  // Groups are: first unit, last unit, signed offset, quoted port name, and an optional IPv4
  // socket address. An address selects TCP. For example, 1 10 -5 "line1" matches with no address.
  static const std::regex pattern(
      R"re(^(\d{1,3}) (\d{1,3}) (-?\d{1,5}) "([^"]+)"(?: ([0-9]{1,3}(?:\.[0-9]{1,3}){3}:\d{1,5}))?$)re");
  return pattern;
}

template <class T>
common::Result<T, std::string> number(const std::string& text) {
  T value{};
  // The regex already limits digit counts; range is checked here. A unit of 300 passes the pattern
  // but fails here as out of range for uint8_t.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return fail(fmt::format("number {} does not fit in the target type", text));
  if (error != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("invalid digit in {}", text));
  return value;
}

common::Result<asio::ip::tcp::endpoint, std::string> socket_address(const std::string& text) {
  auto endpoint = parse_ipv4_socket_address(text);
  // The regex only checks the address's shape, so octets such as 999 are rejected here.
  if (!endpoint) return fail(std::string("invalid socket address syntax"));
  return *endpoint;
}

ModbusResponse exception_for(const modbus::ModbusRequest& request, ExceptionCode code) {
  return ModbusResponse(modbus::ModbusException{request.function_code(), code});
}

}  // namespace

std::string debug_text(const RouteTarget& target) {
  if (target.protocol == GatewayProtocol::RTU)
    return fmt::format("RTU({})", logging::quoted(target.port));
  // Only reached for TCP targets, which parse_route gives a server endpoint.
  const auto& server = *target.server;
  return fmt::format("TCP({}, {}:{})", logging::quoted(target.port), server.address().to_string(),
                     server.port());
}

common::Result<ParsedRoute, std::string> parse_route(std::string_view text) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, route_pattern()))
    return fail(std::string("Failed to parse Gateway Route"));
  ParsedRoute route;
  auto first = number<std::uint8_t>(m[1].str());
  if (!first) return fail(std::move(first).error());
  auto last = number<std::uint8_t>(m[2].str());
  if (!last) return fail(std::move(last).error());
  auto offset = number<std::int16_t>(m[3].str());
  if (!offset) return fail(std::move(offset).error());
  route.first_unit = *first;
  route.last_unit = *last;
  route.unit_offset = *offset;
  route.target.port = m[4].str();
  // Without an address the target keeps ParsedRoute's default protocol and server.
  if (m[5].matched) {
    auto server = socket_address(m[5].str());
    if (!server) return fail(std::move(server).error());
    route.target.protocol = GatewayProtocol::TCP;
    route.target.server = *server;
  }
  return route;
}

ModbusGateway::ModbusGateway(std::string name, GatewayProtocol protocol,
                             std::shared_ptr<GatewayCounters> counters)
    : name_(std::move(name)), counters_(std::move(counters)), protocol_(protocol) {}

// Routes are applied in text order. A text that fails a check is skipped with a warning and the
// rest still apply. Among overlapping ranges, the first one applied wins.
void ModbusGateway::apply_routes(const std::vector<std::string>& routes, const ClientMap& clients) {
  for (const auto& text : routes) {
    auto parsed = parse_route(text);
    if (!parsed) {
      kLog.warn(fmt::format("[{}] Failed to parse route '{}': {}", name_, text, parsed.error()));
      continue;
    }
    const ParsedRoute& route = *parsed;
    // Inclusive ranges overlap when each starts no later than the other ends. 5..9 overlaps 9..12,
    // but not 10..12.
    const bool overlaps = [&] {
      for (const auto& [first, r] : routes_)
        if (first <= route.last_unit && route.first_unit <= r.last_unit) return true;
      return false;
    }();
    if (route.last_unit < route.first_unit || overlaps) {
      kLog.warn(fmt::format("[{}] Failed to apply route '{}': Invalid range", name_, text));
      continue;
    }
    // A route to the gateway's own port under the same protocol would send requests back into this
    // gateway.
    if (route.target.protocol == protocol_ && route.target.port == name_) {
      kLog.warn(
          fmt::format("[{}] Failed to apply route '{}': Cannot route to itself", name_, text));
      continue;
    }
    auto slot = route.target.protocol == GatewayProtocol::RTU ? clients.find_rtu(route.target.port)
                                                              : clients.find_tcp(route.target.port);
    if (!slot) {
      kLog.warn(fmt::format("[{}] Failed to apply route '{}: Port '{}' does not exist", name_, text,
                            route.target.port));
      continue;
    }
    // Keyed by first unit. Because applied ranges never overlap, route_for can find a unit's range
    // from its nearest start.
    routes_.emplace(route.first_unit,
                    Route{route.last_unit, route.unit_offset, route.target, std::move(slot)});
  }
}

const ModbusGateway::Route* ModbusGateway::route_for(std::uint8_t unit) const {
  // Starts from the first route beginning above the unit; the route before it is the only
  // candidate. With routes 1..10 and 20..30, unit 15 steps back to 1..10 and fails since 15 > 10.
  auto it = routes_.upper_bound(unit);
  if (it == routes_.begin()) return nullptr;
  --it;
  return unit <= it->second.last_unit ? &it->second : nullptr;
}

std::bitset<256> ModbusGateway::routed_units() const {
  std::bitset<256> units;
  for (const auto& [first, route] : routes_)
    for (unsigned unit = first; unit <= route.last_unit; ++unit) units.set(unit);
  return units;
}

void ModbusGateway::count(std::size_t counter) {
  counters_->write([&](auto& c) { ++c[counter]; });
}

asio::awaitable<ModbusResponse> ModbusGateway::reroute(std::uint8_t unit,
                                                       modbus::ModbusRequest request) {
  const Route* route = route_for(unit);
  // Units that match no route are answered by the gateway itself.
  if (!route) co_return exception_for(request, ExceptionCode::GatewayPathUnavailable);
  // A translated unit id outside the individual addresses has no path: it is never clamped into
  // a broadcast or a reserved address.
  const int target_unit = int{unit} + route->unit_offset;
  if (target_unit < kFirstUnicastUnit || target_unit > kLastUnicastUnit)
    co_return exception_for(request, ExceptionCode::GatewayPathUnavailable);

  if (kLog.enabled(logging::Level::Debug))
    kLog.debug(fmt::format("[{}][GATEWAY]: Rerouting request for {} to {}", name_, target_unit,
                           debug_text(route->target)));

  // The reply channel runs on the executor of the coroutine now running.
  auto [reply, answer] = make_oneshot<ClientResult>(co_await asio::this_coro::executor);
  // Saved because the request is moved into the message, yet exception responses need its function
  // code.
  const std::uint8_t function_code = request.function_code();
  ClientMessage message{route->target.server, static_cast<std::uint8_t>(target_unit),
                        std::move(request), std::move(reply)};
  const auto gateway_exception = [&](ExceptionCode code) {
    return ModbusResponse(modbus::ModbusException{function_code, code});
  };
  // Fails when the target worker's queue has no receiver, for example when that worker is not
  // running.
  if (!co_await route->slot->send(std::move(message)))
    co_return gateway_exception(ExceptionCode::GatewayPathUnavailable);
  // Counter 1 grows once the message is queued. Afterwards 0 grows on an answer, 3 on a timeout
  // and 2 on an invalid response. Other failures add nothing.
  count(1);
  auto result = co_await answer.receive();
  // No value means the reply sender was dropped without an answer.
  if (!result) co_return gateway_exception(ExceptionCode::GatewayPathUnavailable);
  if (*result) {
    count(0);
    // Any response from the target, exception responses included, is passed back unchanged.
    co_return std::move(**result);
  }
  const ClientError& error = result->error();
  if (std::holds_alternative<ClientError::Timeout>(error.kind)) {
    count(3);
    co_return gateway_exception(ExceptionCode::GatewayTargetFailed);
  }
  if (std::holds_alternative<ClientError::InvalidResponse>(error.kind)) {
    count(2);
    co_return gateway_exception(ExceptionCode::GatewayTargetFailed);
  }
  // The remaining kind is an I/O error, logged at ERROR under the rate limit and answered as path
  // unavailable.
  if (const auto admitted = kLog.admit(logging::Level::Error, path_failure_lines_))
    kLog.error(fmt::format("[{}][GATEWAY]: SystemError - {}", name_,
                           std::get<ClientError::IOError>(error.kind).text()),
               admitted);
  co_return gateway_exception(ExceptionCode::GatewayPathUnavailable);
}

}  // namespace regrelay
