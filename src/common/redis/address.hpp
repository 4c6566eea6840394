// Where the daemons' Redis server listens: a Unix socket path or an IPv4 address and port, and
// the URLs that name them.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/redis/error.hpp"
#include "common/result.hpp"

namespace redis {

struct Address {
  enum class Transport : std::uint8_t { Unix, Tcp };

  static Address unix_socket(std::string path) { return {Transport::Unix, std::move(path), {}, 0}; }
  static Address tcp(boost::asio::ip::address_v4 host, std::uint16_t port) {
    return {Transport::Tcp, {}, host, port};
  }

  Transport transport = Transport::Unix;
  std::string path;                  // Unix: the socket's path
  boost::asio::ip::address_v4 host;  // Tcp
  std::uint16_t port = 0;            // Tcp

  bool operator==(const Address&) const = default;
};

// For messages: the socket path, or "a.b.c.d:port".
std::string to_string(const Address& address);

// "redis+unix://" or "unix://" followed by a socket path; "redis://" followed by a dotted-quad
// IPv4 address, ":" and a decimal port (1 to 65535; host names are not looked up). Schemes
// compare without regard to case. Anything else is refused (InvalidClientConfig) with a text
// saying why and naming the URL.
common::Result<Address, Error> parse_url(std::string_view url);

}  // namespace redis
