// Checks the integration-test harness itself against a plain redis-server (no modules).
#include <gtest/gtest.h>

#include <linux/capability.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/redis_server.hpp"

using namespace std::chrono_literals;
using testsupport::RedisClient;
using testsupport::RedisServer;
using testsupport::Reply;

namespace {

// Binary value with NUL, CR/LF and high bytes: must survive the client, the server and the AOF.
const std::string kValue("a\0b\r\n\xff\x00z", 8);

TEST(Helpers, HexAndAofParsing) {
  // hex renders each byte as two lowercase digits separated by single spaces, while unhex accepts
  // either case with or without spaces, as the "0a0B" case shows.
  EXPECT_EQ(testsupport::hex(std::string("\x01\x04\x07\x00\xff", 5)), "01 04 07 00 ff");
  EXPECT_EQ(testsupport::unhex("01 04 07 00 FF"), std::string("\x01\x04\x07\x00\xff", 5));
  EXPECT_EQ(testsupport::unhex("0a0B"), "\x0a\x0b");
  // Both an odd number of digits and a non-hex character are refused with std::invalid_argument.
  EXPECT_THROW(testsupport::unhex("0"), std::invalid_argument);
  EXPECT_THROW(testsupport::unhex("zz"), std::invalid_argument);

  // A bulk argument containing "\r\n*1\r\n" must not be mistaken for a new command.
  const std::string aof = std::string("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n#TS:1\r\n") +
                          "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$9\r\nx\r\n*1\r\nyy\r\n";
  // The SET value is declared as 9 bytes: x, CR, LF, '*', '1', CR, LF, 'y', 'y'. The parser must
  // therefore follow the length prefix rather than start a command at a line beginning with '*'.
  // The "#TS:1" annotation line must yield no command, leaving exactly two.
  const auto cmds = testsupport::parse_aof_commands(aof);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"SELECT", "0"}));
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"SET", "k", "x\r\n*1\r\nyy"}));
  // Cutting the last three bytes leaves the 9-byte bulk one byte short, which must throw rather
  // than return a partial command.
  EXPECT_THROW(testsupport::parse_aof_commands(aof.substr(0, aof.size() - 3)), std::runtime_error);
}

TEST(Harness, BinaryRoundTripSurvivesRestartAndLandsInAof) {
  RedisServer server({.name = "harness"});
  server.start();
  // The server's name chooses its directory under /tmp, and the append-only files live in
  // appendonlydir inside it.
  EXPECT_EQ(server.aof_dir(), "/tmp/harness/appendonlydir");
  RedisClient client = server.client();

  EXPECT_TRUE(client.command({"SET", "bin", kValue}).is_ok());
  EXPECT_EQ(client.command({"GET", "bin"}), Reply::bulk(kValue));
  EXPECT_TRUE(client.command({"GET", "missing"}).is_nil());
  EXPECT_TRUE(client.command({"NOSUCHCOMMAND"}).is_error("ERR unknown command"));

  // append only queues commands, and get_reply reads answers in send order, so the two INCRs
  // answer 1 and then 2.
  client.append({"INCR", "n"});
  client.append(std::vector<std::string>{"INCR", "n"});
  EXPECT_EQ(client.get_reply(), Reply::number(1));
  EXPECT_EQ(client.get_reply(), Reply::number(2));

  server.restart();
  // The restart killed the old connection; the client reports this as a reply whose text contains
  // "connection lost" instead of throwing, and reconnect is needed before further use.
  EXPECT_NE(client.command({"PING"}).str.find("connection lost"), std::string::npos);
  client.reconnect();
  EXPECT_EQ(client.command({"GET", "bin"}), Reply::bulk(kValue));
  // Both values can only come back if the restarted server replayed its append-only file.
  EXPECT_EQ(client.command({"GET", "n"}), Reply::bulk("2"));

  const auto cmds = testsupport::parse_aof_commands(server.aof_contents());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), std::vector<std::string>{"SET", "bin", kValue}),
            cmds.end());
  EXPECT_NE(server.log_text().find("ready to accept connections"), std::string::npos);
}

TEST(Harness, CrashIsDetectedAndReportedAsLostConnection) {
  RedisServer server({.name = "crashy"});
  server.start();
  RedisClient client = server.client();
  ASSERT_TRUE(server.alive());
  // kill sends the signal to the server process; afterwards alive is false and exit_description
  // starts with "killed by signal".
  server.kill(SIGSEGV);
  EXPECT_FALSE(server.alive());
  EXPECT_EQ(server.exit_description().value_or("").rfind("killed by signal", 0), 0u)
      << *server.exit_description();
  const Reply r = client.command({"PING"});
  EXPECT_TRUE(r.is_error("connection lost")) << r;
}

TEST(Harness, BadConfigFailsStartWithLogTail) {
  // An unknown directive makes the server refuse its config and exit, and start must notice that
  // and throw with a log tail naming the directive.
  RedisServer server({.name = "broken", .config = {{"no-such-directive", "1"}}});
  try {
    server.start();
    FAIL() << "start() should have thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-directive"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.alive());
}

TEST(Harness, ReplicaFollowsMasterOverTcp) {
  // Without the diskless-sync delay the first full sync waits 5 s for more replicas.
  RedisServer master(
      {.name = "master", .port = 16379, .config = {{"repl-diskless-sync-delay", "0"}}});
  RedisServer replica(
      {.name = "replica", .port = 16380, .config = {{"replicaof", "127.0.0.1 16379"}}});
  master.start();
  replica.start();
  // Built from host and port alone, without going through the server object.
  RedisClient m("127.0.0.1", 16379);
  RedisClient r = replica.client();

  ASSERT_TRUE(m.command({"SET", "replicated", kValue}).is_ok());
  // The replica copies asynchronously, so the read is polled for up to 10 s; the INFO replication
  // text is only fetched if the check fails.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return r.command({"GET", "replicated"}) == Reply::bulk(kValue);
      },
      10s))
      << r.command({"INFO", "replication"}).str;
}

// The server's environment as /proc shows it, and whether its bounding set holds CAP_SYS_TIME.
std::vector<std::string> process_environment(pid_t pid) {
  // The environ file holds NUL-separated NAME=value entries; a file that cannot be opened yields
  // an empty vector.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}
bool bounding_set_has_sys_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapBnd:", 0) == 0) {
      // substr(7) drops "CapBnd:", stoull skips the whitespace that follows and reads the hex
      // mask, and the bit numbered CAP_SYS_TIME tells whether the bounding set holds it.
      return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_TIME & 1) != 0;
    }
  }
  // A missing CapBnd line or an unreadable status file counts as not holding the capability.
  return false;
}

TEST(Harness, ServerTakesEnvironmentAndPlatformRootAndRunsWithoutSysTime) {
  ::setenv("HARNESS_REPLACED", "test", 1);
  // The server's title would overwrite what /proc shows of its environment.
  RedisServer server({.name = "harness",
                      .config = {{"set-proc-title", "no"}},
                      .environment = {{"HARNESS_ADDED", "a b"}, {"HARNESS_REPLACED", "server"}},
                      .platform_root = "/tmp/platform"});
  server.start();
  // Each entry must appear exactly once. HARNESS_REPLACED=server counting 1 while the test's own
  // value counts 0 shows the server's setting replaced the inherited one instead of sitting beside
  // it.
  const auto environment = process_environment(server.pid());
  const auto count = [&](const std::string& entry) {
    return std::count(environment.begin(), environment.end(), entry);
  };
  EXPECT_EQ(count("HARNESS_ADDED=a b"), 1);
  EXPECT_EQ(count("HARNESS_REPLACED=server"), 1);
  EXPECT_EQ(count("HARNESS_REPLACED=test"), 0);
  EXPECT_EQ(count("PLATFORM_ROOT=/tmp/platform"), 1);
  // By default the server runs with CAP_SYS_TIME removed from its bounding set, whatever the test
  // process holds.
  EXPECT_FALSE(bounding_set_has_sys_time(server.pid()));
  // Stopped before the next server, which reuses the name "harness".
  server.stop();

  // Kept only when asked, and only when this test holds it to begin with.
  RedisServer keeping(
      {.name = "harness", .config = {{"set-proc-title", "no"}}, .drop_sys_time = false});
  keeping.start();
  // A child can only keep bounding-set bits its parent has, so with drop_sys_time false the
  // server's bit must equal this test's own.
  EXPECT_EQ(bounding_set_has_sys_time(keeping.pid()), bounding_set_has_sys_time(::getpid()));
  const auto plain = process_environment(keeping.pid());
  // Without platform_root, no PLATFORM_ROOT entry reaches the server at all.
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(),
                          [](const std::string& e) { return e.rfind("PLATFORM_ROOT=", 0) == 0; }),
            0);
  ::unsetenv("HARNESS_REPLACED");
}

}  // namespace
