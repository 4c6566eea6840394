// nodeherald as a process: its exit statuses and texts, its log lines, and how it reaches Redis
// and its CAN interfaces (through the CAN hub, and through SocketCAN, which this kernel lacks).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nodeherald_fixture.hpp"

namespace {

using namespace nhtest;
using testsupport::CanHub;
using testsupport::RedisServer;

// The fixture's server listens on this TCP port through the port() override, and the TCP test
// passes the same number to the daemon with -a, so the two uses must stay equal.
constexpr int kTcpPort = 16390;

// Builds the daemon's argument list from the given options through daemon_argv; CommandLineExits
// traces element 1 as the first option given here.
std::vector<std::string> argv(std::initializer_list<std::string> args) {
  return daemon_argv(args);
}

// Counts the occurrences of `kind` in the CLIENT LIST text, which has one line per connection; for
// example, two lines holding " addr=/tmp/redis.sock" give 2, and no match gives 0. The leading
// space in the callers' patterns keeps Redis's laddr= field from matching.
int client_count(RedisServer& server, std::string_view kind) {
  const auto list = server.client().command({"CLIENT", "LIST"}).str;
  int count = 0;
  // Each hit restarts the search one character past where that hit began, so overlapping
  // occurrences are counted too.
  for (std::size_t at = 0; (at = list.find(kind, at)) != std::string::npos; ++at) ++count;
  return count;
}

// Each case spawns the daemon and waits for it to exit. Argument errors must exit with 2, and
// --version and --help with 0; the text only has to appear somewhere in the combined output.
TEST(NodeheraldStartup, CommandLineExits) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {argv({"--version"}), 0, "nodeherald 1.0.0-alpha.1\n"},
      {argv({"--help"}), 0, "CANopen daemon"},
      {argv({"-a", "10.0.0.1"}), 2, "Missing port"},
      {argv({"-a", "localhost:6379"}), 2, "invalid IPv4 address syntax"},
      {argv({"-a", "10.0.0.1:"}), 2, "cannot parse integer from empty string"},
      {argv({"--sockets"}), 2, "--sockets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    interop::Child child(c.args);
    const auto [output, status] = child.finish();
    EXPECT_EQ(status, c.status);
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

// A plain TEST with no server, so the daemon finds nothing at its default socket path. The check
// on the count of "trying again" lines and the 14-second bound together pin both the number of
// attempts and the limit on their total wait.
TEST(NodeheraldStartup, UnreachableRedisEndsAfterTheRetries) {
  interop::Child child(argv({}));
  const auto started = std::chrono::steady_clock::now();
  const auto [output, status] = child.finish();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 1);
  // Seven attempts: six retries, each after its own wait.
  int retries = 0;
  for (std::size_t at = 0; (at = output.find("trying again", at)) != std::string::npos; ++at)
    ++retries;
  EXPECT_EQ(retries, 6) << output;
  EXPECT_LT(waited, 14s);
  // The substring runs from the last "Error: " to the end, so the final error must be the last
  // thing printed, trailing newline included.
  const std::string last_line = output.substr(output.rfind("Error: "));
  EXPECT_EQ(last_line,
            "Error: Internal error occured while creating a database connection. cannot connect "
            "to /tmp/redis.sock: No such file or directory, IoError\n");
}

// NodeheraldTest receives the bus names can0 and can1 and the TCP port from these overrides; the
// tests below then use its server_ and hub_.
class NodeheraldWithServer : public NodeheraldTest {
 protected:
  std::vector<std::string> buses() override { return {"can0", "can1"}; }
  int port() override { return kTcpPort; }
};

TEST_F(NodeheraldWithServer, ConnectsOverTcpAndOpensItsInterfacesOnTheHub) {
  // The variable only reaches the daemon because it is set before the child is spawned; without
  // it, the daemon would pick SocketCAN instead of the hub.
  ScopedEnv hub_dir("CANHUB_DIR", hub_->dir());
  interop::Child child(argv({"-a", "127.0.0.1:" + std::to_string(kTcpPort), "-s", "can0 can1"}));

  // The log lines: "[" UTC time "Z" level (five characters) target "] " message.
  const std::regex line(
      R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (INFO |WARN |ERROR) (\S+)\] (.*)$)");
  // Pairs of target and message in the order the daemon emits them; read_line consumes the lines
  // in that order.
  const std::string expected[][2] = {
      {"nodeherald", "Start service. nodeherald version 1.0.0-alpha.1"},
      {"nodeherald", "CAN backend: hub at " + hub_->dir()},
  };
  for (const auto& [target, message] : expected) {
    const auto text = child.read_line();
    ASSERT_TRUE(text.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*text, m, line)) << *text;
    EXPECT_EQ(m[1].str(), "INFO ");
    EXPECT_EQ(m[2].str(), target);
    EXPECT_EQ(m[3].str(), message);
  }

  // Each bus must end up with exactly one device, the daemon.
  EXPECT_TRUE(eventually([&] {
    return hub_->state("can0").at("devices") == "1" && hub_->state("can1").at("devices") == "1";
  }));
  // Exactly one TCP client, the daemon, because the test's own client uses the Unix socket (see
  // the next test).
  EXPECT_EQ(client_count(*server_, " addr=127.0.0.1:"), 1);
}

TEST_F(NodeheraldWithServer, ConnectsOverTheUnixSocketWithoutInterfaces) {
  // Without -a the daemon uses /tmp/redis.sock, where the test's own client is also connected,
  // hence 2.
  interop::Child child(argv({}));
  EXPECT_TRUE(eventually([&] { return client_count(*server_, " addr=/tmp/redis.sock") == 2; }))
      << "the daemon and this test's client";
}

// A reader of standard error that went away: the daemon's log lines fail, the daemon goes on.
TEST_F(NodeheraldWithServer, AClosedStandardErrorDoesNotEndTheDaemon) {
  // The read end is closed at once, so every write the daemon makes to stdout or stderr hits a
  // pipe with no reader. O_CLOEXEC keeps both ends out of the child, except the copies that dup2
  // makes, which lose that flag.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The daemon starts with SIGPIPE's default action, whatever this process does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // POSIX_SPAWN_SETSIGDEF applies the set, so a failed log write would raise SIGPIPE in the child
  // with its terminating default unless the daemon deals with it.
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // posix_spawn wants char* const elements, so the constant path is copied into a writable string.
  std::string program = kDaemon;
  char* const args[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kDaemon, &actions, &attributes, args, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);

  // Reaching 2 socket clients shows the daemon got past its start-up log lines.
  EXPECT_TRUE(eventually([&] { return client_count(*server_, " addr=/tmp/redis.sock") == 2; }));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; any other result means it already
  // ended.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the daemon ended with status " << status;
  // Reaps the daemon after SIGTERM so no process is left behind for later tests.
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
}

TEST_F(NodeheraldWithServer, AnInterfaceThatCannotBeOpenedEndsStartUp) {
  {
    // The braces limit CANHUB_DIR to the first two children; the last child runs without it.
    ScopedEnv hub_dir("CANHUB_DIR", hub_->dir());
    // can9 is not among the hub's buses (can0, can1), so opening it fails with "No such device".
    interop::Child child(argv({"-s", "can0", "can9"}));
    const auto [output, status] = child.finish();
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Error: Internal error occured when trying to open a CAN bus "
                          "connection. No such device, uncategorized error\n"),
              std::string::npos)
        << output;

    // A 17-character name, rejected as too long before any device is looked up.
    interop::Child too_long(argv({"-s", "can0123456789abcd"}));
    const auto [long_output, long_status] = too_long.finish();
    EXPECT_EQ(long_status, 1);
    EXPECT_NE(long_output.find("Error: Internal error occured when trying to open a CAN bus "
                               "connection. interface name too long, invalid input parameter\n"),
              std::string::npos)
        << long_output;
  }
  // Without the hub, the kernel's SocketCAN, which this machine lacks.
  interop::Child child(argv({"-s", "can0"}));
  // With CANHUB_DIR restored, the daemon logs the SocketCAN backend and then fails with "Address
  // family not supported by protocol", since this kernel has no SocketCAN.
  const auto [output, status] = child.finish();
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("CAN backend: SocketCAN"), std::string::npos) << output;
  EXPECT_NE(output.find("Error: Internal error occured when trying to open a CAN bus connection. "
                        "Address family not supported by protocol"),
            std::string::npos)
      << output;
}

}  // namespace
