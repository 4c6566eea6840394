// Checks the integration-test harness itself against a plain redis-server (no modules).
#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(testsupport::hex(std::string("\x01\x04\x07\x00\xff", 5)), "01 04 07 00 ff");
  EXPECT_EQ(testsupport::unhex("01 04 07 00 FF"), std::string("\x01\x04\x07\x00\xff", 5));
  EXPECT_EQ(testsupport::unhex("0a0B"), "\x0a\x0b");
  EXPECT_THROW(testsupport::unhex("0"), std::invalid_argument);
  EXPECT_THROW(testsupport::unhex("zz"), std::invalid_argument);

  // A bulk argument containing "\r\n*1\r\n" must not be mistaken for a new command.
  const std::string aof = std::string("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n#TS:1\r\n") +
                          "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$9\r\nx\r\n*1\r\nyy\r\n";
  const auto cmds = testsupport::parse_aof_commands(aof);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"SELECT", "0"}));
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"SET", "k", "x\r\n*1\r\nyy"}));
  EXPECT_THROW(testsupport::parse_aof_commands(aof.substr(0, aof.size() - 3)), std::runtime_error);
}

TEST(Harness, BinaryRoundTripSurvivesRestartAndLandsInAof) {
  RedisServer server({.name = "harness"});
  server.start();
  EXPECT_EQ(server.aof_dir(), "/tmp/harness/appendonlydir");
  RedisClient client = server.client();

  EXPECT_TRUE(client.command({"SET", "bin", kValue}).is_ok());
  EXPECT_EQ(client.command({"GET", "bin"}), Reply::bulk(kValue));
  EXPECT_TRUE(client.command({"GET", "missing"}).is_nil());
  EXPECT_TRUE(client.command({"NOSUCHCOMMAND"}).is_error("ERR unknown command"));

  client.append({"INCR", "n"});
  client.append(std::vector<std::string>{"INCR", "n"});
  EXPECT_EQ(client.get_reply(), Reply::number(1));
  EXPECT_EQ(client.get_reply(), Reply::number(2));

  server.restart();
  EXPECT_NE(client.command({"PING"}).str.find("connection lost"), std::string::npos);
  client.reconnect();
  EXPECT_EQ(client.command({"GET", "bin"}), Reply::bulk(kValue));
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
  server.kill(SIGSEGV);
  EXPECT_FALSE(server.alive());
  EXPECT_EQ(server.exit_description().value_or("").rfind("killed by signal", 0), 0u)
      << *server.exit_description();
  const Reply r = client.command({"PING"});
  EXPECT_TRUE(r.is_error("connection lost")) << r;
}

TEST(Harness, BadConfigFailsStartWithLogTail) {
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
  RedisClient m("127.0.0.1", 16379);
  RedisClient r = replica.client();

  ASSERT_TRUE(m.command({"SET", "replicated", kValue}).is_ok());
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return r.command({"GET", "replicated"}) == Reply::bulk(kValue);
      },
      5s))
      << r.command({"INFO", "replication"}).str;
}

}  // namespace
