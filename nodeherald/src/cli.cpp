/*
 * Turns argv into either the CAN interfaces and an optional TCP address, or an exit status with
 * text to print for help, version or a parse error. The `--addr` value is checked while CLI11
 * parses, by parse_addr, which splits it into host and port for the two hand-written parsers here.
 * Its failure is thrown as a validation error so CLI11 reports it like any other. Socket values
 * are split on blanks only after parsing succeeds.
 */
#include "cli.hpp"

#include <charconv>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace nodeherald {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Four decimal octets separated by dots; an octet has one to three digits, no leading zero, and
// is at most 255.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    // "0" is a valid octet, but "01" or "00" is refused because a zero may not lead a longer run
    // of digits.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    // With at most three digits the value stays at or below 999, so the 255 check next cannot be
    // fooled by overflow.
    for (std::size_t k = 0; k < digits; ++k) value = value * 10 + (text[k] - '0');
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return octets;
}

// A decimal unsigned 16-bit number with an optional leading "+".
common::Result<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return common::fail(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return common::fail(std::string("invalid digit found in string"));
  }
  std::uint32_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (!is_digit(c)) return common::fail(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Clamping to 65536 keeps the next step at most 655369, well inside 32 bits, and still above
    // 65535. For "70000x", the bad digit is reported rather than the size.
    if (value > 65535) {
      too_large = true;
      value = 65536;  // keeps looking for a bad digit, which is reported first
    }
  }
  if (too_large) return common::fail(std::string("number too large to fit in target type"));
  return static_cast<std::uint16_t>(value);
}

constexpr std::string_view kSocketsHelp =
    "CAN interfaces. Format - list of sockets splitted by spaces";
constexpr std::string_view kAddrHelp =
    "Redis address for connection over TCP (optional). Format - host:port";

}  // namespace

std::string TcpAddress::text() const {
  return fmt::format("{}.{}.{}.{}:{}", address[0], address[1], address[2], address[3], port);
}

common::Result<TcpAddress, std::string> parse_addr(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return common::fail(std::string("Missing port"));
  const std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  port = port.substr(0, port.find(':'));
  const auto address = parse_ipv4(host);
  if (!address) return common::fail(std::string("invalid IPv4 address syntax"));
  auto number = parse_port(port);
  // The port parser's text is passed on unchanged as the address error.
  if (!number) return common::fail(std::move(number).error());
  return TcpAddress{*address, *number};
}

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app(std::string("CANopen daemon"), "nodeherald");
  app.set_version_flag("-V,--version", std::string(kVersion));

  Cli cli;
  std::vector<std::string> socket_args;
  std::string addr_arg;
  app.add_option("-s,--sockets", socket_args, std::string(kSocketsHelp))
      ->option_text("SOCKETS...")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option_function<std::string>(
         "-a,--addr",
         [&cli](const std::string& value) {
           auto parsed = parse_addr(value);
           // Since CLI11's ValidationError is a ParseError, this ends in the catch below with
           // status 2.
           if (!parsed)
             throw CLI::ValidationError(
                 fmt::format("invalid value '{}' for '--addr <ADDR>': {}", value, parsed.error()));
           cli.addr = *parsed;
         },
         std::string(kAddrHelp))
      ->option_text("ADDR");

  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CliExit{0, out.str(), {}};
  } catch (const CLI::CallForVersion& e) {
    out << "nodeherald " << e.what() << "\n";
    return CliExit{0, out.str(), {}};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return CliExit{2, {}, err.str()};
  }

  // Each value may hold several interfaces separated by blanks.
  for (const std::string& arg : socket_args) {
    std::size_t start = 0;
    // Only spaces split, not tabs. Runs of blanks give empty pieces that `end > start` skips:
    // "can0  can1" yields "can0" and "can1".
    while (start < arg.size()) {
      const std::size_t blank = arg.find(' ', start);
      const std::size_t end = blank == std::string::npos ? arg.size() : blank;
      if (end > start) cli.sockets.push_back(arg.substr(start, end - start));
      start = end + 1;
    }
  }
  return cli;
}

}  // namespace nodeherald
