// The mapping module through a real server with libodstore and the JSON module: the twelve
// commands' exact replies, register and coil traffic over dictionary objects, what reaches the
// append-only file, and maps surviving rewrites, restarts, snapshots and replicas.
#include <cctype>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "modbus/pdu.hpp"
#include "odstore_fixture.hpp"
#include "persistence_steps.hpp"
#include "regplan/records.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::call;
using odtest::def;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using testsupport::hex;
using testsupport::unhex;
using testsupport::wait_until;

// Expected replies throughout are written as spaced upper-case byte pairs, so hex's output is
// upper-cased to match them. The char goes through unsigned char first because std::toupper is
// undefined for negative values other than EOF.
std::string upper_hex(std::string_view bytes) {
  std::string text = hex(bytes);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Upper-case hex of a bulk-string reply, or a description of whatever else came back.
std::string hex_of(const Reply& reply) {
  // A reply that is not a bulk string, such as a Redis error or an integer, goes to
  // odtest::hex_of. A failing check then prints what actually came back rather than comparing
  // against empty text.
  return reply.is_string() ? upper_hex(reply.str) : odtest::hex_of(reply);
}

// Starts from the fixture's store options and appends the JSON module and then the regplan module.
// The loading test at the end shows that regplan does not start without the store. Debug commands
// are enabled because the snapshot test runs DEBUG RELOAD.
RedisServer::Options regplan_options(std::string name = "regplan", int port = 0) {
  auto options = odtest::odstore_server_options(std::move(name), port);
  options.modules.push_back({JSONMODULE_PATH, {}});
  options.modules.push_back({REGPLAN_MODULE_PATH, {}});
  options.config = {{"enable-debug-command", "yes"}};
  return options;
}

// Reply helpers for one client.
struct Mapping {
  // Only a reference is held, so the client must outlive every Mapping built over it.
  // build_two_mappings and the restart tests build Mappings over clients they create locally.
  RedisClient& c;
  // The tests read and delete the mapping's document under this key plus "_JSON", for example
  // REGPLAN_JSON for the default.
  std::string key = "REGPLAN";

  // Replies in this file are "00" for success or "01" followed by an error code. A create on a key
  // that already holds a mapping, or another store object, answers "01 00".
  std::string create() {
    return hex_of(call(c, "MODBUS_CREATE_MAPPING", regplan::MappingKeyRequest{key}));
  }
  std::string reload() {
    return hex_of(call(c, "MODBUS_RELOAD_MAPPING", regplan::MappingKeyRequest{key}));
  }
  // Only replaces the stored document; the register and coil maps stay as they were until reload()
  // rebuilds them.
  std::string set_document(std::string_view json) {
    return hex_of(call(c, "MODBUS_SET_JSON_MAPPINGS", regplan::MappingJsonRequest{key, json}));
  }
  // Replaces the document and rebuilds the maps from it.
  void load(std::string_view json) {
    ASSERT_EQ(set_document(json), "00");
    ASSERT_EQ(reload(), "00");
  }
  // address is zero-based while document starts are one-based: member "10" is read as get_regs(9,
  // …). With gaps set, unmapped registers after the first read as zero instead of refusing the
  // whole range.
  std::string get_regs(std::uint16_t address, std::uint16_t count, bool gaps = false) {
    return hex_of(
        call(c, "MODBUS_GET_REGS", regplan::ModbusRangeRequest{key, address, count, gaps}));
  }
  std::string get_coils(std::uint16_t address, std::uint16_t count, bool gaps = false) {
    return hex_of(
        call(c, "MODBUS_GET_COILS", regplan::ModbusRangeRequest{key, address, count, gaps}));
  }
  // data_hex carries two bytes per register, high byte first. Data whose length is not count * 2
  // bytes is refused with "01 0A 02", as the register tests check.
  std::string set_regs(std::uint16_t address, std::uint16_t count, std::string_view data_hex,
                       bool gaps = false) {
    const std::string data = unhex(data_hex);
    return hex_of(
        call(c, "MODBUS_SET_REGS", regplan::ModbusWriteRequest{key, address, count, data, gaps}));
  }
  // Coil data packs eight coils per byte with the first coil in bit 0. Sending more bytes than
  // count needs is refused with "01 0A 02".
  std::string set_coils(std::uint16_t address, std::uint16_t count, std::string_view data_hex,
                        bool gaps = false) {
    const std::string data = unhex(data_hex);
    return hex_of(
        call(c, "MODBUS_SET_COILS", regplan::ModbusWriteRequest{key, address, count, data, gaps}));
  }
  // A successful reply is status byte 0 followed by the encoded listing. On any other reply the
  // expectations are recorded and an empty listing is returned, so callers' comparisons fail
  // instead of dereferencing a failed decode.
  regplan::MappingListReply list() {
    const Reply r = call(c, "MODBUS_MAPPING_LIST", regplan::MappingKeyRequest{key});
    EXPECT_TRUE(r.is_string() && !r.str.empty() && r.str[0] == 0) << hex_of(r);
    auto decoded =
        odstore::decode_from<regplan::MappingListReply>(std::string_view(r.str).substr(1));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : regplan::MappingListReply{};
  }
};

// Sends GET_SUBINDEX with its flag false; the access test's own notes call these reads ones made
// without access checks, which is how write-only values are inspected. The same leading status
// byte is stripped. A default value is returned when the reply or the decode fails.
SubindexValue value_of(RedisClient& c, std::string_view key, std::uint8_t s) {
  const Reply r = call(c, "GET_SUBINDEX", odstore::GetSubindexRequest{key, false, s});
  EXPECT_TRUE(r.is_string() && !r.str.empty() && r.str[0] == 0) << hex_of(r);
  auto value = odstore::decode_from<SubindexValue>(std::string_view(r.str).substr(1));
  EXPECT_TRUE(value);
  return value ? *value : SubindexValue{};
}

// Writes each entry as "start-end:key.subindex " with a trailing space, for example "2-3:R.2 " for
// an INTEGER32 at registers 2 and 3. Every expected listing string therefore ends in a space.
std::string ranges_of(const std::vector<regplan::MappingListEntry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += std::to_string(e.start) + "-" + std::to_string(e.end) + ":" + e.key + "." +
            std::to_string(e.subindex) + " ";
  return text;
}

class RegplanTest : public odtest::OdstoreTest {
 protected:
  // Every fixture-run server loads the store, the JSON module and regplan in that order.
  RedisServer::Options server_options() override { return regplan_options(); }

  // Object R: 1 UNSIGNED16 0x1234, 2 INTEGER32 0x11223344, 3 BOOLEAN true, 4 VISIBLE_STRING "AB",
  // 5 UNSIGNED8 5, 6 BOOLEAN false, 7 write-only UNSIGNED16, 8 volatile UNSIGNED16.
  void add_demo_object() {
    // As the tests show, UNSIGNED16, UNSIGNED8 and BOOLEAN take one register each, INTEGER32 two,
    // and the string 32 registers, which is 64 bytes. As coils they take eight per byte, so
    // UNSIGNED8 and BOOLEAN take 8 coils and the string 512. The trailing 0 on subindex 8 keeps
    // its writes out of replication.
    add_object("R", ObjectKind::record(),
               {def(1, std::uint16_t{0x1234}), def(2, std::int32_t{0x11223344}), def(3, true),
                def(4, std::string("AB")), def(5, std::uint8_t{5}), def(6, false),
                def(7, std::uint16_t{0}, Access::WriteOnly),
                def(8, std::uint16_t{0}, Access::ReadWrite, 0)});
  }
  // Uses the default key REGPLAN over the fixture's client.
  Mapping mapping() { return Mapping{*client_}; }
};

TEST_F(RegplanTest, KeyChecksAndTheCommandFrame) {
  Mapping m{*client_, "M1"};
  // The raw request of the key M1.
  EXPECT_EQ(hex_of(client_->command({"MODBUS_CREATE_MAPPING", unhex("02 4D 31")})), "00");
  // Creating a mapping also writes an empty JSON object as its document.
  EXPECT_EQ(client_->command({"JSON.GET", "M1_JSON"}).str, "{}");
  EXPECT_EQ(m.create(), "01 00");

  // OBJ is a store object and plain a string, covering both kinds of key that hold something other
  // than a mapping.
  add_object("OBJ", ObjectKind::var(), {def(0, std::uint8_t{1})});
  ASSERT_TRUE(client_->command({"SET", "plain", "x"}).is_ok());
  // Every command on a missing key and on keys of other types: MAP and UNMAP name the missing
  // mapping key apart.
  struct Case {
    const char* key;
    const char* error;
    const char* map_error;
  };
  // A missing key answers "01 01" and a key of another type "01 02". MAP and UNMAP report a
  // missing mapping key with their own code, "01 04".
  for (const Case& k : {Case{"NOPE", "01 01", "01 04"}, Case{"OBJ", "01 02", "01 02"},
                        Case{"plain", "01 02", "01 02"}}) {
    Mapping on{*client_, k.key};
    // Raw request for the commands Mapping has no helper for.
    const regplan::MappingKeyRequest key{k.key};
    EXPECT_EQ(on.get_regs(0, 1), k.error) << k.key;
    EXPECT_EQ(on.get_coils(0, 1), k.error) << k.key;
    EXPECT_EQ(on.set_regs(0, 1, "00 01"), k.error) << k.key;
    EXPECT_EQ(on.set_coils(0, 1, "01"), k.error) << k.key;
    EXPECT_EQ(on.reload(), k.error) << k.key;
    EXPECT_EQ(on.set_document("{}"), k.error) << k.key;
    EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_REMOVE_MAPPING", key)), k.error) << k.key;
    EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_MAPPING_LIST", key)), k.error) << k.key;
    EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_GET_JSON_MAPPINGS", key)), k.error) << k.key;
    EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_MAP",
                                  regplan::ModbusMapRequest{k.key, "1", "R", 1, 1})),
              k.map_error)
        << k.key;
    EXPECT_EQ(
        hex_of(odtest::call(*client_, "MODBUS_UNMAP", regplan::ModbusUnmapRequest{k.key, "1"})),
        k.map_error)
        << k.key;
  }
  // Creating over an existing store object is refused the same way as over an existing mapping.
  EXPECT_EQ(
      hex_of(odtest::call(*client_, "MODBUS_CREATE_MAPPING", regplan::MappingKeyRequest{"OBJ"})),
      "01 00");

  // Malformed calls are Redis errors; trailing bytes are ignored.
  EXPECT_TRUE(client_->command({"MODBUS_GET_REGS"}).is_error());
  // With no argument or with two, the command is a Redis error rather than a coded reply; it takes
  // exactly one encoded argument.
  EXPECT_TRUE(client_->command({"MODBUS_GET_REGS", "a", "b"}).is_error());
  // A request cut short inside its fields is answered with this decoder error text.
  EXPECT_EQ(client_->command({"MODBUS_GET_REGS", unhex("02 4D 31 00")}).str,
            "Hit the end of buffer, expected more data");
  // The extra FF after the key is ignored, and the listing of M1 still succeeds.
  EXPECT_EQ(hex_of(client_->command({"MODBUS_MAPPING_LIST", unhex("02 4D 31 FF")})), "00 00 00");

  // Removal deletes only the mapping key.
  EXPECT_EQ(
      hex_of(odtest::call(*client_, "MODBUS_REMOVE_MAPPING", regplan::MappingKeyRequest{"M1"})),
      "00");
  EXPECT_EQ(client_->command({"EXISTS", "M1"}).integer, 0);
  EXPECT_EQ(client_->command({"JSON.GET", "M1_JSON"}).str, "{}");  // the document stays
  // With the mapping key gone, reload reports the key as missing.
  EXPECT_EQ(m.reload(), "01 01");
  EXPECT_EQ(m.create(), "00");  // and is taken over as it is
}

TEST_F(RegplanTest, DocumentEditsGoThroughTheJsonModule) {
  Mapping m{*client_, "M1"};
  ASSERT_EQ(m.create(), "00");
  // Create replicates two commands in this order: the document's JSON.SET first, then the create
  // request itself.
  EXPECT_EQ(replicated(),
            (std::vector<odtest::Command>{{"JSON.SET", "M1_JSON", "$", "{}"},
                                          {"MODBUS_CREATE_MAPPING", unhex("02 4D 31")}}));

  // Fields map as seen in the replicated JSON: name "12", key K, start 3, count 2. The key does
  // not have to name an existing object for MAP to succeed.
  EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_MAP",
                                regplan::ModbusMapRequest{"M1", "12", "K", 3, 2})),
            "00");
  EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_MAP",
                                regplan::ModbusMapRequest{"M1", ".4", "a\"b", 0, 1})),
            "00");
  // Unmapping a name that is not in the document still answers "00". It replicates nothing, since
  // four calls produce only three commands below.
  EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_UNMAP", regplan::ModbusUnmapRequest{"M1", "12"})),
            "00");
  EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_UNMAP", regplan::ModbusUnmapRequest{"M1", "99"})),
            "00");
  // Each MAP becomes a JSON.SET at the bracket-quoted path of its name, with fields in count, key,
  // start order. UNMAP becomes a JSON.DEL on the same path, and a quote inside a key is
  // JSON-escaped.
  EXPECT_EQ(replicated(),
            (std::vector<odtest::Command>{
                {"JSON.SET", "M1_JSON", "['12']", R"({"count":2,"key":"K","start":3})"},
                {"JSON.SET", "M1_JSON", "['.4']", R"({"count":1,"key":"a\"b","start":0})"},
                {"JSON.DEL", "M1_JSON", "['12']"}}));

  // Names that would address another path are refused before the document is touched.
  for (const char* name : {"1']['x", "a\"b", "[0]", "a\\b"}) {
    // Quotes, backslashes and brackets in a member name are refused with "01 06" by both commands.
    // A quote is accepted in the key field, as the ".4" member shows.
    EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_MAP",
                                  regplan::ModbusMapRequest{"M1", name, "K", 0, 1})),
              "01 06")
        << name;
    EXPECT_EQ(
        hex_of(odtest::call(*client_, "MODBUS_UNMAP", regplan::ModbusUnmapRequest{"M1", name})),
        "01 06")
        << name;
  }
  EXPECT_TRUE(replicated().empty());

  const std::string text = client_->command({"JSON.GET", "M1_JSON"}).str;
  // Only ".4" remains, since "12" was unmapped.
  EXPECT_EQ(text, R"({".4":{"count":1,"key":"a\"b","start":0}})");
  const Reply got =
      odtest::call(*client_, "MODBUS_GET_JSON_MAPPINGS", regplan::MappingKeyRequest{"M1"});
  // The expected GET_JSON_MAPPINGS reply is status byte 0 followed by the document text encoded as
  // a string.
  std::string expected;
  odstore::Encoder e(expected);
  e.u8(0);
  e.string(text);
  EXPECT_EQ(got.str, expected);

  const std::string document = R"({"1":{"key":"R","start":1,"count":1}})";
  EXPECT_EQ(m.set_document(document), "00");
  // Text that is not JSON is refused with "01 06" and is not replicated; only the accepted
  // document appears below, verbatim.
  EXPECT_EQ(m.set_document("{not json"), "01 06");
  EXPECT_EQ(replicated(), (std::vector<odtest::Command>{{"JSON.SET", "M1_JSON", "$", document}}));

  ASSERT_TRUE(client_->command({"DEL", "M1_JSON"}).is_integer());
  // With the document deleted, reading it answers "01 07".
  EXPECT_EQ(
      hex_of(odtest::call(*client_, "MODBUS_GET_JSON_MAPPINGS", regplan::MappingKeyRequest{"M1"})),
      "01 07");
  // Without a document a member cannot be written; removing one succeeds with nothing removed.
  EXPECT_EQ(
      hex_of(odtest::call(*client_, "MODBUS_MAP", regplan::ModbusMapRequest{"M1", "1", "K", 0, 1})),
      "01 06");
  EXPECT_EQ(hex_of(odtest::call(*client_, "MODBUS_UNMAP", regplan::ModbusUnmapRequest{"M1", "1"})),
            "00");

  // A document key holding something else: the mapping key is not created.
  ASSERT_TRUE(client_->command({"SET", "M2_JSON", "text"}).is_ok());
  // Create refuses with "01 06" when the document key holds a plain string. It creates no mapping
  // and leaves the string as it was.
  EXPECT_EQ(
      hex_of(odtest::call(*client_, "MODBUS_CREATE_MAPPING", regplan::MappingKeyRequest{"M2"})),
      "01 06");
  EXPECT_EQ(client_->command({"EXISTS", "M2"}).integer, 0);
  EXPECT_EQ(client_->command({"GET", "M2_JSON"}).str, "text");
}

TEST_F(RegplanTest, ReloadRebuildsTheMapsFromTheDocument) {
  add_demo_object();
  // L.1 is a read-only INTEGER32 carrying the name "level", which the exact listing below
  // includes.
  add_object("L", ObjectKind::record(), {def(1, std::int32_t{7}, Access::ReadOnly, 1, "level")});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"10":{"key":"L","start":1,"count":1}})");

  // The exact listing of one INTEGER32 at registers 10 to 11 and no coils.
  const Reply listed =
      odtest::call(*client_, "MODBUS_MAPPING_LIST", regplan::MappingKeyRequest{"REGPLAN"});
  EXPECT_EQ(hex_of(listed), "00 01 0A 0B 01 4C 01 05 6C 65 76 65 6C 03 04 00 00 00");

  // Subindices the object lacks leave no room; unknown keys and invalid members map nothing;
  // overlaps go to the member whose name sorts first; touching ranges of one subindex merge.
  m.load(R"({"1":{"key":"R","start":1,"count":2},"2":{"key":"L","start":1,"count":1},)"
         R"("100":{"key":"NONE","start":0,"count":1},"200":{"key":"R","start":1,"count":1},)"
         R"("201":{"key":"R","start":1,"count":1},"300":{"key":"R","start":8,"count":5},)"
         R"("400":{"key":"R","start":20,"count":5},)"
         R"(".1":{"key":"R","start":3,"count":2},"65535":{"key":"R","start":2,"count":1},)"
         R"("x":{"key":"R","start":1,"count":1}})");
  const auto list = m.list();
  // Registers: "1" takes 1 to 3, so "2" loses its register 1 to a name that sorts first. "200" and
  // "201" both map R.1 and touch, so they list as one range. "300" asks for R.8 to R.12, but R
  // ends at 8. "400", "65535" (an INTEGER32 needing register 65536), "x" and the unknown NONE map
  // nothing.
  EXPECT_EQ(ranges_of(list.registers), "1-1:R.1 2-3:R.2 200-201:R.1 300-300:R.8 ");
  // Coils from ".1": boolean R.3 takes 8 coils and string R.4 takes 512, so 9 to 520.
  EXPECT_EQ(ranges_of(list.coils), "1-8:R.3 9-520:R.4 ");

  // A document that is not JSON empties both maps; a missing one keeps them.
  ASSERT_TRUE(client_->command({"DEL", "REGPLAN_JSON"}).is_integer());
  EXPECT_EQ(m.reload(), "01 07");
  EXPECT_EQ(ranges_of(m.list().registers), "1-1:R.1 2-3:R.2 200-201:R.1 300-300:R.8 ");
  // Valid JSON that is not an object: reload succeeds and both maps end empty.
  ASSERT_TRUE(client_->command({"JSON.SET", "REGPLAN_JSON", "$", "[1]"}).is_ok());
  EXPECT_EQ(m.reload(), "00");
  EXPECT_EQ(m.list(), regplan::MappingListReply{});
}

TEST_F(RegplanTest, RegistersReadAndWriteTheMappedValues) {
  add_demo_object();
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  // Registers: 1 is R.1, 10 and 11 are R.2, 5 is R.3, and 20 to 51 are R.4.
  m.load(R"({"1":{"key":"R","start":1,"count":1},"10":{"key":"R","start":2,"count":1},)"
         R"("5":{"key":"R","start":3,"count":1},"20":{"key":"R","start":4,"count":1}})");

  EXPECT_EQ(m.get_regs(0, 1), "00 02 12 34");
  // An INTEGER32 puts its low half first. Register 10 holds 0x3344 and register 11 holds 0x1122,
  // and each word goes high byte first, so reading from address 9 gives 33 44 11 22.
  EXPECT_EQ(m.get_regs(9, 2), "00 04 33 44 11 22");
  EXPECT_EQ(m.get_regs(10, 1), "00 02 11 22");
  // Boolean true reads as the word 0x0001.
  EXPECT_EQ(m.get_regs(4, 1), "00 02 00 01");
  // A string packs two characters per register with the first in the low byte, so "AB" reads 42
  // 41. Registers past its end read as zero.
  EXPECT_EQ(m.get_regs(19, 2), "00 04 42 41 00 00");

  // Writing only the second register of the 32-bit value changes its high half.
  EXPECT_EQ(m.set_regs(10, 1, "AB CD"), "00");
  EXPECT_EQ(value_of(*client_, "R", 2), SubindexValue(std::int32_t(0xABCD3344)));
  // The low byte decides a boolean.
  EXPECT_EQ(m.set_regs(4, 1, "01 00"), "00");
  EXPECT_EQ(value_of(*client_, "R", 3), SubindexValue(false));
  // Strings grow with zero characters where the write lands past their end.
  EXPECT_EQ(m.set_regs(20, 1, "43 44"), "00");
  // Register 21 covers characters 2 and 3. Low byte 0x44 'D' lands at index 2 and high byte 0x43
  // 'C' at index 3.
  EXPECT_EQ(value_of(*client_, "R", 4), SubindexValue(std::string("ABDC")));
  EXPECT_EQ(m.set_regs(22, 1, "45 46"), "00");
  // Register 23 covers indices 6 and 7, so indices 4 and 5 are filled with zero characters.
  EXPECT_EQ(value_of(*client_, "R", 4), SubindexValue(std::string("ABDC\0\0FE", 8)));

  // Refusals, as ModbusError with the exception's index.
  EXPECT_EQ(m.get_regs(1, 1), "01 0A 01");  // register 2 is not mapped
  // Address 65535 is register 65536, which is not mapped.
  EXPECT_EQ(m.get_regs(65535, 1), "01 0A 01");
  EXPECT_EQ(m.get_regs(65530, 10), "01 0A 01");   // ends past 65535
  EXPECT_EQ(m.set_regs(0, 1, "12"), "01 0A 02");  // wrong data length
  EXPECT_EQ(m.set_regs(0, 1, "12 34 56"), "01 0A 02");
  // Address 9 is register 10, the low half of R.2, so only 0x3344 becomes 0x0001.
  EXPECT_EQ(m.set_regs(9, 1, "00 01"), "00");  // the low half alone is fine
  EXPECT_EQ(value_of(*client_, "R", 2), SubindexValue(std::int32_t(0xABCD0001)));
}

TEST_F(RegplanTest, GapsReadAsZeroOnlyWhenAllowed) {
  add_demo_object();
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  // Registers 1, 2 and 4 mapped; 3 is a gap.
  m.load(R"({"1":{"key":"R","start":1,"count":1},"2":{"key":"R","start":5,"count":1},)"
         R"("4":{"key":"R","start":8,"count":1}})");
  // Without gaps, any unmapped register in the range refuses the whole read.
  EXPECT_EQ(m.get_regs(0, 4), "01 0A 01");
  // Reads R.1 0x1234, R.5 5 (UNSIGNED8 widened to a word), the gap as 0, and volatile R.8 as 0.
  EXPECT_EQ(m.get_regs(0, 4, true), "00 08 12 34 00 05 00 00 00 00");
  EXPECT_EQ(m.get_regs(2, 2, true), "01 0A 01");  // the first register must be mapped
  EXPECT_EQ(m.set_regs(0, 4, "00 01 00 02 00 03 00 04"), "01 0A 01");
  // With gaps allowed, the word for register 3 is dropped and register 4's 0x0004 reaches R.8.
  EXPECT_EQ(m.set_regs(0, 4, "00 01 00 02 00 03 00 04", true), "00");
  EXPECT_EQ(value_of(*client_, "R", 8), SubindexValue(std::uint16_t{4}));
}

TEST_F(RegplanTest, CoilsReadAndWriteBitsOfTheImage) {
  add_demo_object();
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  // Coils 1-8: UNSIGNED8 5; 9-16: BOOLEAN false; 17-528: the string.
  m.load(R"({".1":{"key":"R","start":5,"count":2},".17":{"key":"R","start":4,"count":1}})");

  // A coil reply is a byte count followed by the bits. Three coils of 5 (binary 101) still come
  // back as 05, with no bits beyond the count set.
  EXPECT_EQ(m.get_coils(0, 8), "00 01 05");
  EXPECT_EQ(m.get_coils(0, 3), "00 01 05");
  // Coils 2 and 3 are bits 1 and 2 of 5, which are 0 and 1, giving 0b10 = 02.
  EXPECT_EQ(m.get_coils(1, 2), "00 01 02");
  EXPECT_EQ(m.get_coils(0, 17), "00 03 05 00 01");  // the first bit of "A"

  // Sets bits 1 and 2 of 5 (binary 101), giving binary 111 = 7.
  EXPECT_EQ(m.set_coils(1, 2, "03"), "00");
  EXPECT_EQ(value_of(*client_, "R", 5), SubindexValue(std::uint8_t{7}));
  // A boolean takes a write of its first coil only.
  EXPECT_EQ(m.set_coils(8, 1, "01"), "00");
  EXPECT_EQ(value_of(*client_, "R", 6), SubindexValue(true));
  // Two coils reaching into the boolean's second coil are refused with "01 0A 03", and the value
  // is unchanged.
  EXPECT_EQ(m.set_coils(8, 2, "00"), "01 0A 03");
  EXPECT_EQ(value_of(*client_, "R", 6), SubindexValue(true));
  // Two data bytes for eight coils is a length mismatch.
  EXPECT_EQ(m.set_coils(0, 8, "00 00"), "01 0A 02");
  // Bits 8..15 of the string: its second character.
  EXPECT_EQ(m.set_coils(24, 8, "43"), "00");
  EXPECT_EQ(value_of(*client_, "R", 4), SubindexValue(std::string("AC")));
}

TEST_F(RegplanTest, LongStrings) {
  // S.1 has 70 characters, wider than its 64-byte slot of 32 registers.
  add_object("S", ObjectKind::record(), {def(1, std::string(70, 'x')), def(2, std::string("ab"))});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":{"key":"S","start":1,"count":2}})");

  // Only the first 64 bytes show; writing all 32 registers stores exactly 64 characters.
  EXPECT_EQ(m.get_regs(0, 32), "00 40 " + upper_hex(std::string(64, 'x')));
  std::string words;
  // The first register is 79 7A: low byte 'z' at index 0, high byte 'y' at index 1. The rest are
  // zero. Address 32 is register 33, the first of S.2.
  for (int i = 0; i < 32; ++i) words += i == 0 ? "79 7A" : " 00 00";
  EXPECT_EQ(m.set_regs(32, 32, words), "00");
  // The 62 zero characters are stored too, so S.2 is exactly 64 characters long.
  EXPECT_EQ(value_of(*client_, "S", 2), SubindexValue(std::string("zy") + std::string(62, '\0')));
}

// A subindex's access decides what the map may do with it: a reply never carries a write-only
// value and a store into a read-only one is refused, while a write-only one takes writes, partial
// ones merged into the value it holds.
TEST_F(RegplanTest, TheAccessOfEachSubindexDecidesRepliesAndStores) {
  add_object(
      "A", ObjectKind::record(),
      {def(1, std::uint16_t{1}, Access::WriteOnly),
       def(2, std::uint32_t{0x11112222}, Access::WriteOnly), def(3, std::uint16_t{3}),
       def(4, std::string("ab"), Access::WriteOnly), def(5, false, Access::WriteOnly),
       def(6, std::uint16_t{6}, Access::ReadOnly), def(7, std::string("cd"), Access::ReadOnly)});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  // Registers 1 A.1, 2-3 A.2, 4 A.3, 10-41 A.4, 50 A.6, 51-82 A.7; coils 1-8 A.5, 9-24 A.6.
  m.load(R"({"1":{"key":"A","start":1,"count":3},"10":{"key":"A","start":4,"count":1},)"
         R"("50":{"key":"A","start":6,"count":2},".1":{"key":"A","start":5,"count":2}})");

  // Every refusal by access answers "01 0A 03", the same code as a missing object.
  const std::string refused = "01 0A 03";
  const char* write_only = "Failed to access subindex - SubindexIsWriteOnly";
  const char* read_only = "Failed to set subindex - SubindexIsReadOnly";
  // Cases run in order and build on each other. The third writes 0x0004 to A.1 and 0x0002:0x0001
  // to A.2 (high:low), which the later read cases then find unchanged. Each case checks its reply
  // and the subindex afterwards, and when event is set it waits for a new log line.
  const struct {
    const char* what;
    std::function<std::string()> request;
    std::string reply;
    std::uint8_t subindex;  // of A, afterwards (read without access checks)
    SubindexValue value;
    const char* event;  // logged by the request, if anything
  } cases[] = {
      {"write-only number", [&] { return m.set_regs(0, 1, "00 02"); }, "00", 1, std::uint16_t{2},
       nullptr},
      {"write-only number, its high half alone", [&] { return m.set_regs(2, 1, "AB CD"); }, "00", 2,
       std::uint32_t{0xABCD2222}, nullptr},
      {"write-only and read-write numbers together",
       [&] { return m.set_regs(0, 4, "00 04 00 01 00 02 00 09"); }, "00", 3, std::uint16_t{9},
       nullptr},
      {"write-only string, its second register", [&] { return m.set_regs(10, 1, "79 7A"); }, "00",
       4, std::string("abzy"), nullptr},
      {"write-only boolean", [&] { return m.set_coils(0, 1, "01"); }, "00", 5, true, nullptr},
      {"read of a write-only number", [&] { return m.get_regs(0, 1); }, refused, 1,
       std::uint16_t{4}, write_only},
      {"read of a range holding write-only numbers", [&] { return m.get_regs(0, 4); }, refused, 2,
       std::uint32_t{0x00020001}, write_only},
      {"read of a write-only string", [&] { return m.get_regs(9, 1); }, refused, 4,
       std::string("abzy"), write_only},
      {"read of a write-only boolean", [&] { return m.get_coils(0, 1); }, refused, 5, true,
       write_only},
      {"read of the read-write number", [&] { return m.get_regs(3, 1); }, "00 02 00 09", 3,
       std::uint16_t{9}, nullptr},
      {"read-only number", [&] { return m.set_regs(49, 1, "00 09"); }, refused, 6, std::uint16_t{6},
       read_only},
      {"read-only number by its coils", [&] { return m.set_coils(8, 1, "01"); }, refused, 6,
       std::uint16_t{6}, read_only},
      {"read-only string", [&] { return m.set_regs(50, 1, "79 7A"); }, refused, 7,
       std::string("cd"), read_only},
      {"read of read-only values", [&] { return m.get_regs(49, 2); }, "00 04 00 06 64 63", 7,
       std::string("cd"), nullptr},
  };
  // Counts how many times text occurs in the server's output so far.
  const auto events = [&](const char* text) {
    const std::string out = server_->output_text();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting before the request keeps a line logged by an earlier case from satisfying this
    // case's wait.
    const std::size_t before = c.event ? events(c.event) : 0;
    EXPECT_EQ(c.request(), c.reply);
    EXPECT_EQ(value_of(*client_, "A", c.subindex), c.value);
    if (c.event) {
      // The log is polled for up to 5 s rather than checked once right after the reply.
      EXPECT_TRUE(wait_until([&] { return events(c.event) > before; }, 5s))
          << server_->output_text();
    }
  }
}

TEST_F(RegplanTest, WideValuesAndRefusedStores) {
  // W.1 INTEGER64 takes registers 1 to 4, W.2 the double 5 to 8, and read-only W.3 register 9. The
  // coils ".1" map W.4 UNSIGNED32 as coils 1 to 32.
  add_object("W", ObjectKind::record(),
             {def(1, std::int64_t{0x0102030405060708}), def(2, 1.0),
              def(3, std::uint16_t{1}, Access::ReadOnly), def(4, std::uint32_t{0x80000001})});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":{"key":"W","start":1,"count":3},".1":{"key":"W","start":4,"count":1}})");
  // 0x12 is 18 bytes for 9 registers. 64-bit values put their lowest register first, so
  // 0x0102030405060708 reads 0708 0506 0304 0102. Double 1.0 (0x3FF0000000000000) reads likewise,
  // and W.3 reads 00 01.
  EXPECT_EQ(m.get_regs(0, 9), "00 12 07 08 05 06 03 04 01 02 00 00 00 00 00 00 3F F0 00 01");
  // 0x4000 in the highest register makes the bit pattern 0x4000000000000000, which is 2.0.
  EXPECT_EQ(m.set_regs(4, 4, "00 00 00 00 00 00 40 00"), "00");
  EXPECT_EQ(value_of(*client_, "W", 2), SubindexValue(2.0));

  // A read-only subindex reads, but refuses the store.
  EXPECT_EQ(m.set_regs(8, 1, "00 02"), "01 0A 03");
  EXPECT_TRUE(wait_until(
      [&] {
        return server_->output_text().find("Failed to set subindex - SubindexIsReadOnly") !=
               std::string::npos;
      },
      5s))
      << server_->output_text();

  // Coils of a 32-bit value: bit 0 and bit 31 set.
  EXPECT_EQ(m.get_coils(0, 32), "00 04 01 00 00 80");
  EXPECT_EQ(m.get_coils(31, 1), "00 01 01");
  // Coil 33 is past W.4's 32 coils.
  EXPECT_EQ(m.get_coils(32, 1), "01 0A 01");
  EXPECT_EQ(m.get_coils(65535, 1), "01 0A 01");
  // Coils 31 to 34 with gaps: bit 30 is 0, bit 31 is 1, and two gap zeros follow, so the byte is
  // 0b10 = 02.
  EXPECT_EQ(m.get_coils(30, 4, true), "00 01 02");
  // Sets bit 30 and clears bit 31 of 0x80000001, giving 0x40000001.
  EXPECT_EQ(m.set_coils(30, 2, "01"), "00");
  EXPECT_EQ(value_of(*client_, "W", 4), SubindexValue(std::uint32_t{0x40000001}));
}

TEST_F(RegplanTest, AWriteStopsAtAMissingObjectBeforeWritingAnything) {
  add_demo_object();
  add_object("B", ObjectKind::record(), {def(1, std::uint16_t{9})});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":{"key":"R","start":1,"count":1},"2":{"key":"B","start":1,"count":1}})");
  // B is removed after the maps were built, so register 2 still points at it.
  ASSERT_EQ(hex_of(odtest::call(*client_, "REMOVE_INDEX", odstore::ObjectKeyRequest{"B"})), "00");

  // R.1 comes first in the range, yet the whole write is refused and R.1 keeps 0x1234. A read over
  // B is refused as well, and the log names the missing key.
  EXPECT_EQ(m.set_regs(0, 2, "00 07 00 08"), "01 0A 03");
  EXPECT_EQ(value_of(*client_, "R", 1), SubindexValue(std::uint16_t{0x1234}));
  EXPECT_EQ(m.get_regs(0, 2), "01 0A 03");
  EXPECT_TRUE(wait_until(
      [&] { return server_->output_text().find("Mapped key does not exist") != std::string::npos; },
      5s))
      << server_->output_text();
}

TEST_F(RegplanTest, WritesOfRetainedSubindicesReplicateSetSubindex) {
  add_demo_object();
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  // Register 2 maps R.8, the subindex defined with a trailing 0.
  m.load(R"({"1":{"key":"R","start":1,"count":1},"2":{"key":"R","start":8,"count":1}})");
  // Discards the setup's commands so the next call sees only those of the write.
  replicated();

  EXPECT_EQ(m.set_regs(0, 2, "00 2A 00 2B"), "00");
  const auto commands = replicated();
  ASSERT_EQ(commands.size(), 1u) << ::testing::PrintToString(commands);  // 8 is volatile
  ASSERT_EQ(commands[0].size(), 2u);
  EXPECT_EQ(commands[0][0], "SET_SUBINDEX");
  auto request = odstore::decode_from<odstore::SetSubindexRequest>(commands[0][1]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->key, "R");
  EXPECT_EQ(request->subindex, 1);
  EXPECT_EQ(request->value, SubindexValue(std::uint16_t{42}));
  // R.8 still took 0x002B = 43 even though its write was not replicated.
  EXPECT_EQ(value_of(*client_, "R", 8), SubindexValue(std::uint16_t{43}));
}

TEST_F(RegplanTest, AWriteOverSeveralValuesOfOneObjectReplicatesThemTogether) {
  add_demo_object();
  add_object("B", ObjectKind::record(), {def(1, std::uint16_t{9})});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  // Registers 1-3: R.1 and R.2 (32 bits); 4: B.1; 5: R.5.
  m.load(R"({"1":{"key":"R","start":1,"count":2},"4":{"key":"B","start":1,"count":1},)"
         R"("5":{"key":"R","start":5,"count":1}})");
  replicated();

  // R.1 keeps its value, so only R.2 changes in the first run of R's registers.
  EXPECT_EQ(m.set_regs(0, 5, "12 34 00 01 00 02 00 07 00 08"), "00");
  // Both R.1 (5) and R.2 (0x00040003 = 262147) change in one run, so they replicate together as
  // SET_SUBINDICES.
  EXPECT_EQ(m.set_regs(0, 3, "00 05 00 03 00 04"), "00");
  std::vector<std::string> seen;
  for (const auto& cmd : replicated()) {
    ASSERT_EQ(cmd.size(), 2u);
    std::string text = cmd[0] + " ";
    // Single-value and multi-value commands are decoded into the same text form, so both can be
    // compared in one list.
    if (cmd[0] == "SET_SUBINDEX") {
      auto r = odstore::decode_from<odstore::SetSubindexRequest>(cmd[1]);
      ASSERT_TRUE(r);
      text += std::string(r->key) + " " + std::to_string(r->subindex) + "=" +
              odstore::debug_string(r->value);
    } else {
      auto r = odstore::decode_from<odstore::SetSubindicesRequest>(cmd[1]);
      ASSERT_TRUE(r);
      text += std::string(r->key);
      for (const auto& [s, v] : r->values)
        text += " " + std::to_string(s) + "=" + odstore::debug_string(v);
    }
    seen.push_back(text);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"SET_SUBINDEX R 2=Int32(131073)",
                                      "SET_SUBINDEX B 1=Uint16(7)", "SET_SUBINDEX R 5=Uint8(8)",
                                      "SET_SUBINDICES R 1=Uint16(5) 2=Int32(262147)"}));

  // Replayed from the append-only file, the values are the same.
  server_->restart();
  RedisClient c = server_->client();
  EXPECT_EQ(value_of(c, "R", 1), SubindexValue(std::uint16_t{5}));
  EXPECT_EQ(value_of(c, "R", 2), SubindexValue(std::int32_t{0x40003}));
  EXPECT_EQ(value_of(c, "B", 1), SubindexValue(std::uint16_t{7}));
  EXPECT_EQ(value_of(c, "R", 5), SubindexValue(std::uint8_t{8}));
}

// A write over many numbers of every type in one object: one SET_SUBINDICES carries exactly the
// values that changed, as the object then holds them, and replays to the same values.
TEST_F(RegplanTest, AWriteOverManyNumbersOfOneObjectReplicatesTheChangedOnes) {
  // Eleven kinds repeat across subindices 1 to 120.
  const SubindexValue kinds[] = {false,
                                 std::int8_t{-3},
                                 std::int16_t{-300},
                                 std::int32_t{-70000},
                                 std::int64_t{-5000000000},
                                 std::uint8_t{200},
                                 std::uint16_t{60000},
                                 std::uint32_t{4000000000},
                                 std::uint64_t{1} << 63,
                                 -1.5f,
                                 2.25};
  std::vector<odstore::SubindexDef> defs;
  std::uint16_t registers = 0;
  for (std::uint8_t s = 1; s <= 120; ++s) {
    const SubindexValue& value = kinds[(s - 1) % std::size(kinds)];
    defs.push_back(def(s, value));
    // (size + 1) / 2 rounds a byte width up to whole registers: 1 byte gives 1, 4 bytes give 2, 8
    // bytes give 4.
    registers += static_cast<std::uint16_t>(
        (std::visit([](const auto& v) { return sizeof v; }, value) + 1) / 2);
  }
  add_object("N", ObjectKind::record(), std::move(defs));
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":{"key":"N","start":1,"count":120}})");
  replicated();

  const auto values = [&](RedisClient& c) {
    std::vector<SubindexValue> out;
    for (std::uint8_t s = 1; s <= 120; ++s) out.push_back(value_of(c, "N", s));
    return out;
  };
  // The replicated (subindex, value) pairs of N, one line per command.
  const auto replicated_pairs = [&] {
    std::vector<std::vector<odstore::SubindexValuePair>> out;
    for (const auto& cmd : replicated()) {
      EXPECT_EQ(cmd.size(), 2u);
      if (cmd.size() != 2) continue;
      if (cmd[0] == "SET_SUBINDEX") {
        const auto r = odstore::decode_from<odstore::SetSubindexRequest>(cmd[1]);
        // Every replicated request must also carry check_access set.
        EXPECT_TRUE(r && r->key == "N" && r->check_access);
        if (r) out.push_back({{r->subindex, r->value}});
      } else {
        EXPECT_EQ(cmd[0], "SET_SUBINDICES");
        const auto r = odstore::decode_from<odstore::SetSubindicesRequest>(cmd[1]);
        EXPECT_TRUE(r && r->key == "N" && r->check_access);
        if (r) out.push_back(r->values);
      }
    }
    return out;
  };
  // What one write must replicate: every value that no longer equals the one before (a NaN never
  // does), as the object now holds it.
  const auto changes = [](const std::vector<SubindexValue>& before,
                          const std::vector<SubindexValue>& after) {
    std::vector<odstore::SubindexValuePair> out;
    for (std::size_t i = 0; i < after.size(); ++i)
      if (!(before[i] == after[i])) out.emplace_back(static_cast<std::uint8_t>(i + 1), after[i]);
    return out;
  };
  const auto text = [](const std::vector<odstore::SubindexValuePair>& pairs) {
    std::string out;
    for (const auto& [s, v] : pairs)
      out += std::to_string(s) + "=" + odstore::debug_string(v) + " ";
    return out;
  };

  // Every register gets other bytes; then the same again but for the high bytes of register 1
  // (N.1, a boolean: only its low byte counts) and register 11 (N.7, UNSIGNED16).
  std::string words(std::size_t{registers} * 2, '\0');
  for (std::uint16_t r = 0; r < registers; ++r) {
    // Byte values step by 37 and wrap at 256. Each register's low byte is the complement of its
    // high byte, so no word is all zero.
    words[2 * r] = static_cast<char>(r * 37 + 11);
    words[2 * r + 1] = static_cast<char>(~words[2 * r]);
  }
  std::string again = words;
  // Registers run N.1 at 1, N.2 at 2, N.3 at 3, N.4 at 4 to 5, N.5 at 6 to 9, N.6 at 10 and N.7 at
  // 11. words[0] is register 1's high byte and words[20] is register 11's.
  again[0] = static_cast<char>(again[0] ^ 0xF0);
  again[20] = static_cast<char>(again[20] ^ 0xF0);

  const std::vector<SubindexValue> initial = values(*client_);
  EXPECT_EQ(m.set_regs(0, registers, hex(words)), "00");
  const std::vector<SubindexValue> first = values(*client_);
  EXPECT_EQ(m.set_regs(0, registers, hex(again)), "00");
  const std::vector<SubindexValue> second = values(*client_);
  EXPECT_EQ(second[0], first[0]);
  // The boolean ignores its flipped high byte, while N.7's top four bits flip.
  EXPECT_EQ(second[6],
            SubindexValue(static_cast<std::uint16_t>(std::get<std::uint16_t>(first[6]) ^ 0xF000)));

  const auto pairs = replicated_pairs();
  // Two writes produce exactly two commands, each holding every change to N in subindex order. The
  // first changes more than 100 of the 120 values.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_GT(pairs[0].size(), 100u);
  EXPECT_EQ(text(pairs[0]), text(changes(initial, first)));
  EXPECT_EQ(text(pairs[1]), text(changes(first, second)));

  // Replayed from the append-only file, the values are the same.
  server_->restart();
  RedisClient c = server_->client();
  const std::vector<SubindexValue> replayed = values(c);
  for (std::size_t i = 0; i < replayed.size(); ++i)
    EXPECT_EQ(odstore::debug_string(replayed[i]), odstore::debug_string(second[i])) << i + 1;
}

// Numbers stored in place on both sides of a string, which is written as a value, in one write
// over one object: one SET_SUBINDICES with every changed pair in order, and the same values once
// replayed from the append-only file.
TEST_F(RegplanTest, AWriteOverNumbersAroundAStringReplicatesThemInOneCommand) {
  // Registers: MIX.1 at 1, MIX.2 at 2 to 3, MIX.3 at 4 to 35, MIX.4 at 36 to 37, MIX.5 at 38.
  add_object("MIX", ObjectKind::record(),
             {def(1, std::uint16_t{1}), def(2, std::int32_t{-2}), def(3, std::string("ab")),
              def(4, 1.5f), def(5, std::uint8_t{5})});
  Mapping m = mapping();
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":{"key":"MIX","start":1,"count":5}})");
  replicated();

  // 1 + 2 registers, the string's 32, then 2 + 1. The string's registers hold two letters each.
  std::string words;
  const auto put = [&](std::uint8_t high, std::uint8_t low) {
    words += static_cast<char>(high);
    words += static_cast<char>(low);
  };
  put(0xBE, 0xEF);
  // INTEGER32 low word 0x8000 then high word 0x0007, giving 0x00078000.
  put(0x80, 0x00), put(0x00, 0x07);
  // Each high byte is lower-case and each low byte upper-case, so the stored string reads "AaBb…".
  for (int r = 0; r < 32; ++r) put('a' + r % 26, 'A' + r % 26);
  // Float words: low 0x0000, then high 0xC020.
  put(0x00, 0x00), put(0xC0, 0x20);
  // The UNSIGNED8 keeps only the low byte, 0x34.
  put(0x12, 0x34);
  ASSERT_EQ(m.set_regs(0, 38, hex(words)), "00");

  std::string text;
  for (int r = 0; r < 32; ++r)
    text += {static_cast<char>('A' + r % 26), static_cast<char>('a' + r % 26)};
  const std::vector<SubindexValue> expected = {std::uint16_t{0xBEEF}, std::int32_t(0x00078000),
                                               text,
                                               -2.5f,  // 0xC0200000, low register first
                                               std::uint8_t{0x34}};
  const auto commands = replicated();
  // All five changed values, numbers and the string alike, travel in one command.
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_EQ(commands[0].size(), 2u);
  EXPECT_EQ(commands[0][0], "SET_SUBINDICES");
  const auto request = odstore::decode_from<odstore::SetSubindicesRequest>(commands[0][1]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->key, "MIX");
  ASSERT_EQ(request->values.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(unsigned{request->values[i].first}, i + 1);
    EXPECT_EQ(odstore::debug_string(request->values[i].second), odstore::debug_string(expected[i]));
    EXPECT_EQ(odstore::debug_string(value_of(*client_, "MIX", static_cast<std::uint8_t>(i + 1))),
              odstore::debug_string(expected[i]));
  }

  server_->restart();
  RedisClient c = server_->client();
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(odstore::debug_string(value_of(c, "MIX", static_cast<std::uint8_t>(i + 1))),
              odstore::debug_string(expected[i]))
        << i + 1;
}

// Two mappings: REGPLAN over R, and M2 whose document goes away while the server is down.
void build_two_mappings(RedisClient& c) {
  // Built from raw commands on the client it is given, so the replication test can run it against
  // its own master without the fixture.
  odtest::call(c, "ADD_INDEX", odstore::AddIndexRequest{"R", ObjectKind::record(), "r", ""});
  odtest::call(c, "ADD_SUBINDICES",
               odstore::AddSubindicesRequest{"R", {def(1, std::uint16_t{0x1234})}});
  Mapping m{c};
  ASSERT_EQ(m.create(), "00");
  m.load(R"({"1":{"key":"R","start":1,"count":1}})");
  Mapping m2{c, "M2"};
  ASSERT_EQ(m2.create(), "00");
  m2.load(R"({"7":{"key":"R","start":1,"count":1}})");
  // Member "7" is address 6.
  ASSERT_EQ(m2.get_regs(6, 1), "00 02 12 34");
}

TEST_F(RegplanTest, RewriteAndRestartRestoreEveryMap) {
  build_two_mappings(*client_);
  // After the rewrite, each mapping must be re-created exactly once, and REGPLAN's document must
  // appear verbatim.
  odtest::rewrite_aof(*client_);
  const auto commands = testsupport::parse_aof_commands(server_->aof_contents());
  int creations = 0;
  bool document = false;
  for (const auto& cmd : commands) {
    if (cmd[0] == "MODBUS_CREATE_MAPPING") {
      ++creations;
      EXPECT_TRUE(
          cmd == odtest::Command({"MODBUS_CREATE_MAPPING", unhex("07 52 45 47 50 4C 41 4E")}) ||
          cmd == odtest::Command({"MODBUS_CREATE_MAPPING", unhex("02 4D 32")}))
          << ::testing::PrintToString(cmd);
    }
    if (cmd == odtest::Command{"JSON.SET", "REGPLAN_JSON", "$",
                               R"({"1":{"key":"R","start":1,"count":1}})"})
      document = true;
  }
  EXPECT_EQ(creations, 2);
  EXPECT_TRUE(document) << ::testing::PrintToString(commands);

  // M2's document goes away; after the restart its key is back with empty maps, and says so.
  ASSERT_TRUE(client_->command({"DEL", "M2_JSON"}).is_integer());
  server_->restart();
  RedisClient c = server_->client();
  Mapping m{c};
  EXPECT_EQ(m.get_regs(0, 1), "00 02 12 34");
  Mapping m2{c, "M2"};
  // M2 comes back with empty maps, so its register 7 is now unmapped.
  EXPECT_EQ(m2.get_regs(6, 1), "01 0A 01");
  EXPECT_EQ(m2.list(), regplan::MappingListReply{});
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string out = server_->output_text();
        return out.find("Failed to restore mapping") != std::string::npos &&
               out.find("M2") != std::string::npos;
      },
      5s))
      << server_->output_text();
}

TEST_F(RegplanTest, SnapshotsKeepTheMappings) {
  build_two_mappings(*client_);
  Mapping m{*client_};
  // SAVE, a background save, a rewrite with an RDB preamble and DEBUG RELOAD each save and load
  // the mapping value through a snapshot.
  ASSERT_TRUE(client_->command({"SAVE"}).is_ok());
  odtest::background_save(*client_);
  ASSERT_TRUE(client_->command({"CONFIG", "SET", "aof-use-rdb-preamble", "yes"}).is_ok());
  odtest::rewrite_aof(*client_);
  ASSERT_TRUE(client_->command({"DEBUG", "RELOAD"}).is_ok());
  EXPECT_EQ(m.get_regs(0, 1), "00 02 12 34");
  server_->restart();  // replays the preamble
  RedisClient c = server_->client();
  EXPECT_EQ(Mapping{c}.get_regs(0, 1), "00 02 12 34");
  EXPECT_EQ((Mapping{c, "M2"}.get_regs(6, 1)), "00 02 12 34");
  EXPECT_TRUE(server_->alive());
}

TEST_F(RegplanTest, ARestoredMappingBelongsToItsOwnDocument) {
  build_two_mappings(*client_);
  // DUMP serializes the M2 mapping value, which RESTORE then installs under the new key M3.
  const Reply dump = client_->command({"DUMP", "M2"});
  ASSERT_TRUE(dump.is_string()) << dump.to_string();
  ASSERT_TRUE(client_->command({"RESTORE", "M3", "0", dump.str}).is_ok());
  Mapping m3{*client_, "M3"};
  // The restored mapping looks for M3_JSON, not M2_JSON.
  EXPECT_EQ(m3.reload(), "01 07");  // there is no M3_JSON
  m3.load(R"({"9":{"key":"R","start":1,"count":1}})");
  EXPECT_EQ(m3.get_regs(8, 1), "00 02 12 34");
  // Loading M3 leaves M2's document as it was.
  EXPECT_EQ(client_->command({"JSON.GET", "M2_JSON"}).str,
            R"({"7":{"key":"R","start":1,"count":1}})");
}

TEST(RegplanReplication, AReplicaRebuildsTheMapsAfterItsFullSync) {
  // A fixed port, so the replica can be pointed at the master before either starts.
  constexpr int kMasterPort = 16380;
  auto master_options = regplan_options("master", kMasterPort);
  auto replica_options = regplan_options("replica");
  odtest::set_up_replication(master_options, replica_options);
  RedisServer master(master_options);
  RedisServer replica(replica_options);
  master.start();
  RedisClient mc = master.client();
  build_two_mappings(mc);

  replica.start();
  RedisClient rc = replica.client();
  Mapping on_replica{rc};
  // Polls for up to 10 s while the full sync completes.
  EXPECT_TRUE(wait_until([&] { return on_replica.get_regs(0, 1) == "00 02 12 34"; }, 10s))
      << on_replica.get_regs(0, 1);
  // Writes through the master's map reach the replica's object.
  EXPECT_EQ(Mapping{mc}.set_regs(0, 1, "00 05"), "00");
  EXPECT_TRUE(wait_until([&] { return on_replica.get_regs(0, 1) == "00 02 00 05"; }, 10s));
  // A read-only replica refuses document writes.
  EXPECT_TRUE(call(rc, "MODBUS_SET_JSON_MAPPINGS", regplan::MappingJsonRequest{"REGPLAN", "{}"})
                  .is_error());
  EXPECT_TRUE(master.alive());
  EXPECT_TRUE(replica.alive());
}

TEST(RegplanLoading, NeedsTheStoreAndRefusesUnload) {
  RedisServer::Options alone;
  alone.name = "alone";
  alone.modules.push_back({REGPLAN_MODULE_PATH, {}});
  RedisServer without_store(alone);
  // The start throws when the module fails to load, and the output must not contain "regplan" at
  // all.
  EXPECT_THROW(without_store.start(), std::runtime_error);
  EXPECT_EQ(without_store.output_text().find("regplan"), std::string::npos)
      << without_store.output_text();

  RedisServer server(regplan_options());
  server.start();
  RedisClient c = server.client();
  // MODULE UNLOAD of Regplan is an error, and the module stays listed.
  EXPECT_TRUE(c.command({"MODULE", "UNLOAD", "Regplan"}).is_error());
  EXPECT_NE(c.command({"MODULE", "LIST"}).to_string().find("Regplan"), std::string::npos);
}

}  // namespace
