// Server addresses: a Unix socket, or TCP to an IPv4 address given as digits.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "common/redis/address.hpp"

namespace redis {

namespace {

// URL schemes compare without regard to case.
bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  // The size check comes first, so std::equal never reads past url; only the first scheme.size()
  // characters are compared.
  return url.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// A decimal number of at most `max_digits` digits, no sign.
std::optional<unsigned> decimal(std::string_view text, std::size_t max_digits) {
  // Checking the digit count before the loop keeps the value small: five digits reach at most
  // 99999.
  if (!all_digits(text) || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// Four decimal octets separated by dots; an octet has no leading zero (which some parsers would
// read as octal).
std::optional<boost::asio::ip::address_v4> dotted_quad(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first three octets end at a dot and the last takes the rest, so "1.2.3.4.5" fails on the
    // octet "4.5".
    const std::size_t dot = i + 1 < bytes.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = text.substr(0, dot);
    const auto value = decimal(octet, 3);
    // An empty octet fails the digit check. "01" is refused, but "0" is accepted.
    if (!value || *value > 255 || (octet.size() > 1 && octet.front() == '0')) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*value);
    // For the last octet, dot + 1 is past the end, hence the min.
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return boost::asio::ip::address_v4(bytes);
}

Error refused(std::string_view what, std::string_view url, std::string_view hint = {}) {
  return Error{std::string(what) + " in \"" + std::string(url) + "\"" + std::string(hint),
               ErrorKind::InvalidClientConfig};
}

common::Result<Address, Error> parse_tcp(std::string_view url, std::string_view rest) {
  const std::size_t colon = rest.find(':');
  // substr with npos takes the whole rest, and the host is checked before the port, so a bad host
  // is reported even when the port is missing too.
  const auto host = dotted_quad(rest.substr(0, colon));
  if (!host) return common::fail(refused("invalid IPv4 address", url));
  if (colon == std::string_view::npos) return common::fail(refused("missing port", url));
  const auto port = decimal(rest.substr(colon + 1), 5);
  if (!port || *port == 0 || *port > 65535) return common::fail(refused("invalid port", url));
  return Address::tcp(*host, static_cast<std::uint16_t>(*port));
}

}  // namespace

std::string to_string(const Address& address) {
  // A Unix address is shown as its path alone, and a TCP one as "a.b.c.d:port", with no scheme.
  if (address.transport == Address::Transport::Unix) return address.path;
  return address.host.to_string() + ":" + std::to_string(address.port);
}

common::Result<Address, Error> parse_url(std::string_view url) {
  for (std::string_view scheme : {std::string_view("redis+unix://"), std::string_view("unix://")}) {
    if (!starts_with_scheme(url, scheme)) continue;
    // The path is taken as written, with no decoding.
    const std::string_view path = url.substr(scheme.size());
    if (path.empty()) return common::fail(refused("missing socket path", url));
    return Address::unix_socket(std::string(path));
  }
  if (constexpr std::string_view scheme = "redis://"; starts_with_scheme(url, scheme))
    return parse_tcp(url, url.substr(scheme.size()));
  // Any other prefix, or none, ends here, with the accepted forms appended as a hint.
  return common::fail(refused("invalid URL scheme", url,
                              " (expected redis://<IPv4 address>:<port>, redis+unix://<path> or "
                              "unix://<path>)"));
}

}  // namespace redis
