// The forms the CANopen daemon sends, through a real server: exact reply bytes per request, and
// what each write puts into the append-only file (which receives exactly what replicas receive):
// SET_SUBINDEX or SET_SUBINDICES with the values stored, never the commands themselves.
#include <functional>
#include <string>
#include <vector>

#include "odstore_fixture.hpp"

namespace {

using odstore::Access;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::Command;
using odtest::def;
using odtest::RedisServer;
using odtest::Reply;
using testsupport::hex;

using Pairs = std::vector<odstore::SubindexValuePair>;
using Commands = std::vector<Command>;
constexpr odstore::Retention kVolatile = 0;

// A bulk reply as hex, an error as "-" and its text, anything else in readable form.
std::string answer(const Reply& reply) {
  if (reply.is_error()) return "-" + reply.str;
  return reply.is_string() ? hex(reply.str) : reply.to_string();
}

std::string readable(const Commands& commands) {
  std::string out;
  for (const auto& cmd : commands) {
    out += "\n ";
    for (const auto& arg : cmd) out += " [" + hex(arg) + "]";
  }
  return out.empty() ? " (none)" : out;
}

Command set_subindex(std::string_view key, bool check_access, std::uint8_t s, SubindexValue v) {
  return {"SET_SUBINDEX",
          odstore::encode_to_string(odstore::SetSubindexRequest{key, check_access, s, v})};
}
Command set_subindices(std::string_view key, bool check_access, Pairs pairs) {
  return {"SET_SUBINDICES",
          odstore::encode_to_string(odstore::SetSubindicesRequest{key, check_access, pairs})};
}

// "rec": 1 UNSIGNED16, 2 INTEGER8, 3 BOOLEAN (volatile), 4 UNSIGNED8 (read-only), 5 UNSIGNED32
// (write-only), 6 VISIBLE_STRING, 7 REAL32; "var": INTEGER16 -1; "plain": a string key. All
// retained unless said otherwise.
class HashCommandsTest : public odtest::OdstoreTest {
 protected:
  RedisServer::Options server_options() override {
    auto options = odtest::odstore_server_options("odstore-hash");
    options.modules.push_back({WRITER_PROBE_PATH, {}});
    return options;
  }

  void SetUp() override {
    OdstoreTest::SetUp();
    add_object(
        "rec", ObjectKind::record(),
        {def(1, std::uint16_t{0}), def(2, std::int8_t{0}),
         def(3, false, Access::ReadWrite, kVolatile), def(4, std::uint8_t{4}, Access::ReadOnly),
         def(5, std::uint32_t{5}, Access::WriteOnly), def(6, std::string()), def(7, 0.0f)});
    add_object("var", ObjectKind::var(), {def(0, std::int16_t{-1})});
    ASSERT_TRUE(client_->command({"SET", "plain", "text"}).is_ok());
    replicated();
  }

  // Sends `command` with `request`, checks the reply and what was replicated.
  void expect(const std::string& command, const std::string& request, const std::string& reply,
              const Commands& replicated_after) {
    SCOPED_TRACE(command + " " + hex(request));
    EXPECT_EQ(answer(client_->command({command, request})), reply);
    const auto actual = replicated();
    EXPECT_EQ(actual, replicated_after) << "replicated:" << readable(actual);
  }
};

TEST_F(HashCommandsTest, MalformedCallsAreRedisErrors) {
  for (const char* command :
       {"GET_SUBINDEX_HASH", "GET_SUBINDEX_BATCH_HASH", "SET_SUBINDEX_HASH", "SET_SUBINDICES_HASH",
        "SET_SUBINDEX_BITS", "SET_SUBINDEX_BATCH_HASH"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(client_->command({command}).is_error("ERR wrong number of arguments"));
    EXPECT_TRUE(client_->command({command, "a", "b"}).is_error("ERR wrong number of arguments"));
    EXPECT_EQ(client_->command({command, ""}),
              Reply::error("Hit the end of buffer, expected more data"));
  }
  EXPECT_EQ(replicated(), Commands{});
}

TEST_F(HashCommandsTest, GetSubindexHashAnswersAsGetSubindex) {
  struct Case {
    odstore::GetSubindexRequest request;
    const char* reply;
  };
  const Case cases[] = {
      {{"rec", false, 1}, "00 06 00"}, {{"rec", true, 5}, "01 04 05"},
      {{"rec", false, 5}, "00 07 05"}, {{"rec", false, 9}, "01 04 01"},
      {{"var", true, 0}, "00 02 01"},  {{"plain", false, 0}, "01 01"},
      {{"absent", false, 0}, "01 01"},
  };
  for (const auto& c : cases) {
    const auto request = odstore::encode_to_string(c.request);
    SCOPED_TRACE(hex(request));
    EXPECT_EQ(answer(client_->command({"GET_SUBINDEX_HASH", request})), c.reply);
    EXPECT_EQ(answer(client_->command({"GET_SUBINDEX", request})), c.reply);
  }
}

// Each request goes to the HASH form first (reply and replication checked), then to the plain
// form, which must answer the same bytes.
TEST_F(HashCommandsTest, SetSubindexHashAnswersAsSetSubindexAndReplicatesSetSubindex) {
  struct Case {
    odstore::SetSubindexRequest request;
    const char* reply;
    Commands replicated;
  };
  const Case cases[] = {
      {{"rec", false, 1, std::uint16_t{500}},
       "00",
       {set_subindex("rec", false, 1, std::uint16_t{500})}},
      {{"rec", false, 1, std::uint16_t{500}}, "00", {}},  // unchanged
      {{"rec", false, 3, true}, "00", {}},                // volatile
      {{"rec", true, 4, std::uint8_t{9}}, "01 04 06", {}},
      {{"rec", false, 4, std::uint8_t{9}}, "00", {set_subindex("rec", false, 4, std::uint8_t{9})}},
      {{"rec", true, 5, std::uint32_t{6}}, "00", {set_subindex("rec", true, 5, std::uint32_t{6})}},
      {{"rec", true, 1, std::uint8_t{1}}, "01 04 07", {}},
      {{"rec", false, 9, std::uint8_t{1}}, "01 04 01", {}},
      {{"plain", false, 0, std::uint8_t{1}}, "01 01", {}},
  };
  for (const auto& c : cases) {
    const auto request = odstore::encode_to_string(c.request);
    expect("SET_SUBINDEX_HASH", request, c.reply, c.replicated);
    EXPECT_EQ(answer(client_->command({"SET_SUBINDEX", request})), c.reply);
    replicated();
  }
  EXPECT_EQ(odtest::value_text(*client_, "rec", 3), "Bool(true)");
}

TEST_F(HashCommandsTest, SetSubindicesHashAnswersAsSetSubindicesAndReplicatesTheKeptPairs) {
  struct Case {
    odstore::SetSubindicesRequest request;
    const char* reply;
    Commands replicated;
  };
  const Case cases[] = {
      // New retained values, a volatile one, a wrong type, an empty slot: per-pair results.
      {{"rec", false,
        Pairs{{1, std::uint16_t{7}}, {3, true}, {2, true}, {9, true}, {2, std::int8_t{-5}}}},
       "00 05 00 00 01 07 01 01 00",
       {set_subindices("rec", false, Pairs{{1, std::uint16_t{7}}, {2, std::int8_t{-5}}})}},
      {{"rec", true, Pairs{{4, std::uint8_t{1}}, {1, std::uint16_t{7}}}}, "00 02 01 06 00", {}},
      {{"rec", false, Pairs{}}, "00 00", {}},
      {{"absent", false, Pairs{{0, true}}}, "01 01", {}},
  };
  for (const auto& c : cases) {
    const auto request = odstore::encode_to_string(c.request);
    expect("SET_SUBINDICES_HASH", request, c.reply, c.replicated);
    EXPECT_EQ(answer(client_->command({"SET_SUBINDICES", request})), c.reply);
    replicated();
  }
}

TEST_F(HashCommandsTest, GetSubindexBatchHashAnswersEveryRefOrFailsAsAWhole) {
  ASSERT_TRUE(
      client_->command({"WPROBE.READCB", "rec", "7", "0", "FAIL", "sensor offline"}).is_ok());
  using Refs = std::vector<odstore::SubindexRef>;
  struct Case {
    bool check_access;
    Refs refs;
    const char* reply;
  };
  const Case cases[] = {
      {false, Refs{}, "00"},
      // In request order, keys repeated as asked, no subindex in the elements.
      {false, Refs{{"rec", 1}, {"var", 0}, {"rec", 1}, {"rec", 5}},
       "04 03 72 65 63 06 00 03 76 61 72 02 01 03 72 65 63 06 00 03 72 65 63 07 05"},
      {true, Refs{{"rec", 4}, {"rec", 6}}, "02 03 72 65 63 05 04 03 72 65 63 0b 00"},
      // One failing ref fails the command, naming the ref by position, key and subindex.
      {true, Refs{{"rec", 1}, {"rec", 5}},
       "-ERR ref 1 (key \"rec\", subindex 5) failed: ObjectError(SubindexIsWriteOnly)"},
      {false, Refs{{"rec", 9}, {"rec", 1}},
       "-ERR ref 0 (key \"rec\", subindex 9) failed: ObjectError(SubindexDoesNotExist)"},
      {false, Refs{{"var", 0}, {"rec", 1}, {"absent", 2}},
       "-ERR ref 2 (key \"absent\", subindex 2) failed: DoesNotExist"},
      {false, Refs{{"plain", 0}}, "-ERR ref 0 (key \"plain\", subindex 0) failed: DoesNotExist"},
      {false, Refs{{"rec", 1}, {"rec", 7}},
       "-ERR ref 1 (key \"rec\", subindex 7) failed: ObjectError(CallbackFailed)"},
  };
  for (const auto& c : cases) {
    const auto request =
        odstore::encode_to_string(odstore::GetSubindexBatchHashRequest{c.check_access, c.refs});
    SCOPED_TRACE(hex(request));
    EXPECT_EQ(answer(client_->command({"GET_SUBINDEX_BATCH_HASH", request})), c.reply);
  }
}

TEST_F(HashCommandsTest, SetSubindexBatchHashAnswersEveryWriteAndReplicatesPerRunOfOneObject) {
  using Writes = std::vector<odstore::SubindexWrite>;
  struct Case {
    bool check_access;
    Writes writes;
    const char* reply;
    Commands replicated;
  };
  const Case cases[] = {
      {false, Writes{}, "00", {}},
      // Runs: rec 1 and 2 | absent | rec 3 (volatile) and 1 (unchanged) | var | rec 6.
      {false,
       Writes{{"rec", 1, std::uint16_t{7}},
              {"rec", 2, std::int8_t{-2}},
              {"absent", 1, true},
              {"rec", 3, true},
              {"rec", 1, std::uint16_t{7}},
              {"var", 0, std::int16_t{5}},
              {"rec", 6, std::string("\xC3\xA9")}},
       "07 03 72 65 63 00 03 72 65 63 00 06 61 62 73 65 6e 74 01 01 03 72 65 63 00 03 72 65 63 00"
       " 03 76 61 72 00 03 72 65 63 00",
       {set_subindices("rec", false, Pairs{{1, std::uint16_t{7}}, {2, std::int8_t{-2}}}),
        set_subindex("var", false, 0, std::int16_t{5}),
        set_subindex("rec", false, 6, std::string("\xC3\xA9"))}},
      // Refusals per write; the checked write that passes replicates checked.
      {true,
       Writes{{"rec", 4, std::uint8_t{1}},
              {"rec", 5, std::uint32_t{9}},
              {"rec", 1, std::uint8_t{1}},
              {"rec", 9, true},
              {"plain", 0, true}},
       "05 03 72 65 63 01 04 06 03 72 65 63 00 03 72 65 63 01 04 07 03 72 65 63 01 04 01"
       " 05 70 6c 61 69 6e 01 01",
       {set_subindex("rec", true, 5, std::uint32_t{9})}},
  };
  for (const auto& c : cases)
    expect(
        "SET_SUBINDEX_BATCH_HASH",
        odstore::encode_to_string(odstore::SetSubindexBatchHashRequest{c.check_access, c.writes}),
        c.reply, c.replicated);
}

TEST_F(HashCommandsTest, SetSubindexBitsConvertsBySubindexAndReplicatesTheTypedValues) {
  using Writes = std::vector<odstore::SubindexBitsWrite>;
  struct Case {
    bool check_access;
    Writes writes;
    const char* reply;
    Commands replicated;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {false, Writes{}, "00", {}},
      // An SDO download of 4 bytes into an INTEGER8; bit fields of 12 and 3 bits; whole-width
      // REAL32 and text; a volatile BOOLEAN from 2 bits.
      {false,
       Writes{{"rec", 2, "\xFF\x00\x00\x00"sv, 32},
              {"rec", 1, "\xFF\x0F"sv, 12},
              {"rec", 7, "\x00\x00\x80\x3F"sv, 32},
              {"rec", 6, "abc"sv, 24},
              {"rec", 3, "\x02"sv, 2},
              {"var", 0, "\x05"sv, 3}},
       "06 03 72 65 63 00 03 72 65 63 00 03 72 65 63 00 03 72 65 63 00 03 72 65 63 00"
       " 03 76 61 72 00",
       {set_subindices("rec", false,
                       Pairs{{2, std::int8_t{-1}},
                             {1, std::uint16_t{4095}},
                             {7, 1.0f},
                             {6, std::string("abc")}}),
        set_subindex("var", false, 0, std::int16_t{-3})}},
      // Lengths that do not fit: a nonzero bit past the width, data shorter than the length, a
      // REAL32 short of its width, length 0; an empty slot and a missing key come first.
      {false,
       Writes{{"rec", 2, "\xFF\xFF\xFF\xFF"sv, 32},
              {"rec", 1, "\xFF"sv, 16},
              {"rec", 7, "\x00\x00\x80\x3F"sv, 16},
              {"rec", 1, ""sv, 0},
              {"rec", 9, ""sv, 0},
              {"absent", 1, "\x01"sv, 8}},
       "06 03 72 65 63 01 04 08 03 72 65 63 01 04 08 03 72 65 63 01 04 08 03 72 65 63 01 04 08"
       " 03 72 65 63 01 04 01 06 61 62 73 65 6e 74 01 01",
       {}},
      // A checked write of a read-only subindex is refused before its length is looked at.
      {true,
       Writes{{"rec", 4, ""sv, 0}, {"rec", 5, "\x01\x00\x00\x00"sv, 32}},
       "02 03 72 65 63 01 04 06 03 72 65 63 00",
       {set_subindex("rec", true, 5, std::uint32_t{1})}},
  };
  for (const auto& c : cases)
    expect("SET_SUBINDEX_BITS",
           odstore::encode_to_string(odstore::SetSubindexBitsRequest{c.check_access, c.writes}),
           c.reply, c.replicated);
  EXPECT_EQ(odtest::value_text(*client_, "rec", 3), "Bool(true)");
}

// Every write form passes the mirror flag and publishes its context: a write callback that
// forwards the value into another object replicates that write once, through the command.
TEST_F(HashCommandsTest, WritesNotifyTheMirrorAndNestedWritesReplicate) {
  add_object("src", ObjectKind::record(), {def(1, std::int16_t{0}, Access::ReadWrite, kVolatile)});
  ASSERT_TRUE(client_->command({"WPROBE.WRITECB", "src", "1", "0", "FORWARD", "var", "0"}).is_ok());
  ASSERT_TRUE(client_->command({"WPROBE.OBSERVE", "src"}).is_ok());
  ASSERT_TRUE(client_->command({"WPROBE.MIRROR", "src"}).is_ok());
  replicated();

  struct Case {
    const char* command;
    std::function<std::string(std::int16_t)> request;
    const char* reply;
  };
  const Case cases[] = {
      {"SET_SUBINDEX_HASH",
       [](std::int16_t n) {
         return odstore::encode_to_string(odstore::SetSubindexRequest{"src", false, 1, n});
       },
       "00"},
      {"SET_SUBINDICES_HASH",
       [](std::int16_t n) {
         return odstore::encode_to_string(odstore::SetSubindicesRequest{"src", false, {{1, n}}});
       },
       "00 01 00"},
      {"SET_SUBINDEX_BATCH_HASH",
       [](std::int16_t n) {
         return odstore::encode_to_string(
             odstore::SetSubindexBatchHashRequest{false, {{"src", 1, n}}});
       },
       "01 03 73 72 63 00"},
      {"SET_SUBINDEX_BITS",
       [](std::int16_t n) {
         const char data[] = {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
         return odstore::encode_to_string(
             odstore::SetSubindexBitsRequest{false, {{"src", 1, std::string_view(data, 2), 16}}});
       },
       "01 03 73 72 63 00"},
  };
  std::int16_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ++n;
    EXPECT_EQ(answer(client_->command({c.command, c.request(n)})), c.reply);
    const auto actual = replicated();
    EXPECT_EQ(actual, Commands{set_subindex("var", false, 0, n)})
        << "replicated:" << readable(actual);
    const std::string seen = "src|1|Int16(" + std::to_string(n) + ")";
    EXPECT_EQ(client_->command({"WPROBE.DRAIN", "src"}),
              Reply::array({Reply::array({Reply::bulk(seen)}), Reply::array({Reply::bulk(seen)})}));
    EXPECT_EQ(odtest::value_text(*client_, "var", 0), "Int16(" + std::to_string(n) + ")");
  }
}

}  // namespace
