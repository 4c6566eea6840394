// Threads of a module's own that write dictionary objects, through a real server and the writer
// probe: such a thread never waits for the server's global lock, so a command may join it in the
// middle of its writes; a fork never catches one holding an object's mutex; and what it writes
// reaches the append-only file and replicas through the main thread, so snapshots, rewrites,
// restarts and full syncs keep the last values written.
//
// Every wait is bounded (command timeouts, deadlines), so a deadlock fails a test instead of
// hanging it.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "odstore_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::ObjectKind;
using odtest::def;
using odtest::kContinuous;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using odtest::value_text;
using testsupport::wait_until;
using Clock = std::chrono::steady_clock;

RedisServer::Options probe_server(std::string name, int port = 0) {
  auto options = odtest::odstore_server_options(std::move(name), port);
  options.modules.push_back({WRITER_PROBE_PATH, {}});
  // A server that hangs is killed soon after a test failed on it.
  options.stop_timeout = 5s;
  return options;
}

// What a PLC program's threads write: two objects, subindices 1 and 2 retained, 3 volatile.
const std::vector<std::string> kObjects = {"Plc/Inputs", "Plc/Outputs"};

void add_objects(RedisClient& c) {
  for (const auto& key : kObjects)
    odtest::add_object(c, key, ObjectKind::record(),
                       {def(1, std::uint32_t{0}, Access::ReadWrite, 1),
                        def(2, std::uint32_t{0}, Access::ReadWrite, 2),
                        def(3, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile)});
}

// One thread of the probe per writer, writing first, first + 1, ...
struct Writer {
  std::string job, key;
  std::uint8_t subindex;
  std::uint32_t first;
};
const std::vector<Writer> kWriters = {{"in-1", "Plc/Inputs", 1, 1'000'000},
                                      {"in-2", "Plc/Inputs", 2, 2'000'000},
                                      {"in-3", "Plc/Inputs", 3, 3'000'000},
                                      {"out-1", "Plc/Outputs", 1, 4'000'000}};

// The value of every subindex of the objects, "key/s Uint32(n)".
using Values = std::vector<std::string>;

Values values(RedisClient& c) {
  Values out;
  for (const auto& key : kObjects)
    for (std::uint8_t s : {1, 2, 3})
      out.push_back(key + "/" + std::to_string(s) + " " + value_text(c, key, s));
  return out;
}

// What values() reads once the writers wrote `last` (one per writer); volatile subindices hold
// their last value while the server runs and their default after a restart or on a replica.
Values expected(const std::vector<std::uint32_t>& last, bool volatile_kept) {
  Values out;
  for (const auto& key : kObjects)
    for (std::uint8_t s : {1, 2, 3}) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < kWriters.size(); ++i)
        if (kWriters[i].key == key && kWriters[i].subindex == s) v = last[i];
      if (s == 3 && !volatile_kept) v = 0;
      out.push_back(key + "/" + std::to_string(s) + " Uint32(" + std::to_string(v) + ")");
    }
  return out;
}

void start_writers(RedisClient& c, std::uint32_t count = kContinuous) {
  for (const auto& w : kWriters)
    ASSERT_TRUE(c.command({"WPROBE.START", w.job, w.key, std::to_string(w.subindex),
                           std::to_string(w.first), std::to_string(count), "0"})
                    .is_ok());
  // Every writer has stored a value.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& w : kWriters)
          if (value_text(c, w.key, w.subindex) == "Uint32(0)") return false;
        return true;
      },
      5s));
}

// The value each writer last stored, in kWriters' order (0 for a value that cannot be read).
std::vector<std::uint32_t> stored(RedisClient& c) {
  std::vector<std::uint32_t> out;
  for (const auto& w : kWriters) {
    const std::string v = value_text(c, w.key, w.subindex);
    out.push_back(v.starts_with("Uint32(") ? static_cast<std::uint32_t>(std::stoul(v.substr(7)))
                                           : 0);
  }
  return out;
}

// Waits until every writer has stored `count` more values than it held when this was called.
void wait_for_writes(RedisClient& c, std::uint32_t count) {
  const auto from = stored(c);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = stored(c);
        for (std::size_t i = 0; i < now.size(); ++i)
          if (now[i] < from[i] + count) return false;
        return true;
      },
      10s))
      << "the writers stopped writing";
}

// A job's outcome once it is done: [written, failed, last error, finished]; nil when it still
// ran after 10 s.
Reply join(RedisClient& c, const std::string& job) {
  Reply r;
  const bool done = wait_until(
      [&] {
        r = c.command({"WPROBE.JOIN", job});
        return !(r.is_status() && r.str == "running");
      },
      10s);
  return done ? r : Reply::nil();
}

// Stops every writer and answers the last value each one wrote.
std::vector<std::uint32_t> stop_writers(RedisClient& c) {
  std::vector<std::uint32_t> last;
  for (const auto& w : kWriters) EXPECT_TRUE(c.command({"WPROBE.STOP", w.job}).is_ok());
  for (const auto& w : kWriters) {
    const Reply r = join(c, w.job);
    EXPECT_TRUE(r.is_array() && r.size() == 4 && r[0].integer > 0 && r[1].integer == 0)
        << w.job << ": " << r.to_string();
    last.push_back(
        r.is_array() && r.size() == 4 ? w.first + static_cast<std::uint32_t>(r[0].integer) - 1 : 0);
  }
  return last;
}

// The main thread replicates what a finished thread wrote within one turn of its event loop: a
// round trip lets that turn pass.
void settle(RedisClient& c) {
  EXPECT_EQ(c.command({"PING"}), Reply::status("PONG"));
}

class ThreadWritesTest : public odtest::OdstoreTest {
 protected:
  RedisServer::Options server_options() override { return probe_server("thread-writes"); }
  void SetUp() override {
    OdstoreTest::SetUp();
    // A deadlocked server must fail the test, not hang it.
    client_->set_command_timeout(5s);
    add_objects(*client_);
  }
};

// ---------------------------------------------------------------------------------------------

// A command that stops a module's threads joins them on the main thread while holding the global
// lock. A writer in the middle of its retained writes carries on without that lock, so the join
// returns, and the main thread then replicates the writer's last value.
TEST_F(ThreadWritesTest, ACommandThatJoinsAWriterInTheMiddleOfItsWritesReturns) {
  // A writer without end, told by the joining command to write this many more before it ends.
  constexpr std::uint32_t kMore = 100'000;
  ASSERT_TRUE(client_
                  ->command({"WPROBE.START", "plc", "Plc/Inputs", "1", "1",
                             std::to_string(kContinuous), "0"})
                  .is_ok());
  // The writer counts a write once it is stored: a stored 2 means the count has passed 0.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string v = value_text(*client_, "Plc/Inputs", 1);
        return v != "Uint32(0)" && v != "Uint32(1)";
      },
      5s));

  const auto began = Clock::now();
  const Reply r = client_->command({"WPROBE.WAIT", "plc", std::to_string(kMore)});
  ASSERT_TRUE(r.is_array() && r.size() == 5) << r.to_string();
  EXPECT_EQ(r[1].integer, 0) << r[2].str;
  EXPECT_GT(r[4].integer, 0);
  EXPECT_GE(r[0].integer, r[4].integer + kMore) << "the writer stopped while the command joined it";
  std::cout << "[ info ] joined after " << r[4].integer << " writes, "
            << r[0].integer - r[4].integer << " more during the join, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms\n";

  const std::string last = "Uint32(" + std::to_string(r[0].integer) + ")";
  settle(*client_);
  EXPECT_EQ(value_text(*client_, "Plc/Inputs", 1), last);
  server_->restart();
  client_->reconnect();
  EXPECT_EQ(value_text(*client_, "Plc/Inputs", 1), last);
}

// The child of a fork locks object mutexes to serialise the objects. A thread that holds one (here
// inside a write callback that takes 300 ms) keeps the fork waiting until its section ends, so
// the child never finds a mutex held by a thread it lacks: the snapshot and the rewrite complete,
// and the server answers again as soon as the section is over.
TEST_F(ThreadWritesTest, AForkWaitsUntilNoThreadHoldsAnObjectMutex) {
  struct Case {
    const char* command;
    const char* in_progress;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"BGSAVE", "rdb_bgsave_in_progress", "rdb_last_bgsave_status"},
      {"BGREWRITEAOF", "aof_rewrite_in_progress", "aof_last_bgrewrite_status"},
  };
  ASSERT_TRUE(client_->command({"WPROBE.WRITECB", "Plc/Inputs", "1", "0", "HOLD", "300"}).is_ok());
  int job = 0;
  long long calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = "hold-" + std::to_string(++job);
    ASSERT_TRUE(client_->command({"WPROBE.START", id, "Plc/Inputs", "1", "1", "2", "0"}).is_ok());
    // The first write is inside the callback: the thread holds the object's mutex.
    ASSERT_TRUE(wait_until(
        [&] {
          const Reply r = client_->command({"WPROBE.RECORDED", "Plc/Inputs", "1"});
          return r.is_array() && r.size() == 2 && r[0].integer > calls;
        },
        5s));

    const auto sent = Clock::now();
    const Reply started = client_->command({c.command});
    const auto answered = Clock::now() - sent;
    ASSERT_TRUE(started.is_status()) << started.to_string();
    // The rest of the 300 ms section, then the fork: 300 ms at most under a full build on every
    // core.
    EXPECT_LT(answered, 2s);
    ASSERT_TRUE(wait_until([&] { return odtest::info_field(*client_, c.in_progress) == "0"; }, 10s))
        << "the forked child never finished";
    EXPECT_EQ(odtest::info_field(*client_, c.status), "ok");

    std::cout << "[ info ] " << c.command << " answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms\n";

    const Reply done = join(*client_, id);
    ASSERT_TRUE(done.is_array() && done.size() == 4) << done.to_string();
    EXPECT_EQ(done[0].integer, 2);
    EXPECT_EQ(done[1].integer, 0) << done[2].str;
    calls += 2;
  }
  EXPECT_TRUE(server_->alive());
}

// After the writers stop, a restart from the append-only file gives every retained subindex the
// last value written to it (and every volatile one its default), whether or not snapshots and
// rewrites ran while they wrote or after.
TEST_F(ThreadWritesTest, ARestartKeepsTheLastValuesThreadsWrote) {
  enum class Forks { None, WhileWriting, AfterWriting };
  struct Case {
    const char* what;
    Forks forks;
  };
  const std::vector<Case> cases = {
      {"no rewrite", Forks::None},
      {"snapshots and rewrites while the threads write", Forks::WhileWriting},
      {"a rewrite after the threads stopped", Forks::AfterWriting},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      server_->wipe();
      server_->start();
      client_->reconnect();
      add_objects(*client_);
    }
    first = false;

    start_writers(*client_);
    if (c.forks == Forks::WhileWriting) {
      for (int i = 0; i < 2; ++i) {
        odtest::background_save(*client_);
        odtest::rewrite_aof(*client_);
      }
    } else {
      wait_for_writes(*client_, 1000);
    }
    const auto last = stop_writers(*client_);
    settle(*client_);
    EXPECT_EQ(values(*client_), expected(last, true));
    if (c.forks == Forks::AfterWriting) odtest::rewrite_aof(*client_);

    server_->restart();
    client_->reconnect();
    EXPECT_EQ(values(*client_), expected(last, false));
  }
}

// A thread's last write reaches the append-only file in the turn it wakes the main thread: no
// command has to follow for it to get there.
TEST_F(ThreadWritesTest, AThreadsLastWriteReachesTheAppendOnlyFileWithoutAnotherCommand) {
  constexpr std::uint32_t kFirst = 7'000'000, kCount = 300;
  ASSERT_TRUE(client_
                  ->command({"WPROBE.START", "plc", "Plc/Inputs", "1", std::to_string(kFirst),
                             std::to_string(kCount), "0"})
                  .is_ok());
  const std::string last = odstore::encode_to_string(
      odstore::SetSubindexRequest{"Plc/Inputs", false, 1, std::uint32_t{kFirst + kCount - 1}});
  const auto in_file = [&] {
    try {
      for (const auto& command : testsupport::parse_aof_commands(server_->aof_contents()))
        if (command == std::vector<std::string>{"SET_SUBINDEX", last}) return true;
    } catch (const std::runtime_error&) {
      // Read while the server was appending: the last command is not whole yet.
    }
    return false;
  };
  // Only the file is read until the value is there.
  EXPECT_TRUE(wait_until(in_file, 10s));
  const Reply r = join(*client_, "plc");
  ASSERT_TRUE(r.is_array() && r.size() == 4) << r.to_string();
  EXPECT_EQ(r[0].integer, kCount);
}

// A command that stops the writers (joining them on the main thread) and a shutdown right after
// it, in one go: the last values the writers stored, which the main thread had not replicated yet,
// must still be in the append-only file.
TEST_F(ThreadWritesTest, AShutdownRightAfterTheWritersStopKeepsTheirLastValues) {
  client_->append({"WPROBE.START", "plc", "Plc/Inputs", "1", "1", "100000", "0"});
  client_->append({"WPROBE.WAIT", "plc"});
  client_->append({"SHUTDOWN", "NOSAVE"});
  // The server ends before it sends the replies.
  for (int i = 0; i < 3; ++i) client_->get_reply();
  ASSERT_TRUE(wait_until([&] { return !server_->alive(); }, 5s));

  server_->start();
  client_->reconnect();
  EXPECT_EQ(value_text(*client_, "Plc/Inputs", 1), "Uint32(100000)");
}

// While clients are paused for writes (as a failover or a shutdown waiting for its replicas pause
// them), nothing may be propagated: the writes of threads wait in the queue, the server stays up,
// and they reach the append-only file once the pause ends.
TEST_F(ThreadWritesTest, WritesDuringAClientPauseReplicateWhenItEnds) {
  start_writers(*client_);
  // Ended by UNPAUSE once the threads have written during it; the time only bounds a failed test.
  // (The server ends itself on a command propagated while clients are paused.)
  ASSERT_TRUE(client_->command({"CLIENT", "PAUSE", "10000", "WRITE"}).is_ok());
  wait_for_writes(*client_, 1000);
  ASSERT_TRUE(client_->command({"CLIENT", "UNPAUSE"}).is_ok());
  const auto last = stop_writers(*client_);
  settle(*client_);
  ASSERT_TRUE(server_->alive());
  server_->restart();
  client_->reconnect();
  EXPECT_EQ(values(*client_), expected(last, false));
}

// A replica whose full sync runs while threads write on the master, and which then follows their
// writes through the replication stream, ends with the master's retained values.
TEST(ThreadWritesReplication, AReplicaConvergesToWhatThreadsWrite) {
  constexpr int kMasterPort = 16379;
  auto master_options = probe_server("master", kMasterPort);
  auto replica_options = odtest::odstore_server_options("replica");
  odtest::set_up_replication(master_options, replica_options);
  RedisServer master(master_options);
  RedisServer replica(replica_options);
  master.start();
  RedisClient m = master.client();
  m.set_command_timeout(5s);
  add_objects(m);

  start_writers(m);
  replica.start();
  RedisClient r = replica.client();
  ASSERT_TRUE(wait_until(
      [&] {
        return r.command({"INFO", "replication"}).str.find("master_link_status:up") !=
               std::string::npos;
      },
      10s))
      << "the full sync never completed";
  // The writers go on after the sync: the stream carries those writes.
  wait_for_writes(m, 1000);
  const auto last = stop_writers(m);
  settle(m);
  EXPECT_EQ(values(m), expected(last, true));
  EXPECT_TRUE(wait_until([&] { return values(r) == expected(last, false); }, 10s))
      << testing::PrintToString(values(r)) << "\n"
      << testing::PrintToString(expected(last, false));
  EXPECT_TRUE(master.alive());
  EXPECT_TRUE(replica.alive());
}

}  // namespace
