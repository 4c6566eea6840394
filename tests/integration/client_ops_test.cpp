// The object library's client side through a real server: a test module (writer_probe) writes
// objects in process from its commands and from threads of its own, installs callbacks and
// observers, and the tests check what clients read, what observers hear and what reaches the
// append-only file and replicas.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "odstore_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::Command;
using odtest::def;
using odtest::hex_of;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using testsupport::hex;
using testsupport::wait_until;

constexpr odstore::Retention kRetained = 1;
constexpr odstore::Retention kRetainedToo = 2;

RedisServer::Options probe_server(std::string name, int port = 0) {
  auto options = odtest::odstore_server_options(std::move(name), port);
  options.modules.push_back({WRITER_PROBE_PATH, {}});
  // A server that hangs is killed soon after a test failed on it.
  options.stop_timeout = 5s;
  return options;
}

std::string enc(const SubindexValue& v) {
  return odstore::encode_to_string(v);
}

// GET_SUBINDEX reply of a successful read of `v`.
std::string read_of(const SubindexValue& v) {
  return hex(std::string(1, '\0') + enc(v));
}

std::string get(RedisClient& c, std::string_view key, std::uint8_t s) {
  return hex_of(odtest::call(c, "GET_SUBINDEX", odstore::GetSubindexRequest{key, false, s}));
}

// Replicated commands in readable form; SET_SUBINDEX and SET_SUBINDICES arguments decoded.
std::vector<std::string> described(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const auto& cmd : commands) {
    if (cmd.size() == 2 && cmd[0] == "SET_SUBINDEX") {
      auto r = odstore::decode_from<odstore::SetSubindexRequest>(cmd[1]);
      if (!r) {
        out.push_back("SET_SUBINDEX (undecodable) " + hex(cmd[1]));
        continue;
      }
      out.push_back("SET_SUBINDEX " + std::string(r->key) + " " +
                    (r->check_access ? "checked " : "unchecked ") + std::to_string(r->subindex) +
                    " " + odstore::debug_string(r->value));
    } else if (cmd.size() == 2 && cmd[0] == "SET_SUBINDICES") {
      auto r = odstore::decode_from<odstore::SetSubindicesRequest>(cmd[1]);
      if (!r) {
        out.push_back("SET_SUBINDICES (undecodable) " + hex(cmd[1]));
        continue;
      }
      std::string line =
          "SET_SUBINDICES " + std::string(r->key) + (r->check_access ? " checked" : " unchecked");
      for (const auto& [sub, value] : r->values)
        line += " " + std::to_string(sub) + " " + odstore::debug_string(value);
      out.push_back(line);
    } else {
      std::string line = cmd.empty() ? "(empty)" : cmd[0];
      for (std::size_t i = 1; i < cmd.size(); ++i) line += " [" + hex(cmd[i]) + "]";
      out.push_back(line);
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// A finished job's WPROBE.JOIN reply without its finishing time: [written, failed, last error].
Reply outcome(Reply joined) {
  if (joined.is_array() && joined.size() == 4) {
    joined.elements.pop_back();
  }
  return joined;
}

// Polls WPROBE.JOIN until the job is done; answers its outcome.
Reply join(RedisClient& c, const std::string& job) {
  Reply r;
  const bool done = wait_until(
      [&] {
        r = c.command({"WPROBE.JOIN", job});
        return !(r.is_status() && r.str == "running");
      },
      10s);
  EXPECT_TRUE(done) << "job " << job << " still running";
  return outcome(r);
}

Reply finished(long long written) {
  return Reply::array({Reply::number(written), Reply::number(0), Reply::bulk("")});
}

// Whoever writes a subindex in process: a command of the probe, or a thread of its own.
enum class Writer { Command, Thread };

const char* name_of(Writer w) {
  return w == Writer::Command ? "command" : "thread";
}

class ClientOpsTest : public odtest::OdstoreTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RedisServer>(probe_server("client-ops"));
    server_->start();
    client_ = std::make_unique<RedisClient>(server_->client());
    // A deadlocked server must fail the test, not hang it.
    client_->set_command_timeout(5s);
  }

  Reply probe(std::vector<std::string> args) { return client_->command(args); }

  // Writes Uint32 `n` into key/s the way `w` does (unchecked, mirror as given) and answers what
  // the write reported: "OK" or the error text.
  std::string write(Writer w, const std::string& key, std::uint8_t s, std::uint32_t n,
                    bool mirror = false) {
    const std::string sub = std::to_string(s);
    const std::string m = mirror ? "1" : "0";
    if (w == Writer::Command) {
      const Reply r = probe({"WPROBE.SET", key, sub, enc(n), "0", m});
      return r.is_status() ? r.str : r.to_string();
    }
    const std::string job = "job" + std::to_string(++jobs_);
    const Reply started = probe({"WPROBE.START", job, key, sub, std::to_string(n), "1", m});
    if (!started.is_ok()) return started.to_string();
    const Reply r = join(*client_, job);
    settle();
    if (r == finished(1)) return "OK";
    return r.to_string();
  }

  // The main thread replicates what a finished thread wrote within one turn of its event loop:
  // a round trip lets that turn pass, so that the next marker follows the replication.
  void settle() { EXPECT_EQ(probe({"PING"}), Reply::status("PONG")); }

  Lines drain(const std::string& key) {
    const Reply r = probe({"WPROBE.DRAIN", key});
    Lines plain, mirror;
    if (!r.is_array() || r.size() != 2) return {"bad DRAIN reply " + r.to_string()};
    for (const auto& e : r[0].elements) plain.push_back(e.str);
    for (const auto& e : r[1].elements) mirror.push_back("mirror " + e.str);
    plain.insert(plain.end(), mirror.begin(), mirror.end());
    return plain;
  }

  int jobs_ = 0;
};

// ---------------------------------------------------------------------------------------------

TEST(ClientOpsLoad, ProbeNeedsTheStoreLoadedFirstAndStaysLoaded) {
  RedisServer::Options options;
  options.name = "load-order";
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();

  const Reply early = client.command({"MODULE", "LOAD", WRITER_PROBE_PATH});
  EXPECT_TRUE(early.is_error()) << early.to_string();
  EXPECT_NE(server.log_text().find("Failed to access CANOPEN_KEYS: Shared API is not registered"),
            std::string::npos)
      << server.log_text();

  ASSERT_TRUE(client.command({"MODULE", "LOAD", ODSTORE_MODULE_PATH}).is_ok());
  ASSERT_TRUE(client.command({"MODULE", "LOAD", WRITER_PROBE_PATH}).is_ok());
  // The registry it took is the live one.
  ASSERT_EQ(
      odtest::call(client, "ADD_INDEX", odstore::AddIndexRequest{"V", ObjectKind::var(), "", ""})
          .str,
      std::string(1, '\0'));
  ASSERT_EQ(hex_of(odtest::call(client, "ADD_SUBINDEX",
                                odstore::AddSubindexRequest{"V", def(0, std::uint32_t{1})})),
            "00");
  EXPECT_TRUE(client.command({"WPROBE.SET", "V", "0", enc(std::uint32_t{2}), "0", "0"}).is_ok());
  EXPECT_EQ(get(client, "V", 0), read_of(std::uint32_t{2}));

  const Reply unload = client.command({"MODULE", "UNLOAD", "WriterProbe"});
  EXPECT_TRUE(unload.is_error()) << unload.to_string();
  EXPECT_TRUE(server.alive());
}

// ---------------------------------------------------------------------------------------------

// Every way of writing in process replicates a stored new value of a retained subindex as one
// SET_SUBINDEX, and nothing for an unchanged value or a volatile subindex.
TEST_F(ClientOpsTest, InProcessWritesReplicateLikeSetSubindex) {
  add_object("Obj", ObjectKind::record(),
             {def(1, std::uint32_t{0}, Access::ReadWrite, kRetained),
              def(2, std::uint32_t{0}, Access::ReadWrite, kRetainedToo),
              def(3, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile)});
  ASSERT_TRUE(probe({"WPROBE.OBSERVE", "Obj"}).is_ok());
  replicated();

  std::uint32_t n = 100;
  for (Writer w : {Writer::Command, Writer::Thread}) {
    SCOPED_TRACE(name_of(w));
    n += 100;
    for (std::uint8_t s : {1, 2}) {
      SCOPED_TRACE(int(s));
      const std::string ss = std::to_string(s);
      ASSERT_EQ(write(w, "Obj", s, n), "OK");
      EXPECT_EQ(described(replicated()),
                Lines{"SET_SUBINDEX Obj unchecked " + ss + " Uint32(" + std::to_string(n) + ")"});
      EXPECT_EQ(get(*client_, "Obj", s), read_of(n));
      EXPECT_EQ(drain("Obj"), Lines{"Obj|" + ss + "|Uint32(" + std::to_string(n) + ")"});

      // The same value again: nothing stored, nobody notified, nothing replicated.
      ASSERT_EQ(write(w, "Obj", s, n), "OK");
      EXPECT_EQ(described(replicated()), Lines{});
      EXPECT_EQ(drain("Obj"), Lines{});
    }

    // A volatile subindex takes the value and notifies, but replicates nothing.
    ASSERT_EQ(write(w, "Obj", 3, n), "OK");
    EXPECT_EQ(described(replicated()), Lines{});
    EXPECT_EQ(get(*client_, "Obj", 3), read_of(n));
    EXPECT_EQ(drain("Obj"), Lines{"Obj|3|Uint32(" + std::to_string(n) + ")"});
  }

  // Failures replicate nothing and report the object error.
  EXPECT_EQ(write(Writer::Command, "Obj", 9, 1), "-ERR ObjectError(SubindexDoesNotExist)");
  EXPECT_EQ(write(Writer::Command, "Absent", 1, 1), "-ERR DoesNotExist");
  EXPECT_EQ(probe({"WPROBE.SET", "Obj", "1", enc(std::uint16_t{1}), "0", "0"}).to_string(),
            "-ERR ObjectError(WrongDataType)");
  const Reply failed_job = [&] {
    EXPECT_TRUE(probe({"WPROBE.START", "bad", "Obj", "9", "1", "2", "0"}).is_ok());
    return join(*client_, "bad");
  }();
  EXPECT_EQ(failed_job, Reply::array({Reply::number(0), Reply::number(2),
                                      Reply::bulk("ObjectError(SubindexDoesNotExist)")}));
  EXPECT_EQ(described(replicated()), Lines{});
}

TEST_F(ClientOpsTest, CheckedInProcessWritesCarryTheFlagAndHonourAccess) {
  add_object("Obj", ObjectKind::record(),
             {def(1, std::string("a"), Access::WriteOnly, kRetained),
              def(2, std::int8_t{0}, Access::ReadOnly, kRetained)});
  replicated();

  EXPECT_TRUE(probe({"WPROBE.SET", "Obj", "1", enc(std::string("b")), "1", "0"}).is_ok());
  EXPECT_EQ(described(replicated()), Lines{"SET_SUBINDEX Obj checked 1 String(\"b\")"});

  EXPECT_EQ(probe({"WPROBE.SET", "Obj", "2", enc(std::int8_t{-5}), "1", "0"}).to_string(),
            "-ERR ObjectError(SubindexIsReadOnly)");
  EXPECT_EQ(described(replicated()), Lines{});
  EXPECT_TRUE(probe({"WPROBE.SET", "Obj", "2", enc(std::int8_t{-5}), "0", "0"}).is_ok());
  EXPECT_EQ(described(replicated()), Lines{"SET_SUBINDEX Obj unchecked 2 Int8(-5)"});
}

// A thread of a module's own never waits for the global lock: a command that holds it while it
// joins the thread returns once the thread's writes are done. Its retained values reach the
// append-only file once the main thread is free again, as one command per object carrying the
// last value of each subindex it wrote, however many writes came before; volatile values never do.
TEST_F(ClientOpsTest, ThreadsNeverWaitForTheGlobalLockAndTheMainThreadReplicatesTheirWrites) {
  add_object("Obj", ObjectKind::record(),
             {def(1, std::uint32_t{0}, Access::ReadWrite, kRetained),
              def(2, std::uint32_t{0}, Access::ReadWrite, kRetainedToo),
              def(3, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile)});
  add_object("Other", ObjectKind::record(), {def(1, std::uint32_t{0})});
  replicated();

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint8_t>> writes;  // one thread each
    std::uint32_t count;
    Lines replicated;  // sorted: the threads decide which object comes first
  };
  const std::vector<Case> cases = {
      {"one value", {{"Obj", 1}}, 1, {"SET_SUBINDEX Obj unchecked 1 Uint32(100)"}},
      {"one volatile value", {{"Obj", 3}}, 1, {}},
      {"a thousand values", {{"Obj", 1}}, 1000, {"SET_SUBINDEX Obj unchecked 1 Uint32(1099)"}},
      {"every subindex and another object",
       {{"Obj", 1}, {"Obj", 2}, {"Obj", 3}, {"Other", 1}},
       1000,
       {"SET_SUBINDEX Other unchecked 1 Uint32(1099)",
        "SET_SUBINDICES Obj unchecked 1 Uint32(1099) 2 Uint32(1099)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One pipeline: the server takes every command in one go, so the threads start and are joined
    // while commands hold the lock. A thread that waited for it would never end, and the joining
    // command never answer (the command timeout fails the test).
    for (std::size_t i = 0; i < c.writes.size(); ++i)
      client_->append({"WPROBE.START", "job" + std::to_string(i), c.writes[i].first,
                       std::to_string(c.writes[i].second), "100", std::to_string(c.count), "0"});
    for (std::size_t i = 0; i < c.writes.size(); ++i)
      client_->append({"WPROBE.WAIT", "job" + std::to_string(i)});
    for (std::size_t i = 0; i < c.writes.size(); ++i) ASSERT_TRUE(client_->get_reply().is_ok());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const Reply r = client_->get_reply();
      ASSERT_TRUE(r.is_array() && r.size() == 5) << r.to_string();
      EXPECT_EQ(Reply::array({r[0], r[1], r[2]}), finished(c.count));
    }
    settle();
    Lines got = described(replicated());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.replicated);
    const std::uint32_t last = 100 + c.count - 1;
    for (const auto& [key, s] : c.writes) EXPECT_EQ(get(*client_, key, s), read_of(last));
  }
  EXPECT_EQ(server_->output_text().find("not replicated"), std::string::npos)
      << server_->output_text();

  // What the file holds replays into the values the threads wrote, the volatile one aside.
  server_->restart();
  client_->reconnect();
  EXPECT_EQ(get(*client_, "Obj", 1), read_of(std::uint32_t{1099}));
  EXPECT_EQ(get(*client_, "Obj", 2), read_of(std::uint32_t{1099}));
  EXPECT_EQ(get(*client_, "Obj", 3), read_of(std::uint32_t{0}));
  EXPECT_EQ(get(*client_, "Other", 1), read_of(std::uint32_t{1099}));
}

// What the master writes in process reaches a replica through the command stream.
TEST(ClientOpsReplication, ReplicaReceivesInProcessWrites) {
  constexpr int kMasterPort = 16379;
  auto master_options = probe_server("master", kMasterPort);
  auto replica_options = odtest::odstore_server_options("replica");
  odtest::set_up_replication(master_options, replica_options);
  RedisServer master(master_options);
  RedisServer replica(replica_options);
  master.start();
  replica.start();
  RedisClient m = master.client();
  RedisClient r = replica.client();
  m.set_command_timeout(5s);

  ASSERT_EQ(
      odtest::call(m, "ADD_INDEX", odstore::AddIndexRequest{"Obj", ObjectKind::record(), "", ""})
          .str,
      std::string(1, '\0'));
  ASSERT_EQ(
      hex_of(odtest::call(m, "ADD_SUBINDICES",
                          odstore::AddSubindicesRequest{
                              "Obj",
                              {def(1, std::uint32_t{0}, Access::ReadWrite, kRetained),
                               def(2, std::uint32_t{0}, Access::ReadWrite, kRetained),
                               def(3, std::uint32_t{0}, Access::ReadWrite, kRetainedToo),
                               def(4, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile)}})),
      "00 04 00 00 00 00");
  ASSERT_TRUE(wait_until([&] { return get(r, "Obj", 4) == read_of(std::uint32_t{0}); }, 10s))
      << get(r, "Obj", 4);

  ASSERT_TRUE(m.command({"WPROBE.SET", "Obj", "4", enc(std::uint32_t{44}), "0", "0"}).is_ok());
  ASSERT_TRUE(m.command({"WPROBE.SET", "Obj", "1", enc(std::uint32_t{11}), "0", "0"}).is_ok());
  ASSERT_TRUE(m.command({"WPROBE.START", "thread", "Obj", "2", "20", "3", "0"}).is_ok());
  EXPECT_EQ(join(m, "thread"), finished(3));
  ASSERT_TRUE(m.command({"WPROBE.START", "more", "Obj", "3", "30", "3", "0"}).is_ok());
  EXPECT_EQ(join(m, "more"), finished(3));

  EXPECT_TRUE(wait_until([&] { return get(r, "Obj", 3) == read_of(std::uint32_t{32}); }, 10s))
      << get(r, "Obj", 3);
  EXPECT_EQ(get(r, "Obj", 1), read_of(std::uint32_t{11}));
  EXPECT_EQ(get(r, "Obj", 2), read_of(std::uint32_t{22}));
  // Written before the others but never replicated.
  EXPECT_EQ(get(r, "Obj", 4), read_of(std::uint32_t{0}));
  EXPECT_EQ(get(m, "Obj", 4), read_of(std::uint32_t{44}));
  EXPECT_TRUE(master.alive());
  EXPECT_TRUE(replica.alive());
}

// ---------------------------------------------------------------------------------------------

TEST_F(ClientOpsTest, ReadCallbacksInstallOnceUnlessOverwrittenAndAreReleased) {
  add_object("Obj", ObjectKind::record(), {def(1, std::uint32_t{5})});
  auto read_cb = [&](std::uint8_t s, bool overwrite, std::uint32_t value) {
    return probe(
        {"WPROBE.READCB", "Obj", std::to_string(s), overwrite ? "1" : "0", "VALUE", enc(value)});
  };
  auto live = [&] { return probe({"WPROBE.LIVECB"}).integer; };

  // Refused callbacks are released at once.
  EXPECT_EQ(read_cb(4, false, 40).to_string(), "-ERR ObjectError(SubindexDoesNotExist)");
  EXPECT_EQ(live(), 0);

  EXPECT_TRUE(read_cb(1, false, 10).is_ok());
  EXPECT_EQ(get(*client_, "Obj", 1), read_of(std::uint32_t{10}));
  EXPECT_EQ(live(), 1);

  EXPECT_EQ(read_cb(1, false, 20).to_string(), "-ERR ObjectError(SubindexAlreadyExists)");
  EXPECT_EQ(get(*client_, "Obj", 1), read_of(std::uint32_t{10}));
  EXPECT_EQ(live(), 1);

  EXPECT_TRUE(read_cb(1, true, 20).is_ok());
  EXPECT_EQ(get(*client_, "Obj", 1), read_of(std::uint32_t{20}));
  EXPECT_EQ(live(), 1);  // the first one was released

  // A failing callback fails the read; the stored value was never touched, as a copy made by the
  // server, which carries no callbacks, shows.
  EXPECT_TRUE(probe({"WPROBE.READCB", "Obj", "1", "1", "FAIL", "sensor offline"}).is_ok());
  EXPECT_EQ(get(*client_, "Obj", 1), "01 04 08");
  EXPECT_EQ(client_->command({"COPY", "Obj", "Copy"}).integer, 1);
  EXPECT_EQ(get(*client_, "Copy", 1), read_of(std::uint32_t{5}));
  EXPECT_EQ(live(), 1);

  // Removing the subindex releases its callback.
  EXPECT_EQ(hex_of(call("REMOVE_SUBINDEX", odstore::RemoveSubindexRequest{"Obj", 1})), "00");
  EXPECT_EQ(live(), 0);
}

TEST_F(ClientOpsTest, WriteCallbacksTakeWritesWhichNotifyButNeverReplicate) {
  add_object("Obj", ObjectKind::record(), {def(1, std::uint32_t{5}, Access::ReadWrite, kRetained)});
  ASSERT_TRUE(probe({"WPROBE.OBSERVE", "Obj"}).is_ok());
  ASSERT_TRUE(probe({"WPROBE.MIRROR", "Obj"}).is_ok());

  EXPECT_EQ(probe({"WPROBE.WRITECB", "Obj", "3", "0", "RECORD"}).to_string(),
            "-ERR ObjectError(SubindexDoesNotExist)");
  ASSERT_TRUE(probe({"WPROBE.WRITECB", "Obj", "1", "0", "RECORD"}).is_ok());
  EXPECT_EQ(probe({"WPROBE.WRITECB", "Obj", "1", "0", "RECORD"}).to_string(),
            "-ERR ObjectError(SubindexAlreadyExists)");
  // A read callback can sit beside the write callback.
  ASSERT_TRUE(probe({"WPROBE.READCB", "Obj", "1", "0", "VALUE", enc(std::uint32_t{99})}).is_ok());
  EXPECT_EQ(probe({"WPROBE.LIVECB"}).integer, 2);
  replicated();

  auto set = [&](std::uint32_t n) {
    return hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{"Obj", false, 1, n}));
  };
  // The read callback hides the stored value; a copy made by the server carries no callbacks.
  auto stored = [&] {
    EXPECT_EQ(client_->command({"COPY", "Obj", "Peek", "REPLACE"}).integer, 1);
    return get(*client_, "Peek", 1);
  };

  ASSERT_EQ(set(7), "00");
  EXPECT_EQ(probe({"WPROBE.RECORDED", "Obj", "1"}),
            Reply::array({Reply::number(1), Reply::bulk("Uint32(7)")}));
  EXPECT_EQ(drain("Obj"), (Lines{"Obj|1|Uint32(7)", "mirror Obj|1|Uint32(7)"}));
  EXPECT_EQ(described(replicated()), Lines{});
  EXPECT_EQ(get(*client_, "Obj", 1), read_of(std::uint32_t{99}));

  // The callback also takes the stored value again, and that notifies too.
  EXPECT_EQ(set(5), "00");
  EXPECT_EQ(probe({"WPROBE.RECORDED", "Obj", "1"}),
            Reply::array({Reply::number(2), Reply::bulk("Uint32(5)")}));
  EXPECT_EQ(drain("Obj"), (Lines{"Obj|1|Uint32(5)", "mirror Obj|1|Uint32(5)"}));

  // A failing callback fails the write with CallbackFailed: no notification, no replication.
  ASSERT_TRUE(probe({"WPROBE.FAILWRITES", "Obj", "1", "1"}).is_ok());
  EXPECT_EQ(set(8), "01 04 08");
  EXPECT_EQ(probe({"WPROBE.RECORDED", "Obj", "1"}),
            Reply::array({Reply::number(3), Reply::bulk("Uint32(5)")}));
  EXPECT_EQ(drain("Obj"), Lines{});
  EXPECT_EQ(described(replicated()), Lines{});

  // In-process writes meet the callback the same way.
  EXPECT_EQ(probe({"WPROBE.SET", "Obj", "1", enc(std::uint32_t{9}), "0", "1"}).to_string(),
            "-ERR ObjectError(CallbackFailed)");
  ASSERT_TRUE(probe({"WPROBE.FAILWRITES", "Obj", "1", "0"}).is_ok());
  ASSERT_EQ(write(Writer::Thread, "Obj", 1, 9), "OK");
  EXPECT_EQ(probe({"WPROBE.RECORDED", "Obj", "1"}),
            Reply::array({Reply::number(5), Reply::bulk("Uint32(9)")}));
  EXPECT_EQ(drain("Obj"), Lines{"Obj|1|Uint32(9)"});
  EXPECT_EQ(described(replicated()), Lines{});

  // None of these writes stored anything.
  EXPECT_EQ(stored(), read_of(std::uint32_t{5}));
}

// A write callback that writes another object replicates that write once, the way its caller
// replicates: through the context a command already holds, or, on a thread of a module's own,
// through the main thread later. The outer write (taken by the callback) replicates not at all.
// Taking the global lock again there would hang the server.
TEST_F(ClientOpsTest, NestedWriteOfACallbackReplicatesThroughTheCallersContext) {
  add_object("Src", ObjectKind::record(), {def(1, std::uint32_t{0})});
  add_object("Dst", ObjectKind::record(), {def(1, std::uint32_t{0})});
  ASSERT_TRUE(probe({"WPROBE.WRITECB", "Src", "1", "0", "FORWARD", "Dst", "1"}).is_ok());
  ASSERT_TRUE(probe({"WPROBE.OBSERVE", "Dst"}).is_ok());
  replicated();

  struct Case {
    const char* writer;
    std::function<std::string(std::uint32_t)> write;
  };
  const std::vector<Case> cases = {
      {"SET_SUBINDEX",
       [&](std::uint32_t n) {
         return hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{"Src", false, 1, n}));
       }},
      {"SET_SUBINDICES",
       [&](std::uint32_t n) {
         return hex_of(
             call("SET_SUBINDICES", odstore::SetSubindicesRequest{"Src", false, {{1, n}}}));
       }},
      {"SET_SUBINDICES_BATCH",
       [&](std::uint32_t n) {
         return hex_of(call("SET_SUBINDICES_BATCH",
                            odstore::SetSubindicesBatchRequest{false, {{"Src", {{1, n}}}}}));
       }},
      {"probe command", [&](std::uint32_t n) { return write(Writer::Command, "Src", 1, n); }},
      {"probe thread", [&](std::uint32_t n) { return write(Writer::Thread, "Src", 1, n); }},
  };
  const std::vector<std::string> accepted = {"00", "00 01 00", "01 03 53 72 63 01 00", "OK", "OK"};

  std::uint32_t n = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].writer);
    ++n;
    ASSERT_EQ(cases[i].write(n), accepted[i]);
    EXPECT_EQ(described(replicated()),
              Lines{"SET_SUBINDEX Dst unchecked 1 Uint32(" + std::to_string(n) + ")"});
    EXPECT_EQ(get(*client_, "Dst", 1), read_of(n));
    EXPECT_EQ(get(*client_, "Src", 1), read_of(std::uint32_t{0}));
    EXPECT_EQ(drain("Dst"), Lines{"Dst|1|Uint32(" + std::to_string(n) + ")"});
  }
  ASSERT_TRUE(server_->alive());

  // The append-only file replays into the same state.
  server_->restart();
  client_->reconnect();
  EXPECT_EQ(get(*client_, "Dst", 1), read_of(n));
  EXPECT_EQ(get(*client_, "Src", 1), read_of(std::uint32_t{0}));
}

TEST_F(ClientOpsTest, MirrorHearsOnlyWritesThatAskForIt) {
  add_object("Obj", ObjectKind::record(), {def(1, std::uint32_t{0})});
  ASSERT_TRUE(probe({"WPROBE.OBSERVE", "Obj"}).is_ok());
  ASSERT_TRUE(probe({"WPROBE.MIRROR", "Obj"}).is_ok());

  struct Case {
    const char* what;
    std::function<std::string(std::uint32_t)> write;
    bool mirrored;
  };
  const std::vector<Case> cases = {
      {"SET_SUBINDEX",
       [&](std::uint32_t n) {
         return hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{"Obj", false, 1, n}));
       },
       true},
      {"probe command, mirror",
       [&](std::uint32_t n) { return write(Writer::Command, "Obj", 1, n, true); }, true},
      {"probe command, no mirror",
       [&](std::uint32_t n) { return write(Writer::Command, "Obj", 1, n, false); }, false},
      {"probe thread, mirror",
       [&](std::uint32_t n) { return write(Writer::Thread, "Obj", 1, n, true); }, true},
      {"probe thread, no mirror",
       [&](std::uint32_t n) { return write(Writer::Thread, "Obj", 1, n, false); }, false},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string result = c.write(n);
    ASSERT_TRUE(result == "00" || result == "OK") << result;
    const std::string note = "Obj|1|Uint32(" + std::to_string(n) + ")";
    EXPECT_EQ(drain("Obj"), (c.mirrored ? Lines{note, "mirror " + note} : Lines{note}));
  }
}

// ---------------------------------------------------------------------------------------------

// Threads of the probe write without end while a client hits the same objects with every kind of
// dictionary command; they are stopped only after the client's rounds, during which every
// writer's value must have moved on. A deadlock shows as a command timeout or a writer that never
// stops; afterwards the values agree with the last writes, and the append-only file replays into
// the same values.
TEST_F(ClientOpsTest, BackgroundWritersAndCommandsNeverDeadlock) {
  // The client runs at least kMinRounds rounds, and goes on until each writer's value has moved
  // on from what the first round read: the writers wrote while the commands ran. Writers that
  // stopped, or that waited for the client's commands to end, never get there.
  constexpr std::uint32_t kMinRounds = 300;
  // Only a deadlock reaches it: the rounds take a few seconds, on a loaded machine too.
  constexpr auto kMoveOnDeadline = 60s;
  // Writes of a writer between its pauses of a millisecond: the observers' queues, drained by
  // the client's rounds, stay short, and the writers leave the main thread room for the rounds.
  constexpr int kBurst = 50;
  const std::vector<std::string> keys = {"Stress/0", "Stress/1"};
  for (const auto& key : keys) {
    add_object(key, ObjectKind::record(),
               {def(1, std::uint32_t{0}), def(2, std::uint32_t{0}), def(3, std::uint32_t{0})});
    ASSERT_TRUE(probe({"WPROBE.MIRROR", key}).is_ok());
  }
  // Writer (key, subindex) pairs: first values apart so that each write stores a new value.
  struct Job {
    std::string id, key;
    std::uint8_t subindex;
    std::uint32_t first;
  };
  const std::vector<Job> jobs = {{"w0", keys[0], 1, 1'000'000},
                                 {"w1", keys[0], 2, 2'000'000},
                                 {"w2", keys[1], 1, 3'000'000},
                                 {"w3", keys[1], 2, 4'000'000}};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& j : jobs)
    ASSERT_TRUE(probe({"WPROBE.START", j.id, j.key, std::to_string(j.subindex),
                       std::to_string(j.first), std::to_string(odtest::kContinuous),
                       j.id == "w0" ? "1" : "0", std::to_string(kBurst)})
                    .is_ok())
        << j.id;

  // The client side: every kind of command on the objects the threads write.
  std::vector<std::uint32_t> first_seen(jobs.size(), 0);
  std::vector<std::uint32_t> seen(jobs.size(), 0);
  const auto moved_on = [&] {
    for (std::size_t i = 0; i < jobs.size(); ++i)
      if (seen[i] <= first_seen[i]) return false;
    return true;
  };
  const auto deadline = start + kMoveOnDeadline;
  std::uint32_t round = 0;
  // The dictionary commands answer a bulk string starting with 00; the probe, anything but an
  // error (a lost connection is one).
  auto expect_reply = [&](const Reply& r, const char* what) {
    const bool good = r.is_string() ? r.str.starts_with(std::string(1, '\0')) : !r.is_error();
    EXPECT_TRUE(good) << what << ": " << r.to_string();
    return good;
  };
  while ((round < kMinRounds || !moved_on()) && std::chrono::steady_clock::now() < deadline) {
    ++round;
    const std::string& key = keys[round % 2];
    bool ok = true;
    ok &= expect_reply(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, 3, round}),
                       "SET_SUBINDEX");
    ok &= expect_reply(
        call("ADD_SUBINDEX", odstore::AddSubindexRequest{key, def(10, std::uint32_t{round})}),
        "ADD_SUBINDEX");
    ok &= expect_reply(call("INDEX_CONTENTS", odstore::IndexContentsRequest{key, true}),
                       "INDEX_CONTENTS");
    ok &= expect_reply(call("REMOVE_SUBINDEX", odstore::RemoveSubindexRequest{key, 10}),
                       "REMOVE_SUBINDEX");
    ok &= expect_reply(probe({"WPROBE.OBSERVE", key}), "WPROBE.OBSERVE");
    ok &= expect_reply(probe({"WPROBE.DRAIN", key}), "WPROBE.DRAIN");
    // What the threads wrote only grows.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Reply r =
          call("GET_SUBINDEX", odstore::GetSubindexRequest{jobs[i].key, false, jobs[i].subindex});
      ASSERT_TRUE(r.is_string() && r.str.size() > 1 && r.str[0] == 0) << r.to_string();
      const auto value = odstore::decode_from<SubindexValue>(std::string_view(r.str).substr(1));
      ASSERT_TRUE(value && std::holds_alternative<std::uint32_t>(*value)) << r.to_string();
      const std::uint32_t v = std::get<std::uint32_t>(*value);
      EXPECT_GE(v, seen[i]) << jobs[i].id;
      seen[i] = v;
      if (round == 1) first_seen[i] = v;
    }
    ASSERT_TRUE(ok) << "round " << round;
  }
  EXPECT_GE(round, kMinRounds) << "the client's rounds did not finish in time";
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_GT(seen[i], first_seen[i])
        << jobs[i].id << " wrote nothing while the client's " << round << " rounds ran";
  // Every writer still runs after the last round: none ended before it was told to.
  for (const auto& j : jobs) {
    const Reply r = probe({"WPROBE.JOIN", j.id});
    EXPECT_TRUE(r.is_status() && r.str == "running") << j.id << " ended early: " << r.to_string();
  }
  for (const auto& j : jobs) ASSERT_TRUE(probe({"WPROBE.STOP", j.id}).is_ok()) << j.id;
  std::vector<std::uint32_t> written;
  long long total = 0;
  for (const auto& j : jobs) {
    const Reply r = join(*client_, j.id);
    ASSERT_TRUE(r.is_array() && r.size() == 3 && r[0].integer > 0) << j.id << ": " << r.to_string();
    EXPECT_EQ(r[1].integer, 0) << j.id << " failed writes: " << r[2].str;
    written.push_back(static_cast<std::uint32_t>(r[0].integer));
    total += r[0].integer;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ info ] " << total << " thread writes and " << round << " client rounds in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  auto snapshot = [&] {
    std::vector<std::string> values;
    for (const auto& key : keys)
      for (std::uint8_t s : {1, 2, 3})
        values.push_back(key + " " + std::to_string(s) + " " + get(*client_, key, s));
    return values;
  };
  const auto last = [&](std::size_t job) { return jobs[job].first + written[job] - 1; };
  const std::uint32_t last_round_for[2] = {round % 2 == 0 ? round : round - 1,
                                           round % 2 == 1 ? round : round - 1};
  const std::vector<std::string> expected = {
      "Stress/0 1 " + read_of(last(0)),           "Stress/0 2 " + read_of(last(1)),
      "Stress/0 3 " + read_of(last_round_for[0]), "Stress/1 1 " + read_of(last(2)),
      "Stress/1 2 " + read_of(last(3)),           "Stress/1 3 " + read_of(last_round_for[1]),
  };
  EXPECT_EQ(snapshot(), expected);

  server_->restart();
  client_->reconnect();
  EXPECT_EQ(snapshot(), expected);
}

}  // namespace
