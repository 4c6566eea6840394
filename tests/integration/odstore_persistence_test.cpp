// Persistence and lifecycle of dictionary objects through real servers: the append-only rewrite
// and its replay, snapshots of every kind (none may crash the server or lose an object), a
// replica's full sync and command stream, module unload, COPY, and removal of object keys.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "odstore_fixture.hpp"
#include "persistence_steps.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::aof_base_file;
using odtest::background_save;
using odtest::def;
using odtest::hex_of;
using odtest::info_field;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using odtest::rewrite_aof;
using testsupport::hex;
using testsupport::wait_until;

// Redis writes these markers to its log when it crashes, so finding either one means a crash
// happened even if the server was restarted afterwards; the whole log is printed on failure.
void expect_no_crash_in_log(const RedisServer& server) {
  const std::string log = server.log_text();
  EXPECT_EQ(log.find("REDIS BUG REPORT"), std::string::npos) << log;
  EXPECT_EQ(log.find("crashed by signal"), std::string::npos) << log;
}

// Everything the dictionary commands report about a key: its descriptor and contents (through
// the key) and its values (through the registry).
std::string describe_key(RedisClient& client, std::string_view key) {
  // Three reads go to the same key, and their hex replies are joined into one string, so a change
  // in any of them makes two descriptions differ.
  return std::string(key) + "\n  descriptor " +
         hex_of(odtest::call(client, "INDEX_DESCRIPTOR",
                             odstore::SubindexListRequest{key, false, false})) +
         "\n  contents   " +
         hex_of(odtest::call(client, "INDEX_CONTENTS", odstore::IndexContentsRequest{key, false})) +
         "\n  values     " +
         hex_of(odtest::call(client, "GET_ALL_SUBINDICES",
                             odstore::SubindexListRequest{key, false, false}));
}

// Descriptions come out in the order of the keys given, so comparing two snapshots only makes
// sense when both were taken with the same key list.
std::vector<std::string> snapshot(RedisClient& client, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) out.push_back(describe_key(client, key));
  return out;
}

// Both steps use ASSERT, which in a void helper only leaves the helper, not the test; a failed add
// therefore shows up, but the calling test keeps running.
void add_object(RedisClient& client, std::string_view key, ObjectKind kind,
                std::vector<odstore::SubindexDef> defs = {}) {
  ASSERT_EQ(hex_of(odtest::call(
                client, "ADD_INDEX",
                odstore::AddIndexRequest{key, kind, "name of " + std::string(key), "comment"})),
            "00");
  const Reply reply =
      odtest::call(client, "ADD_SUBINDICES", odstore::AddSubindicesRequest{key, defs});
  // 00, the item count, then 00 per added subindex.
  ASSERT_EQ(hex_of(reply),
            hex(std::string(1, '\0') + char(defs.size()) + std::string(defs.size(), '\0')));
}

void expect_ok(const Reply& reply) {
  EXPECT_EQ(hex_of(reply), "00");
}

// A mixed population of objects. The volatile subindex 2 of the record keeps its default here;
// write_volatile() changes it afterwards, a change no persistence or replication carries.
// "Mapping" has an entry count a master writes (made writable and retained), "Empty record" one
// that was only made writable and renamed.
const std::vector<std::string> kKeys{"CANopen/Node State", "Array",        "Var",
                                     "Empty var",          "Empty record", "Mapping"};

// The write to subindex 5 and the write to Array subindex 2 happen after creation, so a snapshot
// must carry current values and not only the values the objects were defined with.
void populate(RedisClient& c) {
  add_object(c, "CANopen/Node State", ObjectKind::record(),
             {def(2, std::uint32_t{0}, Access::ReadWrite, 0),
              def(3, std::int64_t{-5}, Access::WriteOnly, 2),
              def(5, std::string("five"), Access::ReadOnly, 1)});
  add_object(c, "Array", ObjectKind::array(odstore::DataType::Unsigned16),
             {def(1, std::uint16_t{1}), def(2, std::uint16_t{2}), def(3, std::uint16_t{3})});
  add_object(c, "Var", ObjectKind::var(), {def(0, 1.5, Access::ReadWrite, 2)});
  add_object(c, "Empty var", ObjectKind::var());
  add_object(c, "Empty record", ObjectKind::record());
  expect_ok(odtest::call(
      c, "SET_SUBINDEX",
      odstore::SetSubindexRequest{"CANopen/Node State", false, 5, std::string("changed")}));
  expect_ok(odtest::call(c, "SET_SUBINDEX",
                         odstore::SetSubindexRequest{"Array", false, 2, std::uint16_t{20}}));

  // Mapping is added after the earlier writes; its subindex 0 is then made writable with retention
  // 2 and set to 2.
  add_object(c, "Mapping", ObjectKind::record(),
             {def(1, std::uint32_t{0x60000108}), def(2, std::uint32_t{0x60000208}),
              def(3, std::uint32_t{0x60000308})});
  odstore::ChangeSubindexRequest writable;
  writable.key = "Mapping";
  writable.access = Access::ReadWrite;
  writable.retention = 2;
  expect_ok(odtest::call(c, "CHANGE_SUBINDEX", writable));
  // The request flag is true here and in the later GET on Mapping, unlike the other calls, so
  // subindex 0 is addressed the same way both times.
  expect_ok(odtest::call(c, "SET_SUBINDEX",
                         odstore::SetSubindexRequest{"Mapping", true, 0, std::uint8_t{2}}));
  odstore::ChangeSubindexRequest renamed;
  renamed.key = "Empty record";
  renamed.access = Access::ReadWrite;
  renamed.name = "Entries in use";
  expect_ok(odtest::call(c, "CHANGE_SUBINDEX", renamed));
}

// Subindex 2 has retention 0, so this value counts as volatile: snapshots taken before this call
// are the ones a reload or a replica should match.
void write_volatile(RedisClient& c) {
  expect_ok(
      odtest::call(c, "SET_SUBINDEX",
                   odstore::SetSubindexRequest{"CANopen/Node State", false, 2, std::uint32_t{77}}));
}

// A value written through the registry shows in the descriptor read through the key: both lead
// to the same object.
void expect_registry_and_key_agree(RedisClient& c) {
  // Subindex 1 of Array is written through the registry, and the descriptor is then read through
  // the key, so both lookups must reach the same object for the value to show.
  expect_ok(odtest::call(c, "SET_SUBINDEX",
                         odstore::SetSubindexRequest{"Array", false, 1, std::uint16_t{100}}));
  const Reply reply =
      odtest::call(c, "INDEX_DESCRIPTOR", odstore::SubindexListRequest{"Array", false, true});
  // A reply must be a non-empty string whose first byte is 0 before the rest is decoded; an error
  // reply stops the check here.
  ASSERT_TRUE(reply.is_string() && !reply.str.empty() && reply.str[0] == 0) << reply;
  auto descriptor =
      odstore::decode_from<odstore::IndexDescriptor>(std::string_view(reply.str).substr(1));
  ASSERT_TRUE(descriptor);
  ASSERT_FALSE(descriptor->subindices.empty());
  EXPECT_EQ(descriptor->subindices[0].value, SubindexValue{std::uint16_t{100}});
}

// ---------------------------------------------------------------------------------------------

class PersistenceTest : public odtest::OdstoreTest {};

// rec gets a volatile subindex 2 and a retained subindex 5; orig is renamed at the server level,
// which tests whether the rewrite keeps the object's own key.
TEST_F(PersistenceTest, RewriteEmitsTwoRecordsPerObjectAndRestartReplaysThem) {
  // 2 is volatile with a value other than its default, 5 is retained.
  auto volatile_def = def(2, std::uint8_t{1}, Access::ReadWrite, 0);
  auto retained_def = def(5, std::uint16_t{0}, Access::ReadWrite, 1);
  add_object("rec", ObjectKind::record(), {volatile_def, retained_def});
  expect_ok(call("SET_SUBINDEX", odstore::SetSubindexRequest{"rec", false, 5, std::uint16_t{500}}));
  add_object("var", ObjectKind::var());
  add_object("orig", ObjectKind::var(), {def(0, true)});
  ASSERT_TRUE(client_->command({"RENAME", "orig", "renamed"}).is_ok());
  // The expected state is taken before subindex 2 is set to 9; after the restart the volatile
  // value should be back at its default, so the two should match again.
  const auto expected = snapshot(*client_, {"rec", "var"});
  expect_ok(call("SET_SUBINDEX", odstore::SetSubindexRequest{"rec", false, 2, std::uint8_t{9}}));
  // This check proves the volatile write is visible right now, so the equality after the restart
  // is not trivially true.
  ASSERT_NE(snapshot(*client_, {"rec", "var"}), expected);

  rewrite_aof(*client_);
  const auto commands = testsupport::parse_aof_commands(aof_base_file(*server_));

  // Per object: ADD_INDEX then, right after it, ADD_SUBINDICES.
  std::map<std::string, std::pair<std::string, std::string>> records;
  // Each ADD_INDEX must be followed at once by its ADD_SUBINDICES; a lone ADD_SUBINDICES anywhere
  // counts as a failure.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i][0] != "ADD_INDEX") {
      EXPECT_NE(commands[i][0], "ADD_SUBINDICES") << "ADD_SUBINDICES without ADD_INDEX before it";
      continue;
    }
    ASSERT_EQ(commands[i].size(), 2u);
    ASSERT_LT(i + 1, commands.size());
    ASSERT_EQ(commands[i + 1].size(), 2u);
    ASSERT_EQ(commands[i + 1][0], "ADD_SUBINDICES");
    const auto header = odstore::decode_from<odstore::AddIndexRequest>(commands[i][1]);
    ASSERT_TRUE(header);
    records[std::string(header->key)] = {hex(commands[i][1]), hex(commands[i + 1][1])};
    // The extra step skips the ADD_SUBINDICES that was just paired, so the loop's own check does
    // not see it as an orphan.
    ++i;
  }

  // The expected header uses name "name" and comment "comment", so it relies on the fixture's
  // add_object storing exactly those strings.
  auto header = [](std::string_view key) {
    return hex(odstore::encode_to_string(odstore::AddIndexRequest{
        key, key == "rec" ? ObjectKind::record() : ObjectKind::var(), "name", "comment"}));
  };
  auto subindices = [](std::string_view key, std::vector<odstore::SubindexDef> defs) {
    return hex(odstore::encode_to_string(odstore::AddSubindicesRequest{key, std::move(defs)}));
  };
  // The rewrite records the retained subindex with its current value of 500, while the volatile
  // one is written back with its default of 1 instead of the 9 it holds.
  retained_def.value = std::uint16_t{500};  // volatile_def keeps its default as value
  const std::map<std::string, std::pair<std::string, std::string>> expected_records{
      {"rec", {header("rec"), subindices("rec", {volatile_def, retained_def})}},
      {"var", {header("var"), subindices("var", {})}},
      // The key inside the records is the object's own, not the name of the server key.
      {"orig", {header("orig"), subindices("orig", {def(0, true)})}},
  };
  EXPECT_EQ(records, expected_records);
  // The bytes are a length of 3, the three bytes of "var", and a zero item count.
  EXPECT_EQ(subindices("var", {}), "03 76 61 72 00");

  server_->restart();
  client_->reconnect();
  EXPECT_EQ(snapshot(*client_, {"rec", "var"}), expected);
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"rec", false, 0})), "00 05 05");
  // Subindex 2 was 9 before the restart; it reads back as 1, its default, because only the default
  // was rewritten.
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"rec", false, 2})), "00 05 01");
  // The object is still found by its own key "orig" even though the server key is now "renamed".
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"orig", false, 0})),
            "00 00 01");
  // A lookup by the server key "renamed" gets the DoesNotExist answer, because the registry knows
  // the object only as "orig".
  EXPECT_EQ(hex_of(call("INDEX_INFO", odstore::ObjectKeyRequest{"renamed"})), "01 01");
}

// A master rewrites the entry count of a mapping record: the rewrite restores its form and value
// after the subindices, which set the count again when replayed.
TEST_F(PersistenceTest, ARewriteKeepsAReshapedEntryCount) {
  // The entry count must come back both writable and holding 2, so its ADD_SUBINDICES record alone
  // would not be enough.
  populate(*client_);
  const auto expected = snapshot(*client_, kKeys);
  rewrite_aof(*client_);
  const auto commands = testsupport::parse_aof_commands(aof_base_file(*server_));
  std::vector<std::string> mapping_records;
  // A command is matched when its payload contains the bytes of "Mapping"; no other key in kKeys
  // contains that text.
  for (const auto& command : commands)
    if (command.size() == 2 && command[1].find("Mapping") != std::string::npos)
      mapping_records.push_back(command[0]);
  EXPECT_EQ(mapping_records, (std::vector<std::string>{"ADD_INDEX", "ADD_SUBINDICES",
                                                       "CHANGE_SUBINDEX", "SET_SUBINDEX"}));

  server_->restart();
  client_->reconnect();
  EXPECT_EQ(snapshot(*client_, kKeys), expected);
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"Mapping", true, 0})),
            "00 05 02");
  // The write succeeds only if the replayed CHANGE_SUBINDEX made subindex 0 writable again.
  expect_ok(call("SET_SUBINDEX", odstore::SetSubindexRequest{"Mapping", true, 0, std::uint8_t{3}}));
}

TEST_F(PersistenceTest, ModuleUnloadIsRefused) {
  add_object("rec", ObjectKind::record(), {def(1, std::uint8_t{7})});
  // Unloading is refused while an object exists; the module must stay listed and its objects must
  // keep working for reads, writes and INDEX_INFO.
  EXPECT_TRUE(client_->command({"MODULE", "UNLOAD", "Odstore"}).is_error());
  EXPECT_NE(client_->command({"MODULE", "LIST"}).to_string().find("Odstore"), std::string::npos);
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"rec", false, 1})), "00 05 07");
  expect_ok(call("SET_SUBINDEX", odstore::SetSubindexRequest{"rec", false, 1, std::uint8_t{8}}));
  EXPECT_EQ(hex_of(call("INDEX_INFO", odstore::ObjectKeyRequest{"rec"})),
            hex(std::string("\0\x02\x04", 3) + "name" + "\x07" + "comment"));
}

TEST_F(PersistenceTest, CopyMakesAnIndependentObjectUnderTheNewName) {
  add_object("src", ObjectKind::record(), {def(1, std::uint8_t{1}), def(2, std::uint8_t{2})});
  add_object("target", ObjectKind::var(), {def(0, std::uint8_t{99})});

  // COPY answers 1 when it created the destination.
  ASSERT_EQ(client_->command({"COPY", "src", "dup"}), Reply::number(1));
  // The copy carries its own key; everything else is the source's.
  auto descriptor = [&](std::string_view key) {
    return hex_of(call("INDEX_DESCRIPTOR", odstore::SubindexListRequest{key, false, false}));
  };
  const std::string src_descriptor = descriptor("src");
  std::string dup_descriptor = src_descriptor;
  // The descriptor starts with 0 and the key's length and bytes; "dup" has the same length as
  // "src", so swapping the prefix leaves the rest lined up.
  const std::string src_prefix = hex(std::string("\0\x03", 2) + "src");
  ASSERT_EQ(src_descriptor.substr(0, src_prefix.size()), src_prefix);
  dup_descriptor.replace(0, src_prefix.size(), hex(std::string("\0\x03", 2) + "dup"));
  EXPECT_EQ(descriptor("dup"), dup_descriptor);

  auto get = [&](std::string_view key, std::uint8_t s) {
    return hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{key, false, s}));
  };
  // Each write below goes to one side only, then the other side is read, to show the two objects
  // share no values.
  expect_ok(call("SET_SUBINDEX", odstore::SetSubindexRequest{"dup", false, 1, std::uint8_t{10}}));
  EXPECT_EQ(get("src", 1), "00 05 01");
  expect_ok(call("SET_SUBINDEX", odstore::SetSubindexRequest{"src", false, 1, std::uint8_t{20}}));
  // 0x0a is the 10 written to dup before src was changed to 20.
  EXPECT_EQ(get("dup", 1), "00 05 0a");
  expect_ok(call("REMOVE_SUBINDEX", odstore::RemoveSubindexRequest{"src", 2}));
  // Removing subindex 2 from src leaves dup's subindex 2 with its value 2.
  EXPECT_EQ(get("dup", 2), "00 05 02");

  // Without REPLACE an existing object key is left alone.
  ASSERT_EQ(client_->command({"COPY", "dup", "target"}), Reply::number(0));
  // 0x63 is 99, target's own value, so the refused copy left it untouched.
  EXPECT_EQ(get("target", 0), "00 05 63");
  // With REPLACE the old object goes, and freeing it must not take the new copy out of the
  // registry.
  ASSERT_EQ(client_->command({"COPY", "dup", "target", "REPLACE"}), Reply::number(1));
  // target now holds dup's contents: subindex 1 is 10, the value written to dup.
  EXPECT_EQ(get("target", 1), "00 05 0a");
  EXPECT_EQ(get("target", 0), "00 05 02");
  expect_ok(
      call("SET_SUBINDEX", odstore::SetSubindexRequest{"target", false, 2, std::uint8_t{30}}));
  // The write of 30 to target does not reach dup, so the copy is independent of its source here as
  // well.
  EXPECT_EQ(get("dup", 2), "00 05 02");
  const Reply contents = call("INDEX_CONTENTS", odstore::IndexContentsRequest{"target", false});
  // 0x1e is the 30 just written, so the key's contents show what the registry write changed.
  EXPECT_NE(hex_of(contents).find("05 1e 05 02"), std::string::npos)
      << "write via the registry not seen via the key: " << hex_of(contents);

  // Deleting the source leaves the copies.
  ASSERT_EQ(client_->command({"DEL", "src"}), Reply::number(1));
  // "01 01" is the DoesNotExist answer, now given for src.
  EXPECT_EQ(get("src", 1), "01 01");
  EXPECT_EQ(get("dup", 1), "00 05 0a");

  // The copies survive a restart (the file replays the COPY commands).
  const auto before = snapshot(*client_, {"dup", "target"});
  server_->restart();
  client_->reconnect();
  // Both copies must come back unchanged after the restart.
  EXPECT_EQ(snapshot(*client_, {"dup", "target"}), before);
}

// Every way of removing an object key leaves the value commands answering DoesNotExist, spares
// other objects unless it flushes them, and lets the key be created afresh.
TEST_F(PersistenceTest, RemovedObjectKeysAreGoneFromTheValueCommands) {
  // flushes marks removals that also take the bystander key, changing what its read must return.
  struct Case {
    const char* name;
    std::function<void()> remove;
    bool flushes;
  };
  // Five removal paths are covered: two key deletions, the module's own REMOVE_INDEX, and two
  // flushes.
  const Case cases[] = {
      {"DEL",
       [&] {
         EXPECT_EQ(client_->command({"DEL", "victim"}), Reply::number(1));
       },
       false},
      {"UNLINK",
       [&] {
         EXPECT_EQ(client_->command({"UNLINK", "victim"}), Reply::number(1));
       },
       false},
      {"REMOVE_INDEX",
       [&] { expect_ok(call("REMOVE_INDEX", odstore::ObjectKeyRequest{"victim"})); }, false},
      {"FLUSHDB", [&] { EXPECT_TRUE(client_->command({"FLUSHDB"}).is_ok()); }, true},
      {"FLUSHALL", [&] { EXPECT_TRUE(client_->command({"FLUSHALL"}).is_ok()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty server, so leftovers from the previous case cannot hide a
    // failure.
    client_->command({"FLUSHALL"});
    add_object("victim", ObjectKind::record(), {def(1, std::uint8_t{5})});
    add_object("bystander", ObjectKind::var(), {def(0, std::uint8_t{6})});
    c.remove();

    EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"victim", false, 1})),
              "01 01");
    EXPECT_EQ(hex_of(call("GET_SUBINDICES", odstore::GetSubindicesRequest{"victim", false, {1}})),
              "01 01");
    EXPECT_EQ(
        hex_of(call("GET_ALL_SUBINDICES", odstore::SubindexListRequest{"victim", false, false})),
        "01 01");
    EXPECT_EQ(hex_of(call("SET_SUBINDEX",
                          odstore::SetSubindexRequest{"victim", false, 1, std::uint8_t{1}})),
              "01 01");
    EXPECT_EQ(hex_of(call("SET_SUBINDICES",
                          odstore::SetSubindicesRequest{
                              "victim", false, {{1, SubindexValue{std::uint8_t{1}}}}})),
              "01 01");
    // The batch commands answer "00" even though the only key they name is gone, not the per-key
    // error the single-key commands give.
    EXPECT_EQ(hex_of(call("GET_SUBINDICES_BATCH",
                          odstore::GetSubindicesBatchRequest{false, {{"victim", 0, 255}}})),
              "00");
    EXPECT_EQ(hex_of(call("SET_SUBINDICES_BATCH",
                          odstore::SetSubindicesBatchRequest{
                              false, {{"victim", {{1, SubindexValue{std::uint8_t{1}}}}}}})),
              "00");
    EXPECT_EQ(hex_of(call("INDEX_INFO", odstore::ObjectKeyRequest{"victim"})), "01 01");
    // Only a flush removes the bystander; otherwise its value 6 must still be readable.
    EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"bystander", false, 0})),
              c.flushes ? "01 01" : "00 05 06");

    // A fresh object under the same key: nothing of the old one remains.
    add_object("victim", ObjectKind::var(), {def(0, std::uint8_t{9})});
    EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"victim", false, 0})),
              "00 05 09");
    // This differs from the missing-key answer: the key exists again, but the old record's
    // subindex 1 was not carried into the new var.
    EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"victim", false, 1})),
              "01 04 01");
    expect_ok(
        call("SET_SUBINDEX", odstore::SetSubindexRequest{"victim", false, 0, std::uint8_t{10}}));
    // The expected contents are built with the same encoder: an ok marker, a count of 1, and
    // subindex 0 now holding 10.
    auto written = def(0, std::uint8_t{9});
    written.value = std::uint8_t{10};
    std::string contents;
    odstore::Encoder e(contents);
    odstore::encode_ok(e);
    e.length(1);
    odstore::encode(e, written);
    EXPECT_EQ(hex_of(call("INDEX_CONTENTS", odstore::IndexContentsRequest{"victim", false})),
              hex(contents));
  }
}

// FLUSHALL ASYNC frees the old objects on a background thread, possibly after the key was
// created again: the new object must stay reachable. Many plain keys make the background free
// long enough for the new object to appear before the old one is freed.
TEST(AsyncFlushTest, DoesNotTakeAReAddedKeyOutOfTheRegistry) {
  // DEBUG is needed for POPULATE, so this test starts its own server with the debug command
  // enabled.
  auto options = odtest::odstore_server_options("async-flush");
  options.config = {{"enable-debug-command", "yes"}};
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();
  add_object(client, "victim", ObjectKind::var(), {def(0, std::uint8_t{0})});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // DEBUG POPULATE adds 100000 plain keys, so the asynchronous free has enough work to still be
    // running when victim is created again.
    ASSERT_TRUE(client.command({"DEBUG", "POPULATE", "100000"}).is_ok());
    ASSERT_TRUE(client.command({"FLUSHALL", "ASYNC"}).is_ok());
    // Each round uses its own value, 100 plus the round number, so a read cannot match a value
    // left over from an earlier round.
    add_object(client, "victim", ObjectKind::var(), {def(0, std::uint8_t(100 + round))});
    // The read waits until INFO reports no pending lazy-free objects, so the background free has
    // ended and had its chance to remove the new object.
    ASSERT_TRUE(wait_until(
        [&] {
          return client.command({"INFO", "memory"}).str.find("lazyfree_pending_objects:0\r\n") !=
                 std::string::npos;
        },
        10s));
    // The expected reply is 0, the byte 05, and that round's value.
    EXPECT_EQ(hex_of(odtest::call(client, "GET_SUBINDEX",
                                  odstore::GetSubindexRequest{"victim", false, 0})),
              hex(std::string("\0\x05", 2) + char(100 + round)));
  }
  EXPECT_TRUE(server.alive());
}

// ---------------------------------------------------------------------------------------------
// Snapshots: none may crash the server, and reloading any of them gives the same objects (with
// volatile values back at their defaults).

enum class After { Running, ReloadedInPlace, ShutDown };

// Each operation brings its own server config, its action, and the state the server should be in
// afterwards, which decides the checks that follow it.
struct Operation {
  const char* name;
  std::vector<std::pair<std::string, std::string>> config;
  std::function<void(RedisServer&, RedisClient&)> run;
  After after;
};

// Every entry except the rewrite turns off appendonly, so the restart reloads from the snapshot
// file.
const Operation kOperations[] = {
    {"Save",
     {{"appendonly", "no"}},
     [](RedisServer&, RedisClient& c) { ASSERT_TRUE(c.command({"SAVE"}).is_ok()); },
     After::Running},
    {"BackgroundSave",
     {{"appendonly", "no"}},
     [](RedisServer&, RedisClient& c) { background_save(c); },
     After::Running},
    {"RewriteWithSnapshotPreamble",
     {{"aof-use-rdb-preamble", "yes"}},
     [](RedisServer& s, RedisClient& c) {
       rewrite_aof(c);
       // A base file that begins with "REDIS" is an RDB snapshot, so the rewrite went through the
       // snapshot path and not through command records.
       EXPECT_EQ(aof_base_file(s).substr(0, 5), "REDIS");
     },
     After::Running},
    {"DebugReload",
     {{"appendonly", "no"}, {"enable-debug-command", "yes"}},
     [](RedisServer&, RedisClient& c) {
       ASSERT_TRUE(c.command({"DEBUG", "RELOAD"}).is_ok());
     },
     After::ReloadedInPlace},
    {"ShutdownWithSavePoint",
     {{"appendonly", "no"}, {"save", "3600 1"}},
     [](RedisServer&, RedisClient& c) { c.command({"SHUTDOWN"}); },
     After::ShutDown},
    {"ShutdownSave",
     {{"appendonly", "no"}},
     [](RedisServer&, RedisClient& c) {
       c.command({"SHUTDOWN", "SAVE"});
     },
     After::ShutDown},
};

class SnapshotTest : public ::testing::TestWithParam<Operation> {};

TEST_P(SnapshotTest, KeepsEveryObjectAndTheServerAlive) {
  const Operation& op = GetParam();
  // The name is passed on with the operation's name added, so each operation gets its own server.
  auto options = odtest::odstore_server_options(std::string("snapshot-") + op.name);
  options.config = op.config;
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();

  populate(client);
  const auto expected = snapshot(client, kKeys);
  write_volatile(client);
  // The current state includes the volatile write and must differ from expected, or the checks
  // below could not tell a reload from a running server.
  const auto current = snapshot(client, kKeys);
  ASSERT_NE(current, expected);

  op.run(server, client);
  // A running server still holds the volatile value in memory; an in-place reload brings it back
  // to its default; a shutdown must end with status 0 and a saved database.
  switch (op.after) {
    case After::Running:
      ASSERT_TRUE(server.alive()) << server.log_text();
      EXPECT_EQ(snapshot(client, kKeys), current);
      break;
    case After::ReloadedInPlace:
      ASSERT_TRUE(server.alive()) << server.log_text();
      EXPECT_EQ(snapshot(client, kKeys), expected);
      break;
    case After::ShutDown:
      ASSERT_TRUE(wait_until([&] { return !server.alive(); }, 10s));
      EXPECT_EQ(server.exit_description().value_or(""), "exited with status 0");
      EXPECT_NE(server.log_text().find("DB saved on disk"), std::string::npos) << server.log_text();
      break;
  }
  expect_no_crash_in_log(server);

  // Whatever the operation, a restart from disk must give the objects with volatile values at
  // their defaults, and registry and key must still agree.
  server.restart();
  client.reconnect();
  EXPECT_EQ(snapshot(client, kKeys), expected);
  expect_registry_and_key_agree(client);
  expect_no_crash_in_log(server);
  EXPECT_TRUE(server.alive());
}

// Each instance is named after its operation, so a failure names the kind of snapshot.
INSTANTIATE_TEST_SUITE_P(Operations, SnapshotTest, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(ReplicationTest, ReplicaGetsObjectsByFullSyncAndChangesByTheCommandStream) {
  // Only the master gets a fixed port here; both option sets are then passed to set_up_replication
  // before either server starts.
  constexpr int kMasterPort = 16379;
  auto master_options = odtest::odstore_server_options("master", kMasterPort);
  auto replica_options = odtest::odstore_server_options("replica");
  odtest::set_up_replication(master_options, replica_options);
  RedisServer master(master_options);
  RedisServer replica(replica_options);

  master.start();
  RedisClient m = master.client();
  populate(m);
  const auto synced = snapshot(m, kKeys);
  write_volatile(m);  // stays on the master

  // The replica starts after populate, so it receives the objects by full sync and not by replayed
  // commands.
  replica.start();
  RedisClient r = replica.client();
  // The replica is compared with the state taken before the volatile write, since a full sync
  // carries only defaults for volatile subindices.
  EXPECT_TRUE(wait_until([&] { return snapshot(r, kKeys) == synced; }, 10s))
      << ::testing::PrintToString(snapshot(r, kKeys));
  EXPECT_NE(replica.log_text().find("MASTER <-> REPLICA sync: Finished with success"),
            std::string::npos);

  // Later changes of every kind reach the replica through the command stream.
  add_object(m, "Later", ObjectKind::record(),
             {def(1, std::uint8_t{1}), def(2, std::string("two")), def(3, false)});
  expect_ok(odtest::call(m, "SET_SUBINDEX",
                         odstore::SetSubindexRequest{"Array", false, 3, std::uint16_t{33}}));
  EXPECT_EQ(
      hex_of(odtest::call(m, "SET_SUBINDICES",
                          odstore::SetSubindicesRequest{
                              "Later", false, {{1, std::uint8_t{9}}, {2, std::string("x")}}})),
      "00 02 00 00");
  EXPECT_EQ(hex_of(odtest::call(m, "REMOVE_SUBINDICES",
                                odstore::RemoveSubindicesRequest{"Later", {3, 7}})),
            "00 02 00 01 01");
  odstore::ChangeSubindexRequest change_var;
  change_var.key = "Var";
  change_var.subindex = 0;
  change_var.name = "renamed";
  change_var.value = 2.5f;
  expect_ok(odtest::call(m, "CHANGE_SUBINDEX", change_var));
  // Retention 0 again puts the master's volatile value back to its default.
  odstore::ChangeSubindexRequest reset_volatile;
  reset_volatile.key = "CANopen/Node State";
  reset_volatile.subindex = 2;
  reset_volatile.retention = 0;
  expect_ok(odtest::call(m, "CHANGE_SUBINDEX", reset_volatile));
  expect_ok(odtest::call(m, "CHANGE_INDEX",
                         odstore::ChangeIndexRequest{"Var", "new name", std::nullopt}));
  expect_ok(odtest::call(m, "ADD_SUBINDEX",
                         odstore::AddSubindexRequest{"Array", def(4, std::uint16_t{4})}));
  expect_ok(
      odtest::call(m, "REMOVE_SUBINDEX", odstore::RemoveSubindexRequest{"CANopen/Node State", 3}));
  expect_ok(odtest::call(m, "REMOVE_INDEX", odstore::ObjectKeyRequest{"Empty var"}));
  EXPECT_EQ(m.command({"DEL", "Empty record"}), Reply::number(1));
  EXPECT_EQ(
      hex_of(odtest::call(
          m, "SET_SUBINDICES_BATCH",
          odstore::SetSubindicesBatchRequest{
              false, {{"Array", {{1, std::uint16_t{11}}}}, {"Later", {{1, std::uint8_t{10}}}}}})),
      "02 05 41 72 72 61 79 01 00 05 4c 61 74 65 72 01 00");

  auto keys = kKeys;
  keys.push_back("Later");
  // Once the volatile value is reset on the master, master and replica can match exactly, so a
  // full comparison is now possible.
  const auto master_state = snapshot(m, keys);
  EXPECT_TRUE(wait_until([&] { return snapshot(r, keys) == master_state; }, 10s))
      << "master:\n"
      << ::testing::PrintToString(master_state) << "\nreplica:\n"
      << ::testing::PrintToString(snapshot(r, keys));
  // "Empty var" was removed on the master with REMOVE_INDEX, and the replica now gives the
  // DoesNotExist answer for it.
  EXPECT_EQ(
      hex_of(odtest::call(r, "GET_SUBINDEX", odstore::GetSubindexRequest{"Empty var", false, 0})),
      "01 01");
  // 0x0a is the 10 set in the batch, so the batch reached the replica after the earlier
  // SET_SUBINDICES.
  EXPECT_EQ(hex_of(odtest::call(r, "GET_SUBINDEX", odstore::GetSubindexRequest{"Later", false, 1})),
            "00 05 0a");

  EXPECT_TRUE(master.alive());
  EXPECT_TRUE(replica.alive());
  expect_no_crash_in_log(master);
  expect_no_crash_in_log(replica);
}

}  // namespace
