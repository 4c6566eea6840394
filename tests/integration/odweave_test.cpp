// The CANopen map module through a real server with libodstore, the JSON module and the writer
// probe: the ten commands' exact replies, the document they keep, maps rebuilt from it, entries
// of removed objects, what reaches the append-only file, notifications, and the module's load.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "changecast_subscriber.hpp"
#include "odweave_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::Notification;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::call;
using odtest::Command;
using odtest::def;
using odtest::hex_of;
using odtest::Map;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using odtest::Subscriber;
using testsupport::unhex;

const char* const kCommands[] = {
    "CANOPEN_CREATE_MAPPING",
    "CANOPEN_REMOVE_MAPPING",
    "CANOPEN_RELOAD_MAPPING",
    "CANOPEN_MAP",
    "CANOPEN_UNMAP",
    "CANOPEN_GET",
    "CANOPEN_SET",
    "ODSTORE_LIST",
    "CANOPEN_GET_JSON_MAPPINGS",
    "CANOPEN_SET_JSON_MAPPINGS",
};

RedisServer::Options probe_options(std::string name = "odweave") {
  auto options = odtest::odweave_server_options(std::move(name));
  options.modules.push_back({WRITER_PROBE_PATH, {}});
  return options;
}

class OdweaveCommandsTest : public odtest::OdweaveTest {
 protected:
  RedisServer::Options server_options() override { return probe_options(); }

  // Object T, a RECORD: 1 UNSIGNED16 0x1234, 2 write-only UNSIGNED32, 3 read-only UNSIGNED8 7,
  // 4 volatile UNSIGNED16, 5 VISIBLE_STRING "AB", 6 and 7 UNSIGNED16 for callbacks.
  void add_demo_object(std::string_view key = "T") {
    add_object(
        key, ObjectKind::record(),
        {def(1, std::uint16_t{0x1234}), def(2, std::uint32_t{0}, Access::WriteOnly),
         def(3, std::uint8_t{7}, Access::ReadOnly), def(4, std::uint16_t{0}, Access::ReadWrite, 0),
         def(5, std::string("AB")), def(6, std::uint16_t{0}), def(7, std::uint16_t{0})});
  }
  Reply probe(std::vector<std::string> args) { return client_->command(args); }
  std::string value(std::string_view key, std::uint8_t s) {
    return odtest::value_text(*client_, key, s);
  }
};

TEST_F(OdweaveCommandsTest, EveryCommandChecksItsKeys) {
  add_demo_object();
  ASSERT_TRUE(client_->command({"SET", "plain", "x"}).is_ok());
  ASSERT_TRUE(client_->command({"JSON.SET", "doc", "$", "{}"}).is_ok());
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  replicated();

  // A missing map key, then keys holding a dictionary object, a string and a JSON document. MAP
  // names the missing map key apart; UNMAP does not.
  struct Case {
    const char* key;
    const char* error;
    const char* map_error;
  };
  for (const Case& k : {Case{"NOPE", "01 01", "01 04"}, Case{"T", "01 02", "01 02"},
                        Case{"plain", "01 02", "01 02"}, Case{"doc", "01 02", "01 02"}}) {
    Map on = map(k.key);
    EXPECT_EQ(on.remove(), k.error) << k.key;
    EXPECT_EQ(on.reload(), k.error) << k.key;
    EXPECT_EQ(on.unmap(0x2000), k.error) << k.key;
    EXPECT_EQ(on.get(0x2000, 1), k.error) << k.key;
    EXPECT_EQ(on.set(0x2000, 1, std::uint16_t{1}), k.error) << k.key;
    EXPECT_EQ(on.list(), k.error) << k.key;
    EXPECT_EQ(on.get_document(), k.error) << k.key;
    EXPECT_EQ(on.set_document("{}"), k.error) << k.key;
    EXPECT_EQ(on.map("T", 0x2000), k.map_error) << k.key;
  }
  // The object key of MAP: a missing one is told before a map key of another type.
  struct ObjectCase {
    const char* map;
    const char* object;
    const char* reply;
  };
  for (const ObjectCase& o :
       {ObjectCase{"NOPE", "NONE", "01 04"}, ObjectCase{"NOPE", "plain", "01 04"},
        ObjectCase{"M", "NONE", "01 05"}, ObjectCase{"plain", "NONE", "01 05"},
        ObjectCase{"M", "plain", "01 02"}, ObjectCase{"M", "doc", "01 02"},
        ObjectCase{"M", "M", "01 02"}}) {
    EXPECT_EQ(map(o.map).map(o.object, 0x2000), o.reply) << o.map << " " << o.object;
  }
  // Creating over any existing key is refused, the key kept as it was.
  for (const char* key : {"M", "T", "plain", "doc"}) EXPECT_EQ(map(key).create(), "01 00") << key;
  EXPECT_EQ(client_->command({"GET", "plain"}).str, "x");
  EXPECT_EQ(client_->command({"JSON.GET", "doc"}).str, "{}");
  EXPECT_EQ(client_->command({"EXISTS", "NOPE", "NOPE_JSON"}).integer, 0);
  EXPECT_EQ(m.list(), "");
  EXPECT_EQ(m.document(), "{}");
  EXPECT_TRUE(replicated().empty());
}

TEST_F(OdweaveCommandsTest, MalformedCallsAreRedisErrors) {
  add_demo_object();
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  ASSERT_EQ(m.map("T", 0x2000), "00");
  replicated();

  for (const char* name : kCommands) {
    EXPECT_TRUE(client_->command({name}).is_error("ERR wrong number of arguments")) << name;
    EXPECT_TRUE(
        client_->command({name, "\x01M", "\x01M"}).is_error("ERR wrong number of arguments"))
        << name;
  }

  // Requests that do not decode: the decoder's text, never a result. Map key M is 01 4d, object
  // key T 01 54, index 0x2000 the varint 80 40.
  constexpr const char* kEnd = "Hit the end of buffer, expected more data";
  constexpr const char* kVarint = "Found a varint that didn't terminate. Is the usize too big?";
  constexpr const char* kBool = "Found a bool that wasn't 0 or 1";
  constexpr const char* kUtf8 = "Tried to parse invalid utf-8";
  constexpr const char* kVariant = "Deserialization failed: unknown enum variant";
  struct Case {
    const char* command;
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {"ODSTORE_LIST", "", kEnd},
      {"ODSTORE_LIST", "05 4d", kEnd},  // a key shorter than its length
      {"CANOPEN_CREATE_MAPPING", "01 ff", kUtf8},
      {"CANOPEN_REMOVE_MAPPING", "80", kEnd},
      {"CANOPEN_SET_JSON_MAPPINGS", "01 4d", kEnd},      // no document
      {"CANOPEN_MAP", "01 4d 01 54", kEnd},              // no index
      {"CANOPEN_MAP", "01 4d 01 54 80 80 04", kVarint},  // an index past 16 bits
      {"CANOPEN_UNMAP", "01 4d ff ff 07", kVarint},
      {"CANOPEN_GET", "01 4d 00 80 40", kEnd},  // no subindex
      {"CANOPEN_GET", "01 4d 02 80 40 01", kBool},
      {"CANOPEN_SET", "01 4d 00 80 40 01", kEnd},            // no value
      {"CANOPEN_SET", "01 4d 00 80 40 01 0c 00", kVariant},  // value variant 12
      {"CANOPEN_SET", "01 4d 00 80 40 01 06 b4", kEnd},      // a value cut short
  };
  for (const Case& c : cases) {
    const Reply r = client_->command({c.command, unhex(c.request)});
    EXPECT_TRUE(r.is_error()) << c.command << " " << c.request << ": " << r;
    EXPECT_EQ(r.str, c.error) << c.command << " " << c.request;
  }
  // Bytes after the request are ignored.
  EXPECT_EQ(hex_of(client_->command({"ODSTORE_LIST", unhex("01 4d ff")})), "00 01 80 40 01 54");

  EXPECT_TRUE(replicated().empty());
  EXPECT_EQ(m.list(), "2000=T");
  EXPECT_EQ(value("T", 1), "Uint16(4660)");
}

TEST_F(OdweaveCommandsTest, ValuesByIndexAndSubindex) {
  add_demo_object();
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  ASSERT_EQ(m.map("T", 0x2000), "00");
  ASSERT_TRUE(probe({"WPROBE.READCB", "T", "6", "0", "FAIL", "sensor gone"}).is_ok());
  ASSERT_TRUE(probe({"WPROBE.WRITECB", "T", "7", "0", "RECORD"}).is_ok());
  ASSERT_TRUE(probe({"WPROBE.FAILWRITES", "T", "7", "1"}).is_ok());

  // Requests as raw bytes: map key M (01 4d), check_access, index 0x2000 (80 40) or 0x2001
  // (81 40), subindex; for SET the value (variant, then its bytes). `after` is T's value at the
  // written subindex once the row has run.
  struct Case {
    const char* command;
    const char* request;
    const char* reply;
    const char* after;
  };
  const Case cases[] = {
      {"CANOPEN_GET", "01 4d 00 80 40 01", "00 06 b4 24", nullptr},     // Uint16(0x1234)
      {"CANOPEN_GET", "01 4d 01 80 40 05", "00 0b 02 41 42", nullptr},  // String("AB")
      {"CANOPEN_GET", "01 4d 00 81 40 01", "01 0b 02", nullptr},        // index not mapped
      {"CANOPEN_GET", "01 4d 00 80 40 09", "01 0b 03", nullptr},        // no such subindex
      {"CANOPEN_GET", "01 4d 01 80 40 02", "01 0b 05", nullptr},        // write-only, checked
      {"CANOPEN_GET", "01 4d 00 80 40 02", "00 07 00", nullptr},        // unchecked
      {"CANOPEN_GET", "01 4d 01 80 40 03", "00 05 07", nullptr},        // read-only reads
      {"CANOPEN_GET", "01 4d 00 80 40 06", "01 0b 03", nullptr},        // read callback fails
      {"CANOPEN_SET", "01 4d 00 80 40 01 07 05", "01 0b 06", "Uint16(4660)"},  // Uint32 into Uint16
      {"CANOPEN_SET", "01 4d 01 80 40 03 05 09", "01 0b 04", "Uint8(7)"},      // read-only, checked
      {"CANOPEN_SET", "01 4d 00 80 40 03 05 09", "00", "Uint8(9)"},            // unchecked
      {"CANOPEN_SET", "01 4d 01 80 40 02 07 2a", "00", nullptr},               // write-only writes
      {"CANOPEN_SET", "01 4d 00 80 40 09 05 01", "01 0b 03", nullptr},         // no such subindex
      {"CANOPEN_SET", "01 4d 00 81 40 01 06 05", "01 0b 02", nullptr},         // index not mapped
      {"CANOPEN_SET", "01 4d 00 80 40 07 06 05", "01 0b 03", "Uint16(0)"},     // callback refuses
      {"CANOPEN_SET", "01 4d 01 80 40 01 06 05", "00", "Uint16(5)"},
      {"CANOPEN_SET", "01 4d 00 80 40 05 0b 01 43", "00", "String(\"C\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_of(client_->command({c.command, unhex(c.request)})), c.reply)
        << c.command << " " << c.request;
    if (c.after) {
      const auto s = static_cast<std::uint8_t>(unhex(c.request)[5]);
      EXPECT_EQ(value("T", s), c.after) << c.command << " " << c.request;
    }
  }
  // The write-only subindex took its value (read unchecked through the map).
  EXPECT_EQ(m.get(0x2000, 2), "00 07 2a");
}

TEST_F(OdweaveCommandsTest, CreateTakesOverAnExistingDocumentAndRemoveLeavesIt) {
  add_var("K", 1);
  replicated();
  Map m = map("M");
  // The raw request of the key M: the map and an empty document.
  EXPECT_EQ(hex_of(client_->command({"CANOPEN_CREATE_MAPPING", unhex("01 4d")})), "00");
  EXPECT_EQ(m.document(), "{}");
  EXPECT_EQ(hex_of(client_->command({"ODSTORE_LIST", unhex("01 4d")})), "00 00");
  EXPECT_EQ(m.create(), "01 00");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"JSON.SET", "M_JSON", "$", "{}"},
                                                {"CANOPEN_CREATE_MAPPING", unhex("01 4d")}}));

  // The document outlives its map; a new map under the key takes it over untouched, empty until
  // it is reloaded.
  ASSERT_EQ(m.map("K", 0x1A00), "00");
  EXPECT_EQ(m.remove(), "00");
  EXPECT_EQ(client_->command({"EXISTS", "M"}).integer, 0);
  EXPECT_EQ(m.remove(), "01 01");
  EXPECT_EQ(m.document(), R"({"1A00":"K"})");
  EXPECT_EQ(m.create(), "00");
  EXPECT_EQ(m.document(), R"({"1A00":"K"})");
  EXPECT_EQ(m.list(), "");
  EXPECT_EQ(m.get(0x1A00, 0), "01 0b 02");
  EXPECT_EQ(m.reload(), "00");
  EXPECT_EQ(m.list(), "1A00=K");
  EXPECT_EQ(m.get(0x1A00, 0), "00 05 01");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"JSON.SET", "M_JSON", ".1A00", "\"K\""},
                                                {"CANOPEN_REMOVE_MAPPING", unhex("01 4d")},
                                                {"CANOPEN_CREATE_MAPPING", unhex("01 4d")}}));

  // A document key holding something else: nothing is created.
  ASSERT_TRUE(client_->command({"SET", "N_JSON", "text"}).is_ok());
  replicated();
  EXPECT_EQ(map("N").create(), "01 07");
  EXPECT_EQ(client_->command({"EXISTS", "N"}).integer, 0);
  EXPECT_EQ(client_->command({"GET", "N_JSON"}).str, "text");
  EXPECT_TRUE(replicated().empty());
}

TEST_F(OdweaveCommandsTest, MapAndUnmapEditTheDocument) {
  add_var("K", 1);
  add_var("L", 2);
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  replicated();

  // Member names: upper-case hex without leading zeros.
  struct Case {
    std::uint16_t index;
    const char* member;
  };
  const Case cases[] = {{0x1A00, "1A00"}, {5, "5"},     {0, "0"},
                        {0xFFFF, "FFFF"}, {0x10, "10"}, {0x0A0B, "A0B"}};
  std::vector<Command> edits;
  for (const Case& c : cases) {
    EXPECT_EQ(m.map("K", c.index), "00") << c.member;
    edits.push_back({"JSON.SET", "M_JSON", std::string(".") + c.member, "\"K\""});
  }
  EXPECT_EQ(m.document(), R"({"1A00":"K","5":"K","0":"K","FFFF":"K","10":"K","A0B":"K"})");
  EXPECT_EQ(m.list(), "0=K 5=K 10=K A0B=K 1A00=K FFFF=K");
  // Mapping an index again replaces its object, and its member in place.
  EXPECT_EQ(m.map("L", 5), "00");
  edits.push_back({"JSON.SET", "M_JSON", ".5", "\"L\""});
  EXPECT_EQ(m.document(), R"({"1A00":"K","5":"L","0":"K","FFFF":"K","10":"K","A0B":"K"})");
  EXPECT_EQ(m.list(), "0=K 5=L 10=K A0B=K 1A00=K FFFF=K");
  EXPECT_EQ(m.get(5, 0), "00 05 02");
  EXPECT_EQ(replicated(), edits);

  // The payload of CANOPEN_GET_JSON_MAPPINGS is the document's text.
  std::string payload;
  odstore::Encoder e(payload);
  e.u8(0);
  e.string(m.document());
  EXPECT_EQ(m.get_document(), testsupport::hex(payload));

  edits.clear();
  for (const Case& c : cases) {
    EXPECT_EQ(m.unmap(c.index), "00") << c.member;
    edits.push_back({"JSON.DEL", "M_JSON", c.member});
  }
  EXPECT_EQ(replicated(), edits);
  EXPECT_EQ(m.document(), "{}");
  EXPECT_EQ(m.list(), "");
  // An index that is not mapped: refused, with no call to the JSON module.
  const long long deletes = odtest::command_calls(*client_, "JSON.DEL");
  EXPECT_EQ(deletes, static_cast<long long>(std::size(cases)));
  EXPECT_EQ(m.unmap(0x1A00), "01 0b 01");
  EXPECT_EQ(m.unmap(0x1234), "01 0b 01");
  EXPECT_EQ(odtest::command_calls(*client_, "JSON.DEL"), deletes);
  EXPECT_TRUE(replicated().empty());

  // Without a document: MAP answers 01 07 but keeps the mapping it made; UNMAP deletes nothing
  // and succeeds.
  ASSERT_EQ(client_->command({"DEL", "M_JSON"}).integer, 1);
  replicated();
  EXPECT_EQ(m.map("K", 7), "01 07");
  EXPECT_EQ(m.list(), "7=K");
  EXPECT_EQ(m.get(7, 0), "00 05 01");
  EXPECT_EQ(m.unmap(7), "00");
  EXPECT_EQ(m.list(), "");
  EXPECT_EQ(m.get_document(), "01 08");
  EXPECT_TRUE(replicated().empty());
  // A document key holding a string: both answer 01 07, and both keep their change in memory.
  ASSERT_TRUE(client_->command({"SET", "M_JSON", "text"}).is_ok());
  replicated();
  EXPECT_EQ(m.map("K", 8), "01 07");
  EXPECT_EQ(m.list(), "8=K");
  EXPECT_EQ(m.unmap(8), "01 07");
  EXPECT_EQ(m.list(), "");
  EXPECT_EQ(client_->command({"GET", "M_JSON"}).str, "text");
  EXPECT_TRUE(replicated().empty());
}

TEST_F(OdweaveCommandsTest, KeysNeedingEscapesMapBackToTheSameObject) {
  // Written unescaped, x\u0041 would come back as the key xA, which exists too.
  const std::string keys[] = {"a\"b", "c\\d", "x\\u0041", "\\"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    add_var(keys[i], static_cast<std::uint8_t>(i + 1));
  add_var("xA", 99);
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  for (std::size_t i = 0; i < std::size(keys); ++i)
    ASSERT_EQ(m.map(keys[i], static_cast<std::uint16_t>(i + 1)), "00") << keys[i];
  EXPECT_EQ(m.document(), R"({"1":"a\"b","2":"c\\d","3":"x\\u0041","4":"\\"})");

  const std::string listing = R"(1=a"b 2=c\d 3=x\u0041 4=\)";
  EXPECT_EQ(m.list(), listing);
  EXPECT_EQ(m.reload(), "00");
  EXPECT_EQ(m.list(), listing);
  EXPECT_EQ(m.get(3, 0), "00 05 03");

  server_->restart();
  client_ = std::make_unique<RedisClient>(server_->client());
  Map after = map("M");
  EXPECT_EQ(after.list(), listing);
  EXPECT_EQ(after.get(3, 0), "00 05 03");
}

TEST_F(OdweaveCommandsTest, ReloadReadsTheMemberForms) {
  add_var("K", 1);
  add_var("L", 2);
  ASSERT_TRUE(client_->command({"SET", "S", "text"}).is_ok());
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");

  struct Case {
    const char* document;
    const char* listing;
  };
  const Case cases[] = {
      {R"({"0x0x1A00":"K"})", "1A00=K"},
      {R"({"+1A00":"K"})", "1A00=K"},
      {R"({"001a00":"K"})", "1A00=K"},
      {R"({"0X1A00":"K","10000":"K","-1":"K","":"K","1A00 ":"K","0x":"K"})", ""},
      // Of the members naming one index, the last in byte order of the names wins...
      {R"({"0x1A00":"K","1A00":"L"})", "1A00=L"},
      {R"({"1A00":"L","0x1A00":"K"})", "1A00=L"},
      // ... among those naming an object.
      {R"({"0x1A00":"K","1A00":"NONE"})", "1A00=K"},
      // Values: a number, a missing key, a string key, the map itself, null, an array.
      {R"({"1":1,"2":"NONE","3":"S","4":"M","5":null,"6":["K"],"7":"K"})", "7=K"},
      {R"({"FFFF":"K","0":"L","a":"K"})", "0=L A=K FFFF=K"},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    m.load(c.document);
    EXPECT_EQ(m.list(), c.listing) << c.document;
  }
}

TEST_F(OdweaveCommandsTest, ANewDocumentTakesEffectAtTheNextReload) {
  add_var("K", 1);
  add_var("L", 2);
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":"K"})");
  replicated();

  EXPECT_EQ(m.set_document(R"({"2":"L"})"), "00");
  EXPECT_EQ(m.get(1, 0), "00 05 01");
  EXPECT_EQ(m.get(2, 0), "01 0b 02");
  EXPECT_EQ(m.list(), "1=K");
  EXPECT_EQ(m.reload(), "00");
  EXPECT_EQ(m.get(1, 0), "01 0b 02");
  EXPECT_EQ(m.get(2, 0), "00 05 02");
  // Only the document write reaches the append-only file.
  EXPECT_EQ(replicated(), (std::vector<Command>{{"JSON.SET", "M_JSON", "$", R"({"2":"L"})"}}));

  // Text the JSON module refuses never becomes the document.
  EXPECT_EQ(m.set_document("{not json"), "01 07");
  EXPECT_EQ(m.document(), R"({"2":"L"})");

  // Documents a reload cannot use leave the map as it was.
  struct Case {
    const char* document;  // nullptr: no document
    const char* reply;
  };
  for (const Case& c : {Case{"[1]", "01 0a"}, Case{"\"{}\"", "01 0a"}, Case{"5", "01 0a"},
                        Case{"null", "01 0a"}, Case{nullptr, "01 08"}}) {
    if (c.document)
      ASSERT_TRUE(client_->command({"JSON.SET", "M_JSON", "$", c.document}).is_ok());
    else
      ASSERT_TRUE(client_->command({"DEL", "M_JSON"}).is_integer());
    EXPECT_EQ(m.reload(), c.reply) << (c.document ? c.document : "no document");
    EXPECT_EQ(m.list(), "2=L");
  }
  // A document key holding a string cannot be read either.
  ASSERT_TRUE(client_->command({"SET", "M_JSON", R"({"1":"K"})"}).is_ok());
  EXPECT_EQ(m.reload(), "01 08");
  EXPECT_EQ(m.get_document(), "01 08");
  EXPECT_EQ(m.set_document("{}"), "01 07");
  EXPECT_EQ(m.list(), "2=L");
}

TEST_F(OdweaveCommandsTest, ListingSettlesEntriesOfRemovedObjects) {
  add_var("A", 1);
  add_var("B", 2);
  add_var("C", 3);
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  ASSERT_EQ(m.map("C", 0x3000), "00");
  ASSERT_EQ(m.map("A", 0x10), "00");
  ASSERT_EQ(m.map("B", 0x1A00), "00");
  EXPECT_EQ(m.list(), "10=A 1A00=B 3000=C");

  // A removed object is no longer listed, with no read of its index first.
  ASSERT_EQ(hex_of(call("REMOVE_INDEX", odstore::ObjectKeyRequest{"B"})), "00");
  EXPECT_EQ(m.list(), "10=A 3000=C");
  EXPECT_EQ(m.get(0x1A00, 0), "01 0b 02");

  // An object removed and added again under its key is listed, and read and written anew.
  ASSERT_EQ(hex_of(call("REMOVE_INDEX", odstore::ObjectKeyRequest{"C"})), "00");
  add_var("C", 33);
  EXPECT_EQ(m.list(), "10=A 3000=C");
  EXPECT_EQ(m.get(0x3000, 0), "00 05 21");
  EXPECT_EQ(m.set(0x3000, 0, std::uint8_t{34}), "00");
  EXPECT_EQ(value("C", 0), "Uint8(34)");

  // A key that now holds something else is dropped.
  ASSERT_EQ(hex_of(call("REMOVE_INDEX", odstore::ObjectKeyRequest{"A"})), "00");
  ASSERT_TRUE(client_->command({"SET", "A", "text"}).is_ok());
  EXPECT_EQ(m.list(), "3000=C");
  ASSERT_EQ(client_->command({"DEL", "A"}).integer, 1);
  add_var("A", 11);
  EXPECT_EQ(m.list(), "3000=C");

  // The document still names A and B: once they are back, a reload maps them again.
  EXPECT_EQ(m.document(), R"({"3000":"C","10":"A","1A00":"B"})");
  add_var("B", 22);
  EXPECT_EQ(m.list(), "3000=C");
  EXPECT_EQ(m.reload(), "00");
  EXPECT_EQ(m.list(), "10=A 1A00=B 3000=C");
  EXPECT_EQ(m.get(0x1A00, 0), "00 05 16");
}

TEST_F(OdweaveCommandsTest, WritesOfRetainedValuesReplicateSetSubindex) {
  add_demo_object();
  add_object("D", ObjectKind::var(), {def(0, std::uint16_t{0})});
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  ASSERT_EQ(m.map("T", 0x2000), "00");
  ASSERT_EQ(m.map("D", 0x2001), "00");
  // T.7's write callback writes D.0 in process.
  ASSERT_TRUE(probe({"WPROBE.WRITECB", "T", "7", "0", "FORWARD", "D", "0"}).is_ok());
  replicated();

  EXPECT_EQ(m.set(0x2000, 1, std::uint16_t{5}, true), "00");
  EXPECT_EQ(m.set(0x2000, 1, std::uint16_t{5}), "00");  // unchanged
  EXPECT_EQ(m.set(0x2000, 4, std::uint16_t{5}), "00");  // volatile
  EXPECT_EQ(m.set(0x2000, 1, std::uint32_t{6}), "01 0b 06");
  EXPECT_EQ(m.set(0x2000, 7, std::uint16_t{9}), "00");  // the nested write of D.0
  EXPECT_EQ(m.get(0x2000, 1), "00 06 05");
  EXPECT_EQ(m.list(), "2000=T 2001=D");
  EXPECT_EQ(m.reload(), "00");
  // SET_SUBINDEX {key, check_access, subindex, value} of each changed retained value.
  EXPECT_EQ(replicated(), (std::vector<Command>{{"SET_SUBINDEX", unhex("01 54 01 01 06 05")},
                                                {"SET_SUBINDEX", unhex("01 44 00 00 06 09")}}));
  EXPECT_EQ(value("D", 0), "Uint16(9)");
}

// ---------------------------------------------------------------------------------------------
// Notifications.

class OdweaveNotificationTest : public OdweaveCommandsTest {
 protected:
  RedisServer::Options server_options() override {
    // Not named "changecast": the server's own socket would be /tmp/changecast.sock.
    auto options = probe_options("notify");
    options.modules.push_back({CHANGECAST_MODULE_PATH, {}});
    return options;
  }
};

TEST_F(OdweaveNotificationTest, WritesThroughTheMapReachSubscribersAndTheMirror) {
  add_demo_object();
  Map m = map("M");
  ASSERT_EQ(m.create(), "00");
  ASSERT_EQ(m.map("T", 0x2000), "00");
  ASSERT_TRUE(probe({"WPROBE.MIRROR", "T"}).is_ok());
  Subscriber s;
  // The server answers no subscription; the marker key that names nothing is logged once all
  // keys before it are handled.
  s.send(odtest::subscription_request({"T", "marker"}));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return server_->output_text().find("key 'marker' does not exist") != std::string::npos;
      },
      5s))
      << server_->output_text();

  EXPECT_EQ(m.set(0x2000, 1, std::uint16_t{7}), "00");
  EXPECT_EQ(m.set(0x2000, 1, std::uint16_t{7}), "00");  // unchanged: nothing to tell
  EXPECT_EQ(m.set(0x2000, 4, std::uint16_t{8}), "00");  // volatile values are told too
  EXPECT_EQ(m.set(0x2000, 1, std::uint32_t{9}), "01 0b 06");
  EXPECT_EQ(m.set(0x2000, 1, std::uint16_t{9}, true), "00");
  const std::vector<Notification> expected{
      {"T", 1, std::uint16_t{7}}, {"T", 4, std::uint16_t{8}}, {"T", 1, std::uint16_t{9}}};
  EXPECT_EQ(s.records(3), expected);
  // Writes through the map pass the mirror flag.
  const Reply drained = probe({"WPROBE.DRAIN", "T"});
  ASSERT_TRUE(drained.is_array() && drained.size() == 2) << drained;
  std::vector<std::string> mirrored;
  for (const auto& e : drained[1].elements) mirrored.push_back(e.str);
  EXPECT_EQ(mirrored,
            (std::vector<std::string>{"T|1|Uint16(7)", "T|4|Uint16(8)", "T|1|Uint16(9)"}));
}

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(OdweaveLoading, LoadsBeforeTheStoreAndWithoutTheJsonModuleAndStaysLoaded) {
  RedisServer::Options options;
  options.name = "first";
  options.modules.push_back({ODWEAVE_MODULE_PATH, {}});
  options.modules.push_back({ODSTORE_MODULE_PATH, {}});
  RedisServer server(options);
  server.start();
  RedisClient c = server.client();
  odtest::add_object(c, "K", ObjectKind::var(), {def(0, std::uint8_t{5})});

  // Without the JSON module a map cannot be created, and nothing is left behind.
  Map m{c, "M"};
  EXPECT_EQ(m.create(), "01 07");
  EXPECT_EQ(c.command({"EXISTS", "M", "M_JSON"}).integer, 0);

  const Reply unload = c.command({"MODULE", "UNLOAD", "Odweave"});
  EXPECT_TRUE(unload.is_error("ERR Error unloading module")) << unload;
  EXPECT_NE(c.command({"MODULE", "LIST"}).to_string().find("Odweave"), std::string::npos);
  // The module adds no information fields of its own.
  const std::string info = c.command({"INFO", "everything"}).str;
  EXPECT_EQ(info.find("odweave_"), std::string::npos) << info;
  EXPECT_EQ(info.find("backtrace"), std::string::npos) << info;

  // With the JSON module loaded later, every command works on the store loaded after the module.
  ASSERT_TRUE(c.command({"MODULE", "LOAD", JSONMODULE_PATH}).is_ok());
  EXPECT_EQ(m.create(), "00");
  EXPECT_EQ(m.map("K", 0x2000), "00");
  EXPECT_EQ(m.get(0x2000, 0), "00 05 05");
  EXPECT_EQ(m.set(0x2000, 0, std::uint8_t{6}), "00");
  EXPECT_EQ(odtest::value_text(c, "K", 0), "Uint8(6)");
  EXPECT_EQ(m.reload(), "00");
  EXPECT_EQ(m.list(), "2000=K");
  EXPECT_TRUE(server.alive());
}

// A reload of a document that is not JSON text. The JSON module only ever holds valid JSON, so
// this server renames GET to JSON.GET: a reload then reads a plain string key as it is. Its map
// comes from another server by DUMP and RESTORE (creation needs the real JSON module).
TEST(OdweaveLoading, AReloadTellsTextThatIsNotJsonFromJsonThatIsNotAnObject) {
  std::string dump;
  {
    RedisServer full(odtest::odweave_server_options("full"));
    full.start();
    RedisClient c = full.client();
    ASSERT_EQ((Map{c, "M"}.create()), "00");
    const Reply r = c.command({"DUMP", "M"});
    ASSERT_TRUE(r.is_string()) << r;
    dump = r.str;
  }
  auto options = odtest::odstore_server_options("rawjson");
  options.modules.push_back({ODWEAVE_MODULE_PATH, {}});
  options.config = {{"rename-command", "GET JSON.GET"}};
  RedisServer server(options);
  server.start();
  RedisClient c = server.client();
  ASSERT_TRUE(c.command({"RESTORE", "M", "0", dump}).is_ok());
  odtest::add_object(c, "K", ObjectKind::var());

  Map m{c, "M"};
  EXPECT_EQ(m.reload(), "01 08");  // no M_JSON
  struct Case {
    const char* text;
    const char* reply;
    const char* listing;
  };
  for (const Case& t :
       {Case{"{\"1\":\"K\"} \t\r\n", "00", "1=K"}, Case{"not json", "01 09", "1=K"},
        Case{"{} x", "01 09", "1=K"}, Case{"{}{}", "01 09", "1=K"}, Case{"", "01 09", "1=K"},
        Case{"[{}]", "01 0a", "1=K"}, Case{"\"{}\"", "01 0a", "1=K"}, Case{" {}", "00", ""}}) {
    ASSERT_TRUE(c.command({"SET", "M_JSON", t.text}).is_ok());
    EXPECT_EQ(m.reload(), t.reply) << "'" << t.text << "'";
    EXPECT_EQ(m.list(), t.listing) << "'" << t.text << "'";
  }
}

}  // namespace
