// The daemon's command line: what each argument list gives, or the exit it asks for.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"

namespace {

using nodeherald::Cli;
using nodeherald::CliExit;
using nodeherald::TcpAddress;

// Puts the program name in front as argv[0], so the parser sees the listed arguments from index 1;
// the result holds either the parsed Cli or a CliExit carrying the status and the texts for
// standard output and error.
std::variant<Cli, CliExit> parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"nodeherald"};
  argv.insert(argv.end(), args);
  return nodeherald::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// All five spellings must give the same two interfaces in order: one value split at spaces,
// several values after one flag, a repeated short flag, the long flag both with a separate value
// and with '=', and a value padded with extra spaces.
TEST(NodeheraldCli, InterfacesComeInCommandLineOrder) {
  const std::vector<std::string> both{"can0", "can1"};
  const std::initializer_list<const char*> lines[] = {
      {"-s", "can0 can1"},
      {"-s", "can0", "can1"},
      {"-s", "can0", "-s", "can1"},
      {"--sockets", "can0", "--sockets=can1"},
      {"-s", " can0  can1 "},
  };
  for (const auto& line : lines) {
    const auto result = parse(line);
    // The streamed message is built only when the assertion fails, that is when the result holds a
    // CliExit, so std::get cannot throw here.
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
    EXPECT_EQ(std::get<Cli>(result).sockets, both);
    EXPECT_FALSE(std::get<Cli>(result).addr.has_value());
  }
  // No arguments at all is not an error: it gives a Cli with no interfaces.
  const auto none = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(none));
  EXPECT_TRUE(std::get<Cli>(none).sockets.empty());
}

TEST(NodeheraldCli, AddressesAndTheirRefusals) {
  const struct {
    const char* arg;
    std::optional<TcpAddress> address;  // nothing: refused
    const char* message;
  } cases[] = {
      {"192.168.1.10:6380", TcpAddress{{192, 168, 1, 10}, 6380}, nullptr},
      {"10.0.0.1:6379:9", TcpAddress{{10, 0, 0, 1}, 6379}, nullptr},
      {"10.0.0.1:+80", TcpAddress{{10, 0, 0, 1}, 80}, nullptr},
      {"0.0.0.0:0", TcpAddress{{0, 0, 0, 0}, 0}, nullptr},
      {"255.255.255.255:65535", TcpAddress{{255, 255, 255, 255}, 65535}, nullptr},
      {"10.0.0.1", std::nullopt, "Missing port"},
      {"localhost:6379", std::nullopt, "invalid IPv4 address syntax"},
      {"10.0.0:6379", std::nullopt, "invalid IPv4 address syntax"},
      {"10.0.0.256:6379", std::nullopt, "invalid IPv4 address syntax"},
      {"010.0.0.1:6379", std::nullopt, "invalid IPv4 address syntax"},
      {"[::1]:6379", std::nullopt, "invalid IPv4 address syntax"},
      {"10.0.0.1:", std::nullopt, "cannot parse integer from empty string"},
      {"10.0.0.1:x", std::nullopt, "invalid digit found in string"},
      {"10.0.0.1:-1", std::nullopt, "invalid digit found in string"},
      {"10.0.0.1:+", std::nullopt, "invalid digit found in string"},
      {"10.0.0.1:65536", std::nullopt, "number too large to fit in target type"},
      {"10.0.0.1:99999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto result = parse({"-a", c.arg});
    if (c.address) {
      ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
      EXPECT_EQ(std::get<Cli>(result).addr, c.address);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    // A refusal exits with status 2, prints nothing to standard output and names the --addr option
    // beside the parser's own message, which is matched as a substring.
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find("--addr"), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
  }
  EXPECT_EQ((TcpAddress{{192, 168, 1, 10}, 6380}.text()), "192.168.1.10:6380");
}

TEST(NodeheraldCli, HelpVersionAndErrorsExit) {
  const struct {
    std::initializer_list<const char*> args;
    int status;
    const char* out;  // a piece of standard output
    const char* err;  // a piece of standard error
  } cases[] = {
      {{"--help"}, 0, "CANopen daemon", ""},
      {{"-h"}, 0, "CAN interfaces. Format - list of sockets splitted by spaces", ""},
      {{"-h"}, 0, "Redis address for connection over TCP (optional). Format - host:port", ""},
      {{"--version"}, 0, "nodeherald 1.0.0-alpha.1\n", ""},
      {{"-V"}, 0, "1.0.0-alpha.1", ""},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"-s"}, 2, "", "--sockets"},
      {{"-a"}, 2, "", "--addr"},
      {{"extra"}, 2, "", "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.args.begin());
    const auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, c.status);
    // find of an empty string returns 0, so an empty expected piece checks nothing for that
    // stream.
    EXPECT_NE(exit.out.find(c.out), std::string::npos) << exit.out;
    EXPECT_NE(exit.err.find(c.err), std::string::npos) << exit.err;
    // Standard error is empty exactly when the status is 0, so help and version write only to
    // standard output and every refusal writes something to standard error.
    EXPECT_EQ(exit.status == 0, exit.err.empty());
  }
}

}  // namespace
