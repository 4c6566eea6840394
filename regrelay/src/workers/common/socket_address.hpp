// The IPv4 socket addresses of the settings texts (gateway routes, client request master
// interfaces): "a.b.c.d:port" in the usual dotted form.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace regrelay {

// The endpoint of "a.b.c.d:port" (each octet 0 to 255, the port 0 to 65535); nothing when the
// text is not of that form.
inline std::optional<boost::asio::ip::tcp::endpoint> parse_ipv4_socket_address(
    std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  if (error) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (status != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, port);
}

}  // namespace regrelay
