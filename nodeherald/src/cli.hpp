// The command line: the CAN interfaces to serve and, optionally, Redis's TCP address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace nodeherald {

inline constexpr std::string_view kVersion = "1.0.0-alpha.1";

// An IPv4 address and a port.
struct TcpAddress {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;

  // "a.b.c.d:port".
  std::string text() const;
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};

struct Cli {
  std::vector<std::string> sockets;
  std::optional<TcpAddress> addr;
};

// What the process does instead of running: print `out` and `err` and exit with `status`
// (0 after help or version, 2 after a command-line error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// "a.b.c.d:port": the text before the first ":" must be a dotted-quad IPv4 address and the text
// up to the next ":" a decimal port; the rest is ignored. Fails with "Missing port", "invalid
// IPv4 address syntax" or the integer parser's text.
common::Result<TcpAddress, std::string> parse_addr(std::string_view text);

// Parses argv (argv[0] is the program).
std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv);

}  // namespace nodeherald
