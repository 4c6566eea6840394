// libjsonmodule through a real server: the exact replies of JSON.GET, JSON.SET and JSON.DEL in
// every path form, their errors, what writes send to the append-only file and replicas, and
// documents surviving rewrites, snapshots, restarts, DUMP/RESTORE, COPY and a replica's sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence_steps.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisClient;
using testsupport::RedisServer;
using testsupport::Reply;
using testsupport::wait_until;
using Command = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using odtest::aof_base_file;
using odtest::background_save;
using odtest::info_field;
using odtest::rewrite_aof;

// These are the exact error replies the module gives. kInvalidJson is only a prefix, because the
// parser's own reason follows it.
constexpr const char* kWrongType =
    "WRONGTYPE Operation against a key holding the wrong kind of value";
constexpr const char* kNoRoot = "ERR new objects must be created at the root";
constexpr const char* kNotObject = "ERR the root is not an object";
constexpr const char* kNoMember = "ERR path does not exist";
constexpr const char* kBadPath = "ERR invalid path";
constexpr const char* kNested = "ERR only the root and its top-level members can be addressed";
constexpr const char* kUnsupported =
    "ERR unsupported path: indexes, wildcards and filters are not available";
constexpr const char* kTooDeep = "ERR the document would nest deeper than 128 levels";
constexpr const char* kInvalidJson = "ERR invalid JSON: ";

// Every JSON server loads the module from JSONMODULE_PATH with no module arguments; the port stays
// 0 unless given and is handed to the harness as is.
RedisServer::Options json_server_options(std::string name, int port = 0) {
  RedisServer::Options options;
  options.name = std::move(name);
  options.port = port;
  options.modules.push_back({JSONMODULE_PATH, {}});
  return options;
}

// Reads the log once, looks for the server's crash-report markers, and prints the whole log on
// failure.
void expect_no_crash_in_log(const RedisServer& server) {
  const std::string log = server.log_text();
  EXPECT_EQ(log.find("REDIS BUG REPORT"), std::string::npos) << log;
  EXPECT_EQ(log.find("crashed by signal"), std::string::npos) << log;
}

// A population of documents exercising what the stored text must carry: member order, names
// with spaces and dots, non-ASCII text, escapes, numbers of every kind and scalar roots.
const std::map<std::string, std::string> kDocuments{
    {"CANopen map", R"({"1A00":{"1":"0x60000108"},".1A01":[],"Holding Registers":{"z":1,"a":2}})"},
    {"text", R"({"name":"Grüße \"quoted\"\n\u0001","empty":""})"},
    {"numbers", R"([0,-1,18446744073709551615,-9223372036854775808,1.5,-2.5e-07,1e+300])"},
    {"scalar", "7"},
    {"string root", R"("just text")"},
    {"null root", "null"},
    {"key with spaces", R"({"a":{"b":{"c":[true,false,null]}}})"},
};

void populate(RedisClient& client) {
  // An ASSERT inside a void helper only returns from populate, so callers carry on after a failed
  // write; the key is printed to show which one failed.
  for (const auto& [key, text] : kDocuments)
    ASSERT_TRUE(client.command({"JSON.SET", key, "$", text}).is_ok()) << key;
}

// Every document as JSON.GET returns it.
std::map<std::string, Reply> documents(RedisClient& client) {
  std::map<std::string, Reply> out;
  // Reads with no path argument, the whole-document form that answers plain compact text.
  for (const auto& [key, text] : kDocuments) out[key] = client.command({"JSON.GET", key});
  return out;
}

std::map<std::string, Reply> expected_documents() {
  std::map<std::string, Reply> out;
  // ordered_json keeps member order, and dump with indent -1 and ensure_ascii false gives compact
  // text with non-ASCII left as raw UTF-8. This is the form the module must answer; for example,
  // "key with spaces" becomes {"a":{"b":{"c":[true,false,null]}}}.
  for (const auto& [key, text] : kDocuments)
    out[key] = Reply::bulk(Json::parse(text).dump(-1, ' ', false));
  return out;
}

// Each test gets a fresh server named "json" and one client. TearDown fails the test if the server
// died or its log holds a crash report.
class JsonModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RedisServer>(json_server_options("json"));
    server_->start();
    client_ = std::make_unique<RedisClient>(server_->client());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->alive()) << "the server died";
      expect_no_crash_in_log(*server_);
    }
  }

  Reply run(const Command& command) { return client_->command(command); }

  std::vector<Command> replicated() {
    // Each call passes the next marker number, and the tests treat the result as the commands sent
    // to the append-only file and replicas since the previous call. One early call serves to drain
    // the setup writes.
    return odtest::replicated_since_marker(*server_, *client_, ++markers_);
  }

  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisClient> client_;
  int markers_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Replies

TEST_F(JsonModuleTest, RootFormsWriteAndReadTheWholeDocumentCompactAndInOrder) {
  struct Case {
    std::string input;
    std::string compact;
  };
  const Case cases[] = {
      {R"( { "z" : 1 , "a" : [ true , null , 1.5 ] , "m" : { } } )",
       R"({"z":1,"a":[true,null,1.5],"m":{}})"},
      {R"("caf\u00e9 \u00e9")", "\"caf\xc3\xa9 \xc3\xa9\""},
      {R"("line\nbreak \"q\" \\ \/")", R"("line\nbreak \"q\" \\ /")"},
      {R"("nul \u0000 escaped")", R"("nul \u0000 escaped")"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1E3", "1000.0"},
      {"0.1", "0.1"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[]", "[]"},
      {"false", "false"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // "$" and "." both address the root for writing, and each case is written through both in
    // turn.
    for (const char* root : {"$", "."}) {
      ASSERT_EQ(run({"JSON.SET", "doc", root, c.input}), Reply::status("OK"));
      EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(c.compact));
      EXPECT_EQ(run({"JSON.GET", "doc", "."}), Reply::bulk(c.compact));
      // The "$" form wraps its matches in an array, here the single root.
      EXPECT_EQ(run({"JSON.GET", "doc", "$"}), Reply::bulk("[" + c.compact + "]"));
    }
  }
  // Replacing the root drops everything the old document had.
  ASSERT_TRUE(run({"JSON.SET", "doc", "$", R"({"old":1,"keep":2})"}).is_ok());
  ASSERT_TRUE(run({"JSON.SET", "doc", ".", R"({"keep":3})"}).is_ok());
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(R"({"keep":3})"));
}

TEST_F(JsonModuleTest, EveryMemberPathFormAddressesOneTopLevelMember) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"['1A00']", "1A00"},
      {R"(["1A00"])", "1A00"},
      {".1A00", "1A00"},
      {"1A00", "1A00"},
      {"$.1A00", "1A00"},
      {"$['1A00']", "1A00"},
      {R"($["1A00"])", "1A00"},
      {"['Holding Registers']", "Holding Registers"},
      {".Holding Registers", "Holding Registers"},
      {"$.Holding Registers", "Holding Registers"},
      {"Holding Registers", "Holding Registers"},
      // Quoted names are taken as they are: dots, brackets, a leading dot.
      {"['.1A00']", ".1A00"},
      {"$['a.b']", "a.b"},
      {"['[0]']", "[0]"},
      {R"(['it\'s'])", "it's"},
      {R"(["say \"hi\""])", "say \"hi\""},
      {R"(['back\\slash'])", "back\\slash"},
      {"['']", ""},
      {"['\xc3\xa9t\xc3\xa9']", "\xc3\xa9t\xc3\xa9"},
  };
  const Json base = Json::parse(R"({"first":0})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Paths beginning with "$" answer in JSONPath style: results come inside an array, and a
    // missing member gives an empty array instead of an error.
    const bool json_path = c.path.starts_with("$");
    ASSERT_TRUE(run({"JSON.SET", "doc", "$", base.dump()}).is_ok());

    // A member that does not exist yet is added after "first", so reading the whole document shows
    // where it went.
    ASSERT_EQ(run({"JSON.SET", "doc", c.path, R"({"v":[1,"x"]})"}), Reply::status("OK"));
    Json expected = base;
    expected[c.name] = Json::parse(R"({"v":[1,"x"]})");
    EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(expected.dump(-1, ' ', false)));
    EXPECT_EQ(run({"JSON.GET", "doc", c.path}),
              Reply::bulk(json_path ? R"([{"v":[1,"x"]}])" : R"({"v":[1,"x"]})"));

    // A second write replaces the member where it stands.
    ASSERT_TRUE(run({"JSON.SET", "doc", c.path, "2"}).is_ok());
    // "last" is added after the replacement, so the expected document is
    // {"first":0,<name>:2,"last":3}; this proves the replaced member kept its place instead of
    // moving to the end.
    ASSERT_TRUE(run({"JSON.SET", "doc", "last", "3"}).is_ok());
    expected[c.name] = 2;
    expected["last"] = 3;
    EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(expected.dump(-1, ' ', false)));

    EXPECT_EQ(run({"JSON.DEL", "doc", c.path}), Reply::number(1));
    EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(R"({"first":0,"last":3})"));
    // A second delete of the same member finds nothing and answers 0.
    EXPECT_EQ(run({"JSON.DEL", "doc", c.path}), Reply::number(0));
    EXPECT_EQ(run({"JSON.GET", "doc", c.path}),
              json_path ? Reply::bulk("[]") : Reply::error(kNoMember));
  }
}

TEST_F(JsonModuleTest, MissingKeysReadAsNilAndDeleteNothing) {
  // Every path form, root or member, acts alike on a missing key: a read answers nil, a delete
  // answers 0, and no key is created.
  for (const char* path : {"$", ".", "$.a", ".a", "a", "['a']", "$['a']"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run({"JSON.GET", "nothing", path}), Reply::nil());
    EXPECT_EQ(run({"JSON.DEL", "nothing", path}), Reply::number(0));
  }
  EXPECT_EQ(run({"JSON.GET", "nothing"}), Reply::nil());
  EXPECT_EQ(run({"JSON.DEL", "nothing"}), Reply::number(0));
  EXPECT_EQ(run({"EXISTS", "nothing"}), Reply::number(0));
}

TEST_F(JsonModuleTest, MembersOfNonObjectRootsAreNeverFound) {
  for (const char* root : {"[1,2]", "7", R"("text")", "null"}) {
    SCOPED_TRACE(root);
    ASSERT_TRUE(run({"JSON.SET", "doc", "$", root}).is_ok());
    // Arrays, scalars and null have no members. JSONPath reads answer an empty array, the other
    // forms kNoMember, deletes 0 and writes kNotObject, while the stored root stays exactly as
    // written.
    EXPECT_EQ(run({"JSON.GET", "doc", "$.a"}), Reply::bulk("[]"));
    EXPECT_EQ(run({"JSON.GET", "doc", ".a"}), Reply::error(kNoMember));
    EXPECT_EQ(run({"JSON.GET", "doc", "['0']"}), Reply::error(kNoMember));
    EXPECT_EQ(run({"JSON.DEL", "doc", "a"}), Reply::number(0));
    EXPECT_EQ(run({"JSON.SET", "doc", "$.a", "1"}), Reply::error(kNotObject));
    EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(root));
  }
}

TEST_F(JsonModuleTest, DeletingTheRootRemovesTheKey) {
  // An empty path vector means JSON.DEL with no path argument. All three forms remove the key, and
  // repeating the delete answers 0.
  for (std::vector<std::string> path : {std::vector<std::string>{}, {"$"}, {"."}}) {
    SCOPED_TRACE(path.empty() ? "no path" : path[0]);
    ASSERT_TRUE(run({"JSON.SET", "doc", "$", R"({"a":1})"}).is_ok());
    Command del{"JSON.DEL", "doc"};
    del.insert(del.end(), path.begin(), path.end());
    EXPECT_EQ(run(del), Reply::number(1));
    EXPECT_EQ(run({"EXISTS", "doc"}), Reply::number(0));
    EXPECT_EQ(run(del), Reply::number(0));
  }
  // Removing the last member keeps an empty document.
  ASSERT_TRUE(run({"JSON.SET", "doc", "$", R"({"a":1})"}).is_ok());
  EXPECT_EQ(run({"JSON.DEL", "doc", ".a"}), Reply::number(1));
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk("{}"));
  // The emptied key still holds the module's own type, which TYPE reports as "JsonDocTy".
  EXPECT_EQ(run({"TYPE", "doc"}), Reply::status("JsonDocTy"));
}

// Every refused command answers its error, changes nothing and sends nothing to the
// append-only file.
TEST_F(JsonModuleTest, RefusedCommandsAnswerTheirErrorAndChangeNothing) {
  const std::string doc = R"({"a":{"b":1},"c":[1]})";
  ASSERT_TRUE(run({"JSON.SET", "doc", "$", doc}).is_ok());
  ASSERT_TRUE(run({"JSON.SET", "scalar", "$", "5"}).is_ok());
  ASSERT_TRUE(run({"SET", "plain", "text"}).is_ok());
  // Drains the setup writes so that the final check sees only what the refused commands sent.
  replicated();

  struct Case {
    Command command;
    std::string error;
    bool prefix_only = false;  // the parser's own message follows
  };
  const Case cases[] = {
      // Text that is not one JSON value.
      {{"JSON.SET", "doc", "$", "{x"}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", ""}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "1 2"}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "{'a':1}"}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "[1,]"}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "NaN"}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "1e999"}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "\"\xff\xfe\""}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "\"\xed\xa0\x80\""}, kInvalidJson, true},
      // The parser would stop at a raw NUL byte and take what came before.
      {{"JSON.SET", "doc", "$", std::string("{}\0", 3)}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", std::string("1\0 2", 4)}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", std::string("\"a\0b\"", 5)}, kInvalidJson, true},
      {{"JSON.SET", "doc", ".a", std::string("[]\0x", 4)}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "\"a\nb\""}, kInvalidJson, true},
      {{"JSON.SET", "doc", "$", "// c\n1"}, kInvalidJson, true},
      {{"JSON.SET", "doc", ".a", "{x"}, kInvalidJson, true},
      {{"JSON.SET", "missing", "$", "{x"}, kInvalidJson, true},
      // Member writes need an object document.
      {{"JSON.SET", "missing", ".a", "1"}, kNoRoot},
      {{"JSON.SET", "missing", "$['a']", "1"}, kNoRoot},
      {{"JSON.SET", "scalar", "a", "1"}, kNotObject},
      // Paths.
      {{"JSON.SET", "doc", "", "1"}, kBadPath},
      {{"JSON.SET", "doc", "$x", "1"}, kBadPath},
      {{"JSON.SET", "doc", "$.", "1"}, kBadPath},
      {{"JSON.SET", "doc", "..", "1"}, kNested},
      {{"JSON.SET", "doc", "[", "1"}, kBadPath},
      {{"JSON.SET", "doc", "['a'", "1"}, kBadPath},
      {{"JSON.SET", "doc", "['a]", "1"}, kBadPath},
      {{"JSON.SET", "doc", "['a\\']", "1"}, kBadPath},
      {{"JSON.SET", "doc", "a]", "1"}, kBadPath},
      {{"JSON.SET", "doc", ".a.b", "1"}, kNested},
      {{"JSON.SET", "doc", "$.a.b", "1"}, kNested},
      {{"JSON.SET", "doc", "$['a']['b']", "1"}, kNested},
      {{"JSON.SET", "doc", "['a'].b", "1"}, kNested},
      {{"JSON.SET", "doc", "$..a", "1"}, kNested},
      {{"JSON.SET", "doc", "c[0]", "1"}, kNested},
      {{"JSON.SET", "doc", "$[0]", "1"}, kUnsupported},
      {{"JSON.SET", "doc", "$[*]", "1"}, kUnsupported},
      {{"JSON.SET", "doc", "$.*", "1"}, kUnsupported},
      {{"JSON.SET", "doc", "$[?(@.a)]", "1"}, kUnsupported},
      {{"JSON.GET", "doc", "$.a.b"}, kNested},
      {{"JSON.GET", "doc", "$x"}, kBadPath},
      {{"JSON.GET", "missing", "$x"}, kBadPath},
      {{"JSON.GET", "doc", ".absent"}, kNoMember},
      {{"JSON.DEL", "doc", "$['a']['b']"}, kNested},
      {{"JSON.DEL", "doc", "$[0]"}, kUnsupported},
      // Keys of other types.
      {{"JSON.GET", "plain"}, kWrongType},
      {{"JSON.GET", "plain", "$"}, kWrongType},
      {{"JSON.SET", "plain", "$", "1"}, kWrongType},
      {{"JSON.SET", "plain", ".a", "1"}, kWrongType},
      {{"JSON.DEL", "plain"}, kWrongType},
      {{"JSON.DEL", "plain", ".a"}, kWrongType},
      // Arity.
      {{"JSON.GET"}, "ERR wrong number of arguments for 'JSON.GET' command"},
      {{"JSON.GET", "doc", "$", "$"}, "ERR wrong number of arguments for 'JSON.GET' command"},
      {{"JSON.SET", "doc", "$"}, "ERR wrong number of arguments for 'JSON.SET' command"},
      {{"JSON.SET", "doc", "$", "1", "NX"}, "ERR wrong number of arguments for 'JSON.SET' command"},
      {{"JSON.DEL"}, "ERR wrong number of arguments for 'JSON.DEL' command"},
      {{"JSON.DEL", "doc", "$", "$"}, "ERR wrong number of arguments for 'JSON.DEL' command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    const Reply reply = run(c.command);
    // Parser errors are matched by prefix. Each must also carry a reason after the prefix and
    // contain no CR or LF, which would break the one-line error reply.
    if (c.prefix_only) {
      EXPECT_TRUE(reply.is_error(c.error)) << reply;
      EXPECT_GT(reply.str.size(), c.error.size()) << "no reason given";
      EXPECT_EQ(reply.str.find_first_of("\r\n"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, Reply::error(c.error));
    }
  }
  // After all the refusals, every key still holds what it held before, and "missing" was never
  // created.
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(doc));
  EXPECT_EQ(run({"JSON.GET", "scalar"}), Reply::bulk("5"));
  EXPECT_EQ(run({"GET", "plain"}), Reply::bulk("text"));
  EXPECT_EQ(run({"EXISTS", "missing"}), Reply::number(0));
  // An empty list shows that no refused command reached the append-only file or the replicas.
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

// No document may nest deeper than 128 levels, counting the member's own level for member
// writes; brackets inside strings do not count. Far deeper input is refused, not a crash.
TEST_F(JsonModuleTest, NestingIsLimitedTo128Levels) {
  // nested(3) is "[[[]]]", an array three levels deep.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ASSERT_TRUE(run({"JSON.SET", "doc", "$", nested(128)}).is_ok());
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(nested(128)));
  EXPECT_EQ(run({"JSON.SET", "doc", "$", nested(129)}), Reply::error(kTooDeep));
  // A million unclosed brackets are also invalid JSON, but the depth limit must answer first,
  // without the parser descending a million levels.
  EXPECT_EQ(run({"JSON.SET", "doc", "$", std::string(1'000'000, '[')}), Reply::error(kTooDeep));
  EXPECT_EQ(run({"JSON.SET", "doc", "$", std::string(1'000'000, '{')}), Reply::error(kTooDeep));

  ASSERT_TRUE(run({"JSON.SET", "doc", "$", "{}"}).is_ok());
  // A member sits one level below the root object, so a value 127 levels deep makes 128 in all,
  // and one 128 deep would make 129.
  ASSERT_TRUE(run({"JSON.SET", "doc", ".m", nested(127)}).is_ok());
  EXPECT_EQ(run({"JSON.SET", "doc", ".m", nested(128)}), Reply::error(kTooDeep));
  EXPECT_EQ(run({"JSON.GET", "doc", ".m"}), Reply::bulk(nested(127)));

  // The string holds 1000 '[' followed by an escaped quote. The brackets are text, and the \" must
  // not end the string early, so the document is only one level deep.
  const std::string brackets_in_text = "[\"" + std::string(1000, '[') + "\\\"" + "\"]";
  ASSERT_TRUE(run({"JSON.SET", "doc", "$", brackets_in_text}).is_ok());
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(brackets_in_text));
}

TEST_F(JsonModuleTest, LargeDocumentsRoundTrip) {
  Json doc = Json::object();
  // The document has 2000 members plus a 1 MiB string. dump with default arguments is compact, so
  // the read must return it byte for byte.
  for (int i = 0; i < 2000; ++i) doc["member " + std::to_string(i)] = {{"n", i}, {"s", "x"}};
  doc["big"] = std::string(1 << 20, 'b');
  const std::string text = doc.dump();
  ASSERT_TRUE(run({"JSON.SET", "doc", "$", text}).is_ok());
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(text));
  // Finds a single member by a quoted name that contains a space.
  EXPECT_EQ(run({"JSON.GET", "doc", "['member 1999']"}), Reply::bulk(R"({"n":1999,"s":"x"})"));
}

// ---------------------------------------------------------------------------------------------
// Replication and keyspace events

TEST_F(JsonModuleTest, SuccessfulWritesReplicateAsTheyCame) {
  const std::vector<Command> writes{
      {"JSON.SET", "doc", "$", R"({"a":1})"},
      {"JSON.SET", "doc", ".1A00", R"({"x":2})"},
      {"JSON.SET", "doc", "['Holding Registers']", "[]"},
      {"JSON.DEL", "doc", "$.a"},
      {"JSON.SET", "other", ".", "1"},
      {"JSON.DEL", "other"},
  };
  // Each successful write, whatever its path form, must be passed on exactly as it was sent.
  for (const auto& w : writes) ASSERT_TRUE(!run(w).is_error()) << ::testing::PrintToString(w);
  // Deleting nothing is not a write.
  EXPECT_EQ(run({"JSON.DEL", "doc", "absent"}), Reply::number(0));
  EXPECT_EQ(run({"JSON.DEL", "other"}), Reply::number(0));
  // The two deletes that found nothing are absent from the expected list.
  EXPECT_EQ(replicated(), writes);

  // Replaying them gives the same document.
  server_->restart();
  client_->reconnect();
  // After replay, "a" is gone, and the members added through ".1A00" and the quoted path remain in
  // the order they were written.
  EXPECT_EQ(run({"JSON.GET", "doc"}), Reply::bulk(R"({"1A00":{"x":2},"Holding Registers":[]})"));
  EXPECT_EQ(run({"EXISTS", "other"}), Reply::number(0));
}

TEST_F(JsonModuleTest, WritesRaiseKeyspaceEvents) {
  // K turns on the __keyspace@ channels, and d turns on the events of module key types.
  ASSERT_TRUE(run({"CONFIG", "SET", "notify-keyspace-events", "Kd"}).is_ok());
  RedisClient subscriber = server_->client();
  // The SUBSCRIBE confirmation arrives as an array, and later events arrive on the same connection
  // as messages.
  ASSERT_TRUE(subscriber.command({"SUBSCRIBE", "__keyspace@0__:doc"}).is_array());

  ASSERT_TRUE(run({"JSON.SET", "doc", "$", R"({"a":1})"}).is_ok());
  // Deleting an absent member raises no event, so exactly four events follow, in write order.
  ASSERT_EQ(run({"JSON.DEL", "doc", "absent"}), Reply::number(0));
  ASSERT_TRUE(run({"JSON.SET", "doc", "$.b", "2"}).is_ok());
  ASSERT_EQ(run({"JSON.DEL", "doc", "a"}), Reply::number(1));
  ASSERT_EQ(run({"JSON.DEL", "doc"}), Reply::number(1));
  // The two writes raise json.set; the member delete and the key delete raise json.del.
  for (const char* event : {"json.set", "json.set", "json.del", "json.del"}) {
    EXPECT_EQ(subscriber.get_reply(),
              Reply::array(
                  {Reply::bulk("message"), Reply::bulk("__keyspace@0__:doc"), Reply::bulk(event)}));
  }
}

// ---------------------------------------------------------------------------------------------
// Persistence

TEST_F(JsonModuleTest, RewriteEmitsOneRootSetPerDocumentAndRestartReplaysIt) {
  populate(*client_);
  // Written member by member, then rewritten as one document.
  ASSERT_TRUE(run({"JSON.SET", "built", "$", "{}"}).is_ok());
  ASSERT_TRUE(run({"JSON.SET", "built", ".b", "1"}).is_ok());
  ASSERT_TRUE(run({"JSON.SET", "built", "a", "[2]"}).is_ok());
  ASSERT_TRUE(run({"JSON.SET", "gone", "$", "1"}).is_ok());
  ASSERT_EQ(run({"JSON.DEL", "gone"}), Reply::number(1));

  // The rewritten base file must hold SELECT plus one four-argument root JSON.SET for each live
  // key. "gone" was deleted and must not appear, and "built" appears once as its whole document
  // {"b":1,"a":[2]} instead of as its three member writes.
  rewrite_aof(*client_);
  std::map<std::string, Command> sets;
  for (const auto& command : testsupport::parse_aof_commands(aof_base_file(*server_))) {
    if (command[0] == "SELECT") continue;
    ASSERT_EQ(command.size(), 4u) << ::testing::PrintToString(command);
    EXPECT_EQ(command[0], "JSON.SET");
    EXPECT_EQ(command[2], "$");
    // Keyed by document name, so the comparison does not depend on the order in which the rewrite
    // emits keys.
    sets[command[1]] = command;
  }
  std::map<std::string, Command> expected{
      {"built", {"JSON.SET", "built", "$", R"({"b":1,"a":[2]})"}}};
  for (const auto& [key, reply] : expected_documents())
    expected[key] = {"JSON.SET", key, "$", reply.str};
  EXPECT_EQ(sets, expected);

  // Changes after the rewrite replay on top of it.
  ASSERT_TRUE(run({"JSON.SET", "built", "c", "3"}).is_ok());
  ASSERT_EQ(run({"JSON.DEL", "built", "b"}), Reply::number(1));
  server_->restart();
  client_->reconnect();
  EXPECT_EQ(documents(*client_), expected_documents());
  // "built" is restored as {"b":1,"a":[2]} from the base file; replaying the later writes then
  // adds c and removes b.
  EXPECT_EQ(run({"JSON.GET", "built"}), Reply::bulk(R"({"a":[2],"c":3})"));
}

TEST_F(JsonModuleTest, CopyMakesAnIndependentDocument) {
  ASSERT_TRUE(run({"JSON.SET", "src", "$", R"({"a":{"b":[1]},"c":2})"}).is_ok());
  ASSERT_TRUE(run({"JSON.SET", "taken", "$", "0"}).is_ok());
  // COPY must produce a separate document: the changes made to "dup" and "src" afterwards must not
  // show up in the other.
  ASSERT_EQ(run({"COPY", "src", "dup"}), Reply::number(1));
  ASSERT_TRUE(run({"JSON.SET", "dup", "a", "null"}).is_ok());
  ASSERT_EQ(run({"JSON.DEL", "src", "c"}), Reply::number(1));
  EXPECT_EQ(run({"JSON.GET", "src"}), Reply::bulk(R"({"a":{"b":[1]}})"));
  EXPECT_EQ(run({"JSON.GET", "dup"}), Reply::bulk(R"({"a":null,"c":2})"));

  // Without REPLACE, COPY onto an existing key answers 0 and leaves it alone; with REPLACE it
  // overwrites the key.
  EXPECT_EQ(run({"COPY", "src", "taken"}), Reply::number(0));
  EXPECT_EQ(run({"JSON.GET", "taken"}), Reply::bulk("0"));
  EXPECT_EQ(run({"COPY", "src", "taken", "REPLACE"}), Reply::number(1));
  EXPECT_EQ(run({"JSON.GET", "taken"}), Reply::bulk(R"({"a":{"b":[1]}})"));

  server_->restart();
  client_->reconnect();
  // After the restart, both copies are reloaded exactly as they stood.
  EXPECT_EQ(run({"JSON.GET", "dup"}), Reply::bulk(R"({"a":null,"c":2})"));
  EXPECT_EQ(run({"JSON.GET", "taken"}), Reply::bulk(R"({"a":{"b":[1]}})"));
}

// DUMP carries the snapshot form. RESTORE of a payload whose document does not parse, or whose
// encoding version is unknown, is refused without harm.
TEST(JsonDumpTest, RestoreLoadsGoodPayloadsAndRefusesBadOnes) {
  auto options = json_server_options("json-dump");
  // The DEBUG command is needed further down to switch off checksum validation for the edited
  // payloads.
  options.config = {{"enable-debug-command", "yes"}};
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();

  populate(client);
  for (const auto& [key, text] : kDocuments) {
    SCOPED_TRACE(key);
    const Reply payload = client.command({"DUMP", key});
    ASSERT_TRUE(payload.is_string()) << payload;
    // Each payload is restored under "<key> again", and that key must read back exactly like the
    // original.
    ASSERT_EQ(client.command({"RESTORE", key + " again", "0", payload.str}), Reply::status("OK"));
    EXPECT_EQ(client.command({"JSON.GET", key + " again"}), client.command({"JSON.GET", key}));
  }

  // Short enough to be stored uncompressed, so it can be found and broken in the payload.
  ASSERT_TRUE(client.command({"JSON.SET", "small", "$", R"({"k":[1,2]})"}).is_ok());
  const std::string payload = client.command({"DUMP", "small"}).str;
  // The payload carries the compact document text, so its position can be found in it.
  const auto at = payload.find(R"({"k":[1,2]})");
  ASSERT_NE(at, std::string::npos);
  // Editing the payload breaks its checksum. With validation switched off, RESTORE reaches the
  // module's own loader, which must then do the refusing.
  ASSERT_TRUE(client.command({"DEBUG", "SET-SKIP-CHECKSUM-VALIDATION", "1"}).is_ok());

  std::string broken_text = payload;
  // In {"k":[1,2]}, index 10 is the closing brace, and replacing it leaves text that does not
  // parse.
  broken_text[at + 10] = ']';  // {"k":[1,2]]
  EXPECT_EQ(client.command({"RESTORE", "broken", "0", broken_text}),
            Reply::error("ERR Bad data format"));
  // The module's message is polled for in the server's output for up to 5 s.
  EXPECT_TRUE(wait_until(
      [&] {
        return server.output_text().find("Cannot parse a stored document") != std::string::npos;
      },
      5s))
      << server.output_text();

  // Type byte, then the 64-bit module type id whose low bits are the encoding version.
  std::string future_version = payload;
  ASSERT_EQ(future_version[0], 7) << "module type, second serialization";
  ASSERT_EQ(static_cast<unsigned char>(future_version[1]), 0x81) << "64-bit length";
  // Bytes 2 to 9 hold the 64-bit id, and its last byte, index 9, must be 0 here. Changing it to 1
  // asks for an encoding version the module does not know.
  ASSERT_EQ(future_version[9], 0) << "encoding version 0";
  future_version[9] = 1;
  EXPECT_EQ(client.command({"RESTORE", "future", "0", future_version}),
            Reply::error("ERR Bad data format"));
  EXPECT_TRUE(wait_until(
      [&] {
        return server.output_text().find(
                   "Cannot load a document of unknown encoding "
                   "version=1") != std::string::npos;
      },
      5s))
      << server.output_text();

  // EXISTS counts both keys, so 0 shows that neither refused RESTORE created a key.
  EXPECT_EQ(client.command({"EXISTS", "broken", "future"}), Reply::number(0));
  // The untouched payload still restores while checksum validation is off.
  EXPECT_EQ(client.command({"RESTORE", "fine", "0", payload}), Reply::status("OK"));
  EXPECT_EQ(client.command({"JSON.GET", "fine"}), Reply::bulk(R"({"k":[1,2]})"));
  EXPECT_TRUE(server.alive());
  expect_no_crash_in_log(server);
}

// Snapshots of every kind: none may crash the server, and every document survives them and a
// restart from what they wrote.
struct Operation {
  // The name serves as both the test-name suffix and the server name. config replaces the server's
  // config, and shuts_down marks operations after which the server must have exited.
  const char* name;
  std::vector<std::pair<std::string, std::string>> config;
  // An ASSERT inside these lambdas returns only from the lambda itself.
  std::function<void(RedisServer&, RedisClient&)> run;
  bool shuts_down = false;
};

// With the append-only file turned off, the restart has to load the snapshot that the operation
// wrote.
const Operation kOperations[] = {
    {"Save",
     {{"appendonly", "no"}},
     [](RedisServer&, RedisClient& c) { ASSERT_TRUE(c.command({"SAVE"}).is_ok()); }},
    {"BackgroundSave",
     {{"appendonly", "no"}},
     [](RedisServer&, RedisClient& c) { background_save(c); }},
    {"RewriteWithSnapshotPreamble",
     {{"aof-use-rdb-preamble", "yes"}},
     [](RedisServer& s, RedisClient& c) {
       rewrite_aof(c);
       // An RDB preamble starts with the "REDIS" magic, which shows that the base file is a
       // snapshot rather than commands.
       EXPECT_EQ(aof_base_file(s).substr(0, 5), "REDIS");
     }},
    {"DebugReload",
     {{"appendonly", "no"}, {"enable-debug-command", "yes"}},
     [](RedisServer&, RedisClient& c) {
       ASSERT_TRUE(c.command({"DEBUG", "RELOAD"}).is_ok());
     }},
    {"ShutdownSave",
     {{"appendonly", "no"}},
     [](RedisServer&, RedisClient& c) {
       // The reply is not checked, because the server closes the connection as it exits.
       c.command({"SHUTDOWN", "SAVE"});
     },
     true},
};

class JsonSnapshotTest : public ::testing::TestWithParam<Operation> {};

TEST_P(JsonSnapshotTest, KeepsEveryDocumentAndTheServerAlive) {
  const Operation& op = GetParam();
  auto options = json_server_options(std::string("json-snapshot-") + op.name);
  options.config = op.config;
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();
  populate(client);
  // Checked before the operation, so a later mismatch can only come from the operation.
  ASSERT_EQ(documents(client), expected_documents());

  op.run(server, client);
  if (op.shuts_down) {
    // SHUTDOWN SAVE must end the process on its own, with status 0, within 10 s.
    ASSERT_TRUE(wait_until([&] { return !server.alive(); }, 10s));
    EXPECT_EQ(server.exit_description().value_or(""), "exited with status 0");
  } else {
    ASSERT_TRUE(server.alive()) << server.log_text();
    EXPECT_EQ(documents(client), expected_documents());
  }
  expect_no_crash_in_log(server);

  // The restart loads what the operation left on disk, and every document must come back from it.
  server.restart();
  client.reconnect();
  EXPECT_EQ(documents(client), expected_documents());
  EXPECT_TRUE(server.alive());
  expect_no_crash_in_log(server);
}

// Each instance is named after its operation, such as
// Operations/JsonSnapshotTest.KeepsEveryDocumentAndTheServerAlive/Save.
INSTANTIATE_TEST_SUITE_P(Operations, JsonSnapshotTest, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReplicationTest, ReplicaGetsDocumentsByFullSyncAndWritesByTheCommandStream) {
  constexpr int kMasterPort = 16379;
  auto master_options = json_server_options("json-master", kMasterPort);
  auto replica_options = json_server_options("json-replica");
  // Only the master gets a fixed port. set_up_replication receives both option sets before either
  // server is built.
  odtest::set_up_replication(master_options, replica_options);
  RedisServer master(master_options);
  RedisServer replica(replica_options);

  master.start();
  RedisClient m = master.client();
  populate(m);

  // The replica starts after populate, so the documents can only reach it through the initial full
  // sync, which the log line then confirms.
  replica.start();
  RedisClient r = replica.client();
  EXPECT_TRUE(wait_until([&] { return documents(r) == expected_documents(); }, 10s))
      << ::testing::PrintToString(documents(r));
  EXPECT_NE(replica.log_text().find("MASTER <-> REPLICA sync: Finished with success"),
            std::string::npos);

  // These writes can only reach the replica through the command stream.
  ASSERT_TRUE(m.command({"JSON.SET", "CANopen map", "['1A00']", R"({"1":"changed"})"}).is_ok());
  ASSERT_TRUE(m.command({"JSON.SET", "CANopen map", "$.1A02", "[]"}).is_ok());
  ASSERT_EQ(m.command({"JSON.DEL", "CANopen map", ".Holding Registers"}), Reply::number(1));
  ASSERT_EQ(m.command({"JSON.DEL", "scalar"}), Reply::number(1));
  ASSERT_TRUE(m.command({"JSON.SET", "new", "$", R"({"n":1})"}).is_ok());
  const Reply map = m.command({"JSON.GET", "CANopen map"});
  // ['1A00'] was replaced where it stood, ".1A01" is untouched, "Holding Registers" is gone and
  // "1A02" was appended at the end.
  ASSERT_EQ(map, Reply::bulk(R"({"1A00":{"1":"changed"},".1A01":[],"1A02":[]})"));

  // "new" is the last write, and the replica applies writes in order, so once it shows up the
  // earlier writes have arrived too.
  EXPECT_TRUE(wait_until([&] { return r.command({"JSON.GET", "new"}).is_string(); }, 10s));
  EXPECT_EQ(r.command({"JSON.GET", "CANopen map"}), map);
  EXPECT_EQ(r.command({"JSON.GET", "scalar"}), Reply::nil());
  EXPECT_EQ(r.command({"JSON.GET", "new", "$"}), Reply::bulk(R"([{"n":1}])"));
  // The replica refuses writes with a READONLY error.
  EXPECT_TRUE(r.command({"JSON.SET", "new", "$", "1"}).is_error("READONLY"));

  EXPECT_TRUE(master.alive());
  EXPECT_TRUE(replica.alive());
  expect_no_crash_in_log(master);
  expect_no_crash_in_log(replica);
}

}  // namespace
