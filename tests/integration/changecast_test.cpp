// The change-notification socket through a real server with libodstore and libchangecast (and
// the writer probe, for writes made by another module): subscribers are plain blocking sockets
// that send raw request bytes and decode the batches with the object library.
//
// There is no reply to a subscription, so the tests learn that the server has handled a request
// from its log: a request ends with a marker key that names nothing, and once the marker's
// does-not-exist line is logged, every key before it has been handled. Likewise "nothing was
// sent" is shown by a later write that does arrive: records of one connection come in order.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "changecast/protocol.hpp"
#include "changecast_subscriber.hpp"
#include "child_process.hpp"
#include "odstore/object.hpp"
#include "odstore_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using changecast::kSocketPath;
using odstore::Access;
using odstore::Notification;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::Command;
using odtest::def;
using odtest::hex_of;
using odtest::RedisServer;
using odtest::Reply;
using odtest::Subscriber;
using odtest::subscription_request;
using testsupport::hex;

Notification rec(std::string key, std::uint8_t s, SubindexValue value) {
  return {std::move(key), s, std::move(value)};
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::string missing(std::string_view key) {
  return "ERROR changecast::server: Subscription failed: key '" + std::string(key) +
         "' does not exist";
}
std::string wrong_type(std::string_view key) {
  return "ERROR changecast::server: Subscription failed: key '" + std::string(key) +
         "' has wrong datatype";
}

RedisServer::Options changecast_options() {
  // Not named "changecast": the server's own socket would be /tmp/changecast.sock.
  auto options = odtest::odstore_server_options("notify");
  options.modules.push_back({CHANGECAST_MODULE_PATH, {}});
  options.modules.push_back({WRITER_PROBE_PATH, {}});
  // DEBUG SLEEP holds the server's global lock for as long as a test needs it held.
  options.config.emplace_back("enable-debug-command", "yes");
  return options;
}

class ChangecastTest : public odtest::OdstoreTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RedisServer>(changecast_options());
    server_->start();
    client_ = std::make_unique<odtest::RedisClient>(server_->client());
  }

  // What the modules wrote to the server's standard output.
  std::string module_log() const { return server_->output_text(); }
  std::size_t logged(std::string_view line) const { return occurrences(module_log(), line); }

  // Sends one request of `keys` followed by a marker key, and waits until the marker is handled.
  void subscribe(Subscriber& s, std::vector<std::string> keys) {
    const std::string marker = "marker/" + std::to_string(++markers_);
    keys.push_back(marker);
    s.send(subscription_request(keys));
    ASSERT_TRUE(testsupport::wait_until([&] { return logged(missing(marker)) > 0; }, 5s))
        << "the server never handled the request ending with " << marker << "\n"
        << module_log();
  }

  void set(std::string_view key, std::uint8_t s, SubindexValue value) {
    EXPECT_EQ(hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, value})), "00")
        << key << " [" << int(s) << "]";
  }

  // A VAR object holding one Unsigned32 at subindex 0.
  void add_var(std::string_view key) {
    add_object(key, ObjectKind::var(), {def(0, std::uint32_t{0})});
  }

  int markers_ = 0;
};

TEST_F(ChangecastTest, ZeroKeyAndJoinedRequestsAreEachHandledInOrder) {
  for (const char* key : {"A", "B", "C"}) add_var(key);
  Subscriber s;
  // One write: a request of no keys, then two requests.
  s.send(subscription_request({}) + subscription_request({"A"}) + subscription_request({"B"}));
  subscribe(s, {});

  set("A", 0, std::uint32_t{1});
  set("C", 0, std::uint32_t{1});  // not subscribed
  set("B", 0, std::uint32_t{1});
  set("A", 0, std::uint32_t{2});
  EXPECT_EQ(s.records(3),
            (std::vector<Notification>{rec("A", 0, std::uint32_t{1}), rec("B", 0, std::uint32_t{1}),
                                       rec("A", 0, std::uint32_t{2})}));
}

TEST_F(ChangecastTest, ARequestWrittenByteByByteIsHandledOnceWhenComplete) {
  add_var("A");
  Subscriber s;
  const std::string bytes = subscription_request({"A", "bytewise"});
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i + 1 == bytes.size()) {
      EXPECT_EQ(logged(missing("bytewise")), 0u) << "handled before its last byte";
    }
    s.send(bytes.substr(i, 1));
    std::this_thread::sleep_for(3ms);  // lets the server read each byte on its own
  }
  subscribe(s, {});
  EXPECT_EQ(logged(missing("bytewise")), 1u);

  set("A", 0, std::uint32_t{1});
  set("A", 0, std::uint32_t{2});
  EXPECT_EQ(s.records(2), (std::vector<Notification>{rec("A", 0, std::uint32_t{1}),
                                                     rec("A", 0, std::uint32_t{2})}));
}

TEST_F(ChangecastTest, AnObjectNamedTwiceIsObservedOnce) {
  add_var("A");
  Subscriber s, other;
  s.send(subscription_request({"A", "A"}));  // twice in one request
  subscribe(s, {"A"});                       // and again in another
  subscribe(other, {"A"});                   // a second connection observes on its own

  set("A", 0, std::uint32_t{1});
  set("A", 0, std::uint32_t{2});
  const std::vector<Notification> expected{rec("A", 0, std::uint32_t{1}),
                                           rec("A", 0, std::uint32_t{2})};
  EXPECT_EQ(s.records(2), expected);
  EXPECT_EQ(other.records(2), expected);
}

// A request that fails to decode ends the connection; none of its keys is handled, while the
// keys of the request before it were, whether both came in one write or in two.
TEST_F(ChangecastTest, AProtocolErrorEndsTheConnectionAndDropsTheWholeRequest) {
  add_var("A");
  for (const bool one_write : {false, true}) {
    SCOPED_TRACE(one_write ? "both requests in one write" : "one write each");
    const std::string tag = one_write ? "joined" : "apart";
    const std::string earlier = subscription_request({"A", "earlier/" + tag});
    std::string bad;
    odstore::Encoder e(bad);
    e.length(3);
    e.string("first/" + tag);
    e.string("second/" + tag);
    e.length(1);
    e.raw("\xFF");  // not UTF-8

    Subscriber s;
    if (one_write) {
      s.send(earlier + bad);
    } else {
      s.send(earlier);
      ASSERT_TRUE(
          testsupport::wait_until([&] { return logged(missing("earlier/" + tag)) > 0; }, 5s));
      set("A", 0, std::uint32_t{20});
      EXPECT_EQ(s.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{20})});
      s.send(bad);
    }
    EXPECT_TRUE(s.ended()) << "the server kept the connection open";
    EXPECT_EQ(logged(missing("earlier/" + tag)), 1u);
    EXPECT_EQ(logged(missing("first/" + tag)), 0u);
    EXPECT_EQ(logged(missing("second/" + tag)), 0u);
  }
  // The server goes on serving others.
  Subscriber next;
  subscribe(next, {"A"});
  set("A", 0, std::uint32_t{30});
  EXPECT_EQ(next.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{30})});
}

// 201 records queued while the connection's writer cannot run: the server's main thread sleeps
// inside a transaction holding the global lock, and a second connection's subscription makes the
// runtime's only worker thread wait for that lock. The transaction's writes then pile up in the
// queue and leave as one full batch and one of a single record.
TEST_F(ChangecastTest, RecordsQueuedBeforeTheWriterRunsLeaveAsBatchesOf200AndTheRest) {
  add_var("Burst");
  Subscriber s, blocker;
  subscribe(s, {"Burst"});

  constexpr std::uint32_t kWrites = 201;
  client_->append({"MULTI"});
  client_->append({"DEBUG", "SLEEP", "1"});
  for (std::uint32_t i = 1; i <= kWrites; ++i)
    client_->append({"SET_SUBINDEX",
                     odstore::encode_to_string(odstore::SetSubindexRequest{"Burst", false, 0, i})});
  ASSERT_TRUE(client_->get_reply().is_ok());
  for (std::uint32_t i = 0; i <= kWrites; ++i) ASSERT_EQ(client_->get_reply().str, "QUEUED");

  client_->append({"EXEC"});
  std::thread hold_worker([&] {
    // Once the transaction sleeps; the worker then has the rest of the second to reach the lock.
    if (testsupport::wait_until([&] { return server_->main_thread_sleeping(); }, 10s, 1ms))
      blocker.send(subscription_request({"blocker"}));
  });
  const Reply exec = client_->get_reply();
  hold_worker.join();
  ASSERT_TRUE(exec.is_array()) << exec.to_string();
  ASSERT_EQ(exec.size(), kWrites + 1);
  for (std::uint32_t i = 1; i <= kWrites; ++i) ASSERT_EQ(hex_of(exec[i]), "00") << i;

  std::vector<Notification> expected;
  for (std::uint32_t i = 1; i <= kWrites; ++i) expected.push_back(rec("Burst", 0, i));
  EXPECT_EQ(s.records(kWrites), expected);
  ASSERT_EQ(s.batches().size(), 2u);
  EXPECT_EQ(hex(s.batches()[0].count_bytes), "c8 01");
  EXPECT_EQ(s.batches()[0].size, 200u);
  EXPECT_EQ(hex(s.batches()[1].count_bytes), "01");
  EXPECT_TRUE(testsupport::wait_until([&] { return logged(missing("blocker")) == 1; }, 5s));
}

// The writes of one pipeline, handled in one turn of the server's event loop, leave for each
// watcher as one batch in write order: sent by the writer itself when the object has one
// watcher, by the worker when it has several.
TEST_F(ChangecastTest, APipelineOfWritesLeavesAsOneBatchPerWatcher) {
  constexpr std::uint32_t kWrites = 50;
  for (const std::size_t watchers : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(watchers) + " watchers");
    const std::string key = "Pipelined/" + std::to_string(watchers);
    add_var(key);
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (std::size_t i = 0; i < watchers; ++i) {
      subscribers.push_back(std::make_unique<Subscriber>());
      subscribe(*subscribers.back(), {key});
    }

    for (std::uint32_t i = 1; i <= kWrites; ++i)
      client_->append({"SET_SUBINDEX",
                       odstore::encode_to_string(odstore::SetSubindexRequest{key, false, 0, i})});
    for (std::uint32_t i = 1; i <= kWrites; ++i) ASSERT_EQ(hex_of(client_->get_reply()), "00") << i;

    std::vector<Notification> expected;
    for (std::uint32_t i = 1; i <= kWrites; ++i) expected.push_back(rec(key, 0, i));
    for (const auto& s : subscribers) {
      EXPECT_EQ(s->records(kWrites), expected);
      EXPECT_EQ(s->batches().size(), 1u);
    }
  }
}

// Which writes reach an observer: every write that stores a new value (retained or volatile),
// every write taken by a write callback, writes from another module's command and thread; not a
// write of the stored value, a refused write, nor a redefinition by CHANGE_SUBINDEX.
TEST_F(ChangecastTest, EveryAcceptedWriteAndNothingElseIsSent) {
  const std::string key = "Gerät/Drehzahl ✓";  // records carry the object's key byte for byte
  add_object(
      key, ObjectKind::record(),
      {def(1, std::uint32_t{0}, Access::ReadWrite, 1),
       def(2, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile),
       def(3, std::string(), Access::ReadWrite, 1), def(4, std::uint8_t{0}, Access::ReadOnly, 1)});
  ASSERT_TRUE(client_->command({"WPROBE.WRITECB", key, "3", "0", "RECORD"}).is_ok());
  Subscriber s;
  subscribe(s, {key});

  std::vector<Notification> expected;
  set(key, 1, std::uint32_t{5});
  expected.push_back(rec(key, 1, std::uint32_t{5}));
  set(key, 1, std::uint32_t{5});  // the stored value
  set(key, 2, std::uint32_t{7});  // volatile
  expected.push_back(rec(key, 2, std::uint32_t{7}));
  set(key, 2, std::uint32_t{7});
  EXPECT_EQ(hex_of(call("SET_SUBINDICES",
                        odstore::SetSubindicesRequest{
                            key, false, {{1, std::uint32_t{5}}, {2, std::uint32_t{8}}}})),
            "00 02 00 00");
  expected.push_back(rec(key, 2, std::uint32_t{8}));
  // Refused: read-only under an access check, and a value of the wrong type.
  EXPECT_EQ(
      hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, true, 4, std::uint8_t{1}})),
      "01 04 06");
  EXPECT_EQ(hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, 1, true})),
            "01 04 07");
  odstore::ChangeSubindexRequest change;
  change.key = key;
  change.subindex = 1;
  change.value = SubindexValue{std::uint32_t{9}};
  EXPECT_EQ(hex_of(call("CHANGE_SUBINDEX", change)), "00");
  set(key, 1, std::uint32_t{9});  // what CHANGE_SUBINDEX stored
  // A write callback takes every write, the same value included.
  set(key, 3, std::string("cb"));
  set(key, 3, std::string("cb"));
  expected.push_back(rec(key, 3, std::string("cb")));
  expected.push_back(rec(key, 3, std::string("cb")));
  // Another module, from its command and from a thread of its own.
  EXPECT_TRUE(client_
                  ->command({"WPROBE.SET", key, "1",
                             odstore::encode_to_string(SubindexValue{std::uint32_t{10}}), "0", "0"})
                  .is_ok());
  expected.push_back(rec(key, 1, std::uint32_t{10}));
  const Reply started = client_->command({"WPROBE.START", "job", key, "2", "100", "5", "0"});
  ASSERT_FALSE(started.is_error()) << started.to_string();
  for (std::uint32_t n = 100; n < 105; ++n) expected.push_back(rec(key, 2, n));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return client_->command({"WPROBE.JOIN", "job"}).is_array();
      },
      5s));
  set(key, 1, std::uint32_t{11});
  expected.push_back(rec(key, 1, std::uint32_t{11}));

  EXPECT_EQ(s.records(expected.size()), expected);
  EXPECT_TRUE(s.silent_for(300ms)) << "more records than writes";
}

TEST_F(ChangecastTest, AClientThatSendsNothingReceivesNothingAndStaysConnected) {
  add_var("A");
  Subscriber idle, s;
  subscribe(s, {"A"});
  set("A", 0, std::uint32_t{1});
  EXPECT_EQ(s.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{1})});
  EXPECT_TRUE(idle.silent_for(300ms));

  // Still connected: it can subscribe now.
  subscribe(idle, {"A"});
  set("A", 0, std::uint32_t{2});
  EXPECT_EQ(idle.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{2})});
}

// End of stream ends the connection, after a complete request and inside one alike; a cut
// request is never handled.
TEST_F(ChangecastTest, ClosingTheWritingSideEndsTheConnection) {
  add_var("A");
  {
    Subscriber s;
    subscribe(s, {"A"});
    s.shutdown_write();
    EXPECT_TRUE(s.ended());
  }
  {
    Subscriber s;
    const std::string cut = subscription_request({"A", "cut"});
    s.send(cut.substr(0, cut.size() - 1));
    s.shutdown_write();
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(logged(missing("cut")), 0u);
  }
  // Writes go on as before; only live connections hear of them.
  Subscriber live;
  subscribe(live, {"A"});
  set("A", 0, std::uint32_t{1});
  EXPECT_EQ(live.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{1})});
}

TEST_F(ChangecastTest, RefusedKeysAreLoggedOnceAndTheRestOfTheRequestIsHandled) {
  add_var("A");
  add_var("Gone");
  ASSERT_EQ(hex_of(call("REMOVE_INDEX", odstore::ObjectKeyRequest{"Gone"})), "00");
  ASSERT_TRUE(client_->command({"SET", "Plain", "text"}).is_ok());
  ASSERT_FALSE(client_->command({"HSET", "Hash", "field", "value"}).is_error());

  Subscriber s;
  subscribe(s, {"Plain", "A", "Hash", "Absent", "Gone"});
  EXPECT_EQ(logged(wrong_type("Plain")), 1u);
  EXPECT_EQ(logged(wrong_type("Hash")), 1u);
  EXPECT_EQ(logged(missing("Absent")), 1u);
  EXPECT_EQ(logged(missing("Gone")), 1u);
  EXPECT_EQ(logged("key 'A'"), 0u);

  set("A", 0, std::uint32_t{1});
  EXPECT_EQ(s.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{1})});
}

// A connection ends when an object it observes is replaced or given other subindices, however
// that happens; its client subscribes again. Connections that watch only other objects go on.
TEST_F(ChangecastTest, ReplacingAnObservedObjectEndsItsConnectionsAndNoOthers) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> replace;
  };
  // A server command; "$KEY" stands for the observed object's key.
  const auto command = [this](std::vector<std::string> words) {
    return [this, words](const std::string& key) {
      std::vector<std::string> args = words;
      for (auto& w : args)
        if (w == "$KEY") w = key;
      const Reply r = client_->command(args);
      EXPECT_FALSE(r.is_error()) << r.to_string();
    };
  };
  // A dictionary command that must succeed (its first result byte 00).
  const auto dictionary = [this](const char* name, auto make_request) {
    return [this, name, make_request](const std::string& key) {
      const Reply r = call(name, make_request(key));
      ASSERT_TRUE(r.is_string()) << r.to_string();
      EXPECT_EQ(r.str.substr(0, 1), std::string(1, '\0')) << name << ": " << hex_of(r);
    };
  };
  const std::vector<Case> cases{
      {"REMOVE_INDEX",
       dictionary("REMOVE_INDEX",
                  [](const std::string& k) { return odstore::ObjectKeyRequest{k}; })},
      {"DEL", command({"DEL", "$KEY"})},
      {"UNLINK", command({"UNLINK", "$KEY"})},
      {"RESTORE REPLACE",
       [this](const std::string& key) {
         const Reply dump = client_->command({"DUMP", key});
         ASSERT_TRUE(dump.is_string()) << dump.to_string();
         const Reply r = client_->command({"RESTORE", key, "0", dump.str, "REPLACE"});
         EXPECT_TRUE(r.is_ok()) << r.to_string();
       }},
      {"COPY REPLACE", command({"COPY", "Spare", "$KEY", "REPLACE"})},
      {"ADD_SUBINDEX", dictionary("ADD_SUBINDEX",
                                  [](const std::string& k) {
                                    return odstore::AddSubindexRequest{k, def(2, std::uint32_t{0})};
                                  })},
      {"ADD_SUBINDICES",
       dictionary("ADD_SUBINDICES",
                  [](const std::string& k) {
                    return odstore::AddSubindicesRequest{k, {def(2, std::uint32_t{0})}};
                  })},
      {"REMOVE_SUBINDEX", dictionary("REMOVE_SUBINDEX",
                                     [](const std::string& k) {
                                       return odstore::RemoveSubindexRequest{k, 1};
                                     })},
      {"REMOVE_SUBINDICES", dictionary("REMOVE_SUBINDICES",
                                       [](const std::string& k) {
                                         return odstore::RemoveSubindicesRequest{k, {1}};
                                       })},
  };
  add_object("Spare", ObjectKind::record(), {def(1, std::uint32_t{0})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("Replaced/") + c.name;
    const std::string other = std::string("Kept/") + c.name;
    add_object(key, ObjectKind::record(), {def(1, std::uint32_t{0})});
    add_object(other, ObjectKind::record(), {def(1, std::uint32_t{0})});
    Subscriber watcher, both, bystander;
    subscribe(watcher, {key});
    subscribe(both, {other, key});
    subscribe(bystander, {other});

    c.replace(key);
    EXPECT_TRUE(watcher.ended());
    EXPECT_TRUE(both.ended());
    set(other, 1, std::uint32_t{7});
    EXPECT_EQ(bystander.records(1), std::vector<Notification>{rec(other, 1, std::uint32_t{7})});
  }
  // Writes that change no subindex leave the connection open.
  add_var("Renamed");
  Subscriber renamed;
  subscribe(renamed, {"Renamed"});
  ASSERT_EQ(hex_of(call("CHANGE_INDEX", odstore::ChangeIndexRequest{"Renamed", "other", {}})),
            "00");
  set("Renamed", 0, std::uint32_t{1});
  EXPECT_EQ(renamed.records(1), std::vector<Notification>{rec("Renamed", 0, std::uint32_t{1})});
}

// Emptying the whole database, or reloading it, replaces every object: every connection ends.
TEST_F(ChangecastTest, FlushingOrReloadingTheDatabaseEndsEveryConnection) {
  for (const std::vector<std::string>& flush : {std::vector<std::string>{"FLUSHALL"},
                                                {"FLUSHALL", "ASYNC"},
                                                {"FLUSHDB"},
                                                {"DEBUG", "RELOAD"}}) {
    SCOPED_TRACE(flush[0] + (flush.size() > 1 ? " " + flush[1] : ""));
    add_var("A");
    Subscriber s;
    subscribe(s, {"A"});
    const Reply r = client_->command(flush);
    ASSERT_TRUE(r.is_ok()) << r.to_string();
    EXPECT_TRUE(s.ended());
    ASSERT_FALSE(client_->command({"FLUSHALL"}).is_error());
  }
}

// A key that named no object when it was asked for: the object that appears there later, by
// any way of creating a key, ends the connection, so its client subscribes again and finds it.
// Keys that appear elsewhere, or hold no object, do not.
TEST_F(ChangecastTest, AnObjectAppearingUnderARefusedKeyEndsTheConnection) {
  add_var("Source");
  const Reply dump = client_->command({"DUMP", "Source"});
  ASSERT_TRUE(dump.is_string()) << dump.to_string();
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> create;
  };
  const std::vector<Case> cases{
      {"ADD_INDEX", [&](const std::string& key) { add_var(key); }},
      {"COPY",
       [&](const std::string& key) {
         EXPECT_EQ(client_->command({"COPY", "Source", key}).integer, 1);
       }},
      {"RESTORE",
       [&](const std::string& key) {
         EXPECT_TRUE(client_->command({"RESTORE", key, "0", dump.str}).is_ok());
       }},
      {"over a string",
       [&](const std::string& key) {
         ASSERT_FALSE(client_->command({"DEL", key}).is_error());
         add_var(key);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("Later/") + c.name;
    const bool wrong_type_first = std::string_view(c.name) == "over a string";
    if (wrong_type_first) {
      ASSERT_TRUE(client_->command({"SET", key, "text"}).is_ok());
    }
    add_var("Watched/" + key);
    Subscriber waiting;
    subscribe(waiting, {key, "Watched/" + key});
    // Neither an unrelated object nor a plain key under the refused name ends it.
    add_var("Elsewhere/" + key);
    if (!wrong_type_first) {
      ASSERT_TRUE(client_->command({"SET", key, "text"}).is_ok());
      ASSERT_EQ(client_->command({"DEL", key}).integer, 1);
    }
    set("Watched/" + key, 0, std::uint32_t{1});
    EXPECT_EQ(waiting.records(1),
              std::vector<Notification>{rec("Watched/" + key, 0, std::uint32_t{1})});

    c.create(key);
    EXPECT_TRUE(waiting.ended());
  }
}

// A subscriber that reads nothing while 3 MiB of records pile up for it: the socket fills long
// before the writes end, yet every write is answered at once, and every record is kept.
TEST_F(ChangecastTest, AReaderThatStopsReadingDoesNotSlowWriters) {
  add_object("Big", ObjectKind::var(), {def(0, std::string(), Access::ReadWrite, 0)});
  Subscriber s;
  subscribe(s, {"Big"});

  constexpr int kWrites = 3000;
  auto value = [](int i) {
    std::string v = std::to_string(i);
    v.resize(1024, 'v');
    return v;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i)
    client_->append({"SET_SUBINDEX", odstore::encode_to_string(
                                         odstore::SetSubindexRequest{"Big", false, 0, value(i)})});
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(hex_of(client_->get_reply()), "00") << i;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The writes took 40 ms at most under a full build on every core; held up by the subscriber
  // they would wait for good.
  EXPECT_LT(elapsed, 5s) << "writes waited for the subscriber";

  const auto records = s.records(kWrites, 30s);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i)
    ASSERT_EQ(records[i], rec("Big", 0, value(i))) << "record " << i;
}

// A subscriber that never reads while far more than the server keeps for one connection piles
// up: the server ends that connection with one error line naming the client, writers were never
// held up, and the server goes on serving others.
TEST_F(ChangecastTest, ASubscriberThatNeverReadsIsEndedOnceItsQueueIsTooLong) {
  add_object("Flood", ObjectKind::var(), {def(0, std::string(), Access::ReadWrite, 0)});
  Subscriber stalled;
  subscribe(stalled, {"Flood"});

  constexpr int kWrites = 80;  // of 1 MiB each, more than the 64 MiB a connection may hold
  for (int i = 0; i < kWrites; ++i) {
    std::string value(std::size_t{1} << 20, 'f');
    value.replace(0, std::to_string(i).size(), std::to_string(i));
    client_->append({"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                         "Flood", false, 0, std::move(value)})});
  }
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(hex_of(client_->get_reply()), "00") << i;

  const std::string line = "Subscriber reads too slowly; its connection is ended";
  ASSERT_TRUE(testsupport::wait_until([&] { return logged(line) > 0; }, 10s)) << module_log();
  EXPECT_TRUE(stalled.ended(10s));
  EXPECT_EQ(logged(line), 1u);
  const std::string log = module_log();
  const std::string entry = log.substr(log.find(line));
  EXPECT_NE(entry.substr(0, entry.find('\n')).find("pid " + std::to_string(::getpid())),
            std::string::npos)
      << entry.substr(0, entry.find('\n'));

  Subscriber next;
  subscribe(next, {"Flood"});
  set("Flood", 0, std::string("after"));
  EXPECT_EQ(next.records(1), std::vector<Notification>{rec("Flood", 0, std::string("after"))});
}

// A replica's full sync replaces every object it holds: a connection to the replica that
// watches one ends, and so does one that asked for a key the sync brings.
TEST_F(ChangecastTest, AReplicasFullSyncEndsTheConnectionsToItsObjects) {
  constexpr int kMasterPort = 16481;
  auto master_options = odtest::odstore_server_options("master", kMasterPort);
  master_options.config.emplace_back("repl-diskless-sync-delay", "0");
  RedisServer master(master_options);
  master.start();
  odtest::RedisClient m = master.client();
  odtest::add_object(m, "Synced", ObjectKind::var(), {def(0, std::uint32_t{0})});

  // The replica's notification socket takes the path over from the fixture's server.
  auto replica_options = changecast_options();
  replica_options.name = "replica";
  replica_options.port = kMasterPort + 1;
  replica_options.config.emplace_back("replicaof", "127.0.0.1 " + std::to_string(kMasterPort));
  RedisServer replica(replica_options);
  replica.start();
  odtest::RedisClient r = replica.client();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return r.command({"EXISTS", "Synced"}).integer == 1;
      },
      10s));
  // Detached for a while: what the master gains meanwhile comes with the next full sync.
  ASSERT_TRUE(r.command({"REPLICAOF", "NO", "ONE"}).is_ok());
  odtest::add_object(m, "Later", ObjectKind::var(), {def(0, std::uint32_t{0})});

  Subscriber watching, waiting;
  const auto subscribe_on_replica = [&](Subscriber& s, const std::string& key) {
    const std::string marker = "replica-marker/" + key;
    s.send(subscription_request({key, marker}));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return occurrences(replica.output_text(), missing(marker)) > 0; }, 5s));
  };
  subscribe_on_replica(watching, "Synced");
  subscribe_on_replica(waiting, "Later");

  ASSERT_TRUE(r.command({"REPLICAOF", "127.0.0.1", std::to_string(kMasterPort)}).is_ok());
  EXPECT_TRUE(watching.ended(10s));
  EXPECT_TRUE(waiting.ended(10s));
  EXPECT_NE(replica.log_text().find("Full resync"), std::string::npos) << replica.log_text();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return r.command({"EXISTS", "Later"}).integer == 1;
      },
      10s))
      << replica.log_text() << replica.output_text();
}

TEST_F(ChangecastTest, LoadingAgainFailsUnloadIsRefusedAndTheFirstInstanceKeepsServing) {
  add_var("A");
  Subscriber before;
  subscribe(before, {"A"});

  const Reply again = client_->command({"MODULE", "LOAD", CHANGECAST_MODULE_PATH});
  EXPECT_TRUE(again.is_error()) << again.to_string();
  const Reply unload = client_->command({"MODULE", "UNLOAD", "Changecast"});
  EXPECT_TRUE(unload.is_error()) << unload.to_string();
  const Reply list = client_->command({"MODULE", "LIST"});
  EXPECT_EQ(occurrences(list.to_string(), "Changecast"), 1u) << list.to_string();

  Subscriber after;
  subscribe(after, {"A"});
  set("A", 0, std::uint32_t{1});
  const std::vector<Notification> expected{rec("A", 0, std::uint32_t{1})};
  EXPECT_EQ(before.records(1), expected);
  EXPECT_EQ(after.records(1), expected);
}

// Whatever is left at the socket path is replaced at load; the socket admits only the server's
// user and group.
TEST_F(ChangecastTest, TheSocketReplacesWhateverIsAtItsPath) {
  namespace fs = std::filesystem;
  add_var("A");
  for (const bool regular_file : {false, true}) {
    SCOPED_TRACE(regular_file ? "a regular file" : "a stale socket");
    server_->stop();
    fs::remove(kSocketPath);
    if (regular_file) {
      std::ofstream(kSocketPath) << "left over\n";
    } else {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un addr = odtest::notification_address();
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);  // nobody listens on it any more
    }
    server_->start();
    client_->reconnect();

    struct stat st {};
    ASSERT_EQ(::stat(kSocketPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    Subscriber s;
    subscribe(s, {"A"});
    const std::uint32_t v = regular_file ? 2 : 1;
    set("A", 0, v);
    EXPECT_EQ(s.records(1), std::vector<Notification>{rec("A", 0, v)});
  }
}

// A subscriber hears only writes accepted after its subscription, even when records of earlier
// writes to the same object are still on their way to the object's other watchers.
TEST_F(ChangecastTest, ASubscriberHearsNothingOfWritesAcceptedBeforeItsSubscription) {
  add_var("A");
  Subscriber watcher, late;
  subscribe(watcher, {"A"});
  auto set_request = [](std::uint32_t v) {
    return odstore::encode_to_string(odstore::SetSubindexRequest{"A", false, 0, v});
  };
  // The late subscription arrives while the transaction holds the server lock: its request waits
  // for the lock with the records of both writes still queued.
  client_->append({"MULTI"});
  client_->append({"SET_SUBINDEX", set_request(1)});
  client_->append({"WPROBE.SLEEP", "500"});
  client_->append({"SET_SUBINDEX", set_request(2)});
  client_->append({"EXEC"});
  std::thread during([&] {
    if (testsupport::wait_until([&] { return server_->main_thread_sleeping(); }, 10s, 1ms))
      late.send(subscription_request({"A", "late"}));
  });
  ASSERT_TRUE(client_->get_reply().is_ok());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client_->get_reply().str, "QUEUED");
  const Reply exec = client_->get_reply();
  during.join();
  ASSERT_TRUE(exec.is_array()) << exec.to_string();
  ASSERT_TRUE(testsupport::wait_until([&] { return logged(missing("late")) == 1; }, 5s));
  set("A", 0, std::uint32_t{3});
  EXPECT_EQ(watcher.records(3),
            (std::vector<Notification>{rec("A", 0, std::uint32_t{1}), rec("A", 0, std::uint32_t{2}),
                                       rec("A", 0, std::uint32_t{3})}));
  EXPECT_EQ(late.records(1), std::vector<Notification>{rec("A", 0, std::uint32_t{3})});
  EXPECT_TRUE(late.silent_for(200ms));
}

// changecast_watch as a user runs it, its standard output and error read line by line by a thread
// of its own, so that a test can wait for lines with a deadline. Dropping it ends the tool.
class WatchTool {
 public:
  WatchTool(const std::string& redis_socket, std::vector<std::string> keys)
      : child_(with_env(redis_socket, std::move(keys))), reader_([this] {
          while (auto line = child_.read_line()) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(*line));
          }
        }) {}
  ~WatchTool() {
    ::kill(child_.pid(), SIGTERM);
    reader_.join();
  }
  WatchTool(const WatchTool&) = delete;
  WatchTool& operator=(const WatchTool&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines once there are `count` of them, or as many as came within `limit`.
  std::vector<std::string> lines(std::size_t count, std::chrono::milliseconds limit) const {
    testsupport::wait_until([&] { return lines().size() >= count; }, limit);
    return lines();
  }

 private:
  // The tool finds the Redis server through REDIS_SOCKET.
  static std::vector<std::string> with_env(const std::string& redis_socket,
                                           std::vector<std::string> keys) {
    std::vector<std::string> argv = {"/usr/bin/env", "REDIS_SOCKET=" + redis_socket,
                                     CHANGECAST_WATCH_PATH};
    argv.insert(argv.end(), keys.begin(), keys.end());
    return argv;
  }

  interop::Child child_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// The notification socket tells a client nothing of the keys it refuses, so the watch tool looks
// its keys up on the server first: those that name no object or something else than a dictionary
// object are reported before the tool waits, and the others are followed.
TEST_F(ChangecastTest, TheWatchToolReportsTheKeysItCannotFollowBeforeItWaits) {
  add_var("Watched");
  ASSERT_TRUE(client_->command({"SET", "Plain", "text"}).is_ok());
  WatchTool watch(server_->socket_path(), {"Missing", "Watched", "Plain"});
  EXPECT_EQ(watch.lines(2, 10s), (std::vector<std::string>{
                                     "key 'Missing' does not exist: not followed",
                                     "key 'Plain' has wrong datatype: not followed",
                                 }));
  // Once the server has handled the subscription (it logs the last key it refused), a write of
  // the followed object shows.
  ASSERT_TRUE(testsupport::wait_until([&] { return logged(wrong_type("Plain")) > 0; }, 10s))
      << module_log();
  set("Watched", 0, std::uint32_t{7});
  EXPECT_EQ(watch.lines(3, 10s), (std::vector<std::string>{
                                     "key 'Missing' does not exist: not followed",
                                     "key 'Plain' has wrong datatype: not followed",
                                     "Watched [0] Uint32(7)",
                                 }));
}

// With no key that it can follow, the watch tool ends with status 1 after its reports instead of
// waiting for ever.
TEST_F(ChangecastTest, TheWatchToolEndsWhenItCanFollowNoKey) {
  ASSERT_TRUE(client_->command({"SET", "Plain", "text"}).is_ok());
  interop::Child watch({"/usr/bin/env", "REDIS_SOCKET=" + server_->socket_path(),
                        CHANGECAST_WATCH_PATH, "Missing", "Plain"});
  const pid_t pid = watch.pid();  // taken before the reaping thread may clear it
  auto ended = std::async(std::launch::async, [&] { return watch.finish(); });
  if (ended.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the tool still waits";
    ::kill(pid, SIGTERM);
  }
  EXPECT_EQ(ended.get(),
            (std::pair<std::string, int>("key 'Missing' does not exist: not followed\n"
                                         "key 'Plain' has wrong datatype: not followed\n",
                                         1)));
}

}  // namespace
