// The value commands through a real server: exact reply bytes, and what each write puts into the
// append-only file (which receives exactly what replicas receive).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "odstore_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::def;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using testsupport::hex;
using testsupport::unhex;

using odtest::Command;
using odtest::hex_of;

std::string readable(const std::vector<Command>& commands) {
  std::string out;
  for (const auto& cmd : commands) {
    out += "\n ";
    for (const auto& arg : cmd) out += " [" + hex(arg) + "]";
  }
  return out.empty() ? " (none)" : out;
}

class ValueCommandsTest : public odtest::OdstoreTest {
 protected:
};

// A key of another Redis type is never in the registry: the value commands treat it exactly like a
// missing key, while the index commands, which open the key, see the wrong type.
TEST_F(ValueCommandsTest, KeysOutsideTheRegistryAreMissing) {
  ASSERT_TRUE(client_->command({"SET", "plain", "text"}).is_ok());
  EXPECT_EQ(hex_of(call("INDEX_INFO", odstore::ObjectKeyRequest{"plain"})), "01 02");
  replicated();

  for (const std::string key : {"plain", "absent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{key, false, 0})), "01 01");
    EXPECT_EQ(hex_of(call("GET_SUBINDICES", odstore::GetSubindicesRequest{key, false, {0, 1}})),
              "01 01");
    EXPECT_EQ(hex_of(call("GET_ALL_SUBINDICES", odstore::SubindexListRequest{key, false, false})),
              "01 01");
    EXPECT_EQ(
        hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, 0, std::uint8_t{1}})),
        "01 01");
    EXPECT_EQ(hex_of(call("SET_SUBINDICES",
                          odstore::SetSubindicesRequest{
                              key, false, {{0, SubindexValue{std::uint8_t{1}}}}})),
              "01 01");
    // The batch commands leave such keys out of their lists.
    EXPECT_EQ(hex_of(call("GET_SUBINDICES_BATCH",
                          odstore::GetSubindicesBatchRequest{false, {{key, 0, 255}}})),
              "00");
    EXPECT_EQ(hex_of(call(
                  "SET_SUBINDICES_BATCH",
                  odstore::SetSubindicesBatchRequest{false, {{key, {{0, SubindexValue{true}}}}}})),
              "00");
  }
  EXPECT_EQ(client_->command({"GET", "plain"}), Reply::bulk("text"));
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

TEST_F(ValueCommandsTest, CheckedReadsRefuseWriteOnlySubindices) {
  add_object(
      "rec", ObjectKind::record(),
      {def(1, std::uint16_t{300}, Access::WriteOnly), def(2, std::int16_t{-1}, Access::ReadOnly)});

  struct Case {
    const char* command;
    std::string request;
    const char* reply;
  };
  const Case cases[] = {
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{"rec", true, 1}),
       "01 04 05"},
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{"rec", false, 1}),
       "00 06 ac 02"},
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{"rec", true, 2}),
       "00 02 01"},
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{"rec", true, 3}),
       "01 04 01"},
      // Per item: numbers may repeat and each is read again; failures are 01 + code.
      {"GET_SUBINDICES",
       odstore::encode_to_string(odstore::GetSubindicesRequest{"rec", true, {1, 2, 1, 9}}),
       "00 04 01 05 00 02 01 01 05 01 01"},
      {"GET_SUBINDICES",
       odstore::encode_to_string(odstore::GetSubindicesRequest{"rec", false, {1, 0}}),
       "00 02 00 06 ac 02 00 05 02"},
      {"GET_SUBINDICES", odstore::encode_to_string(odstore::GetSubindicesRequest{"rec", false, {}}),
       "00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + hex(c.request));
    EXPECT_EQ(hex_of(client_->command({c.command, c.request})), c.reply);
  }
}

TEST_F(ValueCommandsTest, GetAllSubindicesCoversTheRangeUpToTheHighestSubindex) {
  add_object("rec", ObjectKind::record(), {def(1, std::uint8_t{7}), def(3, std::string("abc"))});
  add_object("writeonly", ObjectKind::record(), {def(2, std::uint8_t{4}, Access::WriteOnly)});
  add_object("var", ObjectKind::var(), {def(0, std::int16_t{-1})});
  add_object("bare var", ObjectKind::var());
  add_object("empty", ObjectKind::record());

  struct Case {
    const char* key;
    bool check_access;
    bool skip_entry_count;
    const char* reply;
  };
  const Case cases[] = {
      {"rec", true, true, "00 03 00 05 07 01 01 00 0b 03 61 62 63"},
      {"rec", false, false, "00 04 00 05 03 00 05 07 01 01 00 0b 03 61 62 63"},
      {"writeonly", true, true, "00 02 01 01 01 05"},
      {"writeonly", false, true, "00 02 01 01 00 05 04"},
      // A VAR object yields subindex 0 alone, whatever skip_entry_count says.
      {"var", false, true, "00 01 00 02 01"},
      {"var", false, false, "00 01 00 02 01"},
      {"bare var", false, true, "00 01 01 01"},
      // A start above the highest subindex gives an empty list.
      {"empty", false, true, "00 00"},
      {"empty", false, false, "00 01 00 05 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " check_access=" + std::to_string(c.check_access) +
                 " skip_entry_count=" + std::to_string(c.skip_entry_count));
    EXPECT_EQ(hex_of(call("GET_ALL_SUBINDICES",
                          odstore::SubindexListRequest{c.key, c.check_access, c.skip_entry_count})),
              c.reply);
  }
}

TEST_F(ValueCommandsTest, GetSubindicesBatchKeepsOnlySuccessfulReads) {
  add_object("rec", ObjectKind::record(),
             {def(1, std::uint8_t{7}), def(3, std::string("abc")),
              def(4, std::uint8_t{1}, Access::WriteOnly)});
  ASSERT_TRUE(client_->command({"SET", "plain", "text"}).is_ok());

  // The missing key contributes nothing; the record's empty slots 2 and 5 are left out silently,
  // and so is its WriteOnly subindex 4 under checked access.
  EXPECT_EQ(
      hex_of(call("GET_SUBINDICES_BATCH",
                  odstore::GetSubindicesBatchRequest{true, {{"missing", 1, 5}, {"rec", 1, 5}}})),
      "01 03 72 65 63 02 01 05 07 03 0b 03 61 62 63");

  // Unchecked: subindex 4 is read. Keys may repeat; a range with first > last gives an entry
  // without pairs; a plain string key gives nothing; a full range reaches subindex 0.
  EXPECT_EQ(
      hex_of(call("GET_SUBINDICES_BATCH",
                  odstore::GetSubindicesBatchRequest{
                      false, {{"rec", 4, 4}, {"rec", 3, 1}, {"plain", 0, 255}, {"rec", 0, 255}}})),
      "03"
      " 03 72 65 63 01 04 05 01"
      " 03 72 65 63 00"
      " 03 72 65 63 04 00 05 04 01 05 07 03 0b 03 61 62 63 04 05 01");
}

TEST_F(ValueCommandsTest, SetSubindexReplicatesOnlyNewValuesOfRetainedSubindices) {
  add_object("rec", ObjectKind::record(),
             {def(1, std::uint32_t{10}, Access::ReadWrite, 0),
              def(2, std::uint32_t{10}, Access::ReadWrite, 1),
              def(3, std::uint32_t{10}, Access::ReadWrite, 2), def(4, 0.0f, Access::ReadWrite, 1)});
  replicated();

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint8_t subindex;
    SubindexValue value;
    const char* reply;
    bool verbatim;  // replicated as received, else not at all
  };
  const Case cases[] = {
      {2, std::uint32_t{10}, "00", false},        // the stored value again
      {1, std::uint32_t{11}, "00", false},        // volatile
      {2, std::uint32_t{11}, "00", true},         // retention 1
      {3, std::uint32_t{12}, "00", true},         // retention 2
      {3, std::uint32_t{12}, "00", false},        // now unchanged
      {4, -0.0f, "00", false},                    // equal to 0.0
      {4, nan, "00", true},                       // NaN differs from everything,
      {4, nan, "00", true},                       // itself included
      {2, std::uint16_t{11}, "01 04 07", false},  // wrong type
      {9, std::uint32_t{1}, "01 04 01", false},   // empty slot
  };
  for (const auto& c : cases) {
    const auto request =
        odstore::encode_to_string(odstore::SetSubindexRequest{"rec", false, c.subindex, c.value});
    SCOPED_TRACE("SET_SUBINDEX " + hex(request));
    EXPECT_EQ(hex_of(client_->command({"SET_SUBINDEX", request})), c.reply);
    const auto expected =
        c.verbatim ? std::vector<Command>{{"SET_SUBINDEX", request}} : std::vector<Command>{};
    const auto actual = replicated();
    EXPECT_EQ(actual, expected) << "replicated:" << readable(actual);
  }

  // The volatile write was stored even though it was not replicated.
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"rec", false, 1})), "00 07 0b");
  EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"rec", false, 2})), "00 07 0b");
}

TEST_F(ValueCommandsTest, CheckedWritesRefuseReadOnlySubindices) {
  add_object("rec", ObjectKind::record(),
             {def(1, std::uint8_t{1}, Access::ReadOnly), def(2, std::uint8_t{2}, Access::WriteOnly),
              def(3, std::uint8_t{3}, Access::ReadWrite)});
  replicated();

  struct Case {
    std::uint8_t subindex;
    bool check_access;
    const char* reply;
    const char* stored_after;  // GET_SUBINDEX reply without access check
  };
  const Case cases[] = {
      {1, true, "01 04 06", "00 05 01"},
      {1, false, "00", "00 05 51"},
      {2, true, "00", "00 05 52"},
      {3, true, "00", "00 05 53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("subindex " + std::to_string(c.subindex) +
                 " check_access=" + std::to_string(c.check_access));
    const auto request = odstore::encode_to_string(odstore::SetSubindexRequest{
        "rec", c.check_access, c.subindex, std::uint8_t(0x50 + c.subindex)});
    EXPECT_EQ(hex_of(client_->command({"SET_SUBINDEX", request})), c.reply);
    EXPECT_EQ(hex_of(call("GET_SUBINDEX", odstore::GetSubindexRequest{"rec", false, c.subindex})),
              c.stored_after);
    const auto expected = c.reply == std::string("00")
                              ? std::vector<Command>{{"SET_SUBINDEX", request}}
                              : std::vector<Command>{};
    EXPECT_EQ(replicated(), expected);
  }
}

TEST_F(ValueCommandsTest, SetSubindicesReplicatesARebuiltCommandWithTheKeptPairs) {
  add_object("rec", ObjectKind::record(),
             {def(1, std::uint16_t{0}, Access::ReadWrite, 1),
              def(2, std::uint16_t{0}, Access::ReadWrite, 2),
              def(3, std::uint16_t{0}, Access::ReadWrite, 0),
              def(4, std::uint16_t{0}, Access::ReadOnly, 2)});
  replicated();

  using Pairs = std::vector<odstore::SubindexValuePair>;
  struct Case {
    bool check_access;
    Pairs pairs;
    const char* reply;
    Pairs kept;  // the pairs of the rebuilt SET_SUBINDICES; none: nothing replicated
  };
  const Case cases[] = {
      // New retained value, wrong type, new volatile value.
      {false, Pairs{{1, std::uint16_t{500}}, {2, true}, {3, std::uint16_t{7}}}, "00 03 00 01 07 00",
       Pairs{{1, std::uint16_t{500}}}},
      // Only a volatile change and an unchanged value: nothing to replicate.
      {false, Pairs{{3, std::uint16_t{8}}, {1, std::uint16_t{500}}}, "00 02 00 00", Pairs{}},
      // A failure does not stop later pairs; a subindex may be written twice; the rebuilt command
      // keeps the request's check_access.
      {true,
       Pairs{{4, std::uint16_t{1}},
             {9, std::uint16_t{1}},
             {2, std::uint16_t{5}},
             {2, std::uint16_t{6}}},
       "00 04 01 06 01 01 00 00", Pairs{{2, std::uint16_t{5}}, {2, std::uint16_t{6}}}},
      {false, Pairs{}, "00 00", Pairs{}},
  };
  for (const auto& c : cases) {
    const auto request =
        odstore::encode_to_string(odstore::SetSubindicesRequest{"rec", c.check_access, c.pairs});
    SCOPED_TRACE("SET_SUBINDICES " + hex(request));
    EXPECT_EQ(hex_of(client_->command({"SET_SUBINDICES", request})), c.reply);
    const auto expected =
        c.kept.empty()
            ? std::vector<Command>{}
            : std::vector<Command>{
                  {"SET_SUBINDICES", odstore::encode_to_string(odstore::SetSubindicesRequest{
                                         "rec", c.check_access, c.kept})}};
    const auto actual = replicated();
    EXPECT_EQ(actual, expected) << "replicated:" << readable(actual);
  }

  // The first case's rebuilt command, byte for byte: key, check_access false, one pair (1, 500).
  // (Checked through the encoder above; pinned here so an encoder fault cannot hide.)
  EXPECT_EQ(hex(odstore::encode_to_string(
                odstore::SetSubindicesRequest{"rec", false, Pairs{{1, std::uint16_t{500}}}})),
            "03 72 65 63 00 01 01 06 f4 03");
  EXPECT_EQ(
      hex_of(call("GET_SUBINDICES", odstore::GetSubindicesRequest{"rec", false, {1, 2, 3, 4}})),
      "00 04 00 06 f4 03 00 06 06 00 06 08 00 06 00");
}

TEST_F(ValueCommandsTest, SetSubindicesBatchReplicatesOneSetSubindicesPerChangedKey) {
  add_object("a", ObjectKind::record(),
             {def(1, std::uint8_t{0}, Access::ReadWrite, 1),
              def(2, std::uint8_t{0}, Access::ReadWrite, 0)});
  add_object("b", ObjectKind::var(), {def(0, std::uint8_t{0}, Access::ReadWrite, 2)});
  replicated();

  using Updates = std::vector<odstore::ObjectValuesUpdate>;
  using Pairs = std::vector<odstore::SubindexValuePair>;
  auto set_subindices = [](std::string_view key, Pairs pairs) {
    return Command{"SET_SUBINDICES",
                   odstore::encode_to_string(odstore::SetSubindicesRequest{key, false, pairs})};
  };
  struct Case {
    Updates updates;
    const char* reply;
    std::vector<Command> replicated;
  };
  const Case cases[] = {
      // The missing key gets no entry and writes nothing.
      {Updates{{"missing", Pairs{{1, std::uint8_t{5}}}},
               {"a", Pairs{{1, std::uint8_t{5}}, {2, std::uint8_t{9}}, {3, std::uint8_t{1}}}}},
       "01 01 61 03 00 00 01 01",
       {set_subindices("a", Pairs{{1, std::uint8_t{5}}})}},
      // Two changed keys: two rebuilt commands in update order.
      {Updates{{"b", Pairs{{0, std::uint8_t{6}}}},
               {"a", Pairs{{1, std::uint8_t{6}}, {1, std::uint8_t{0}}}}},
       "02 01 62 01 00 01 61 02 00 00",
       {set_subindices("b", Pairs{{0, std::uint8_t{6}}}),
        set_subindices("a", Pairs{{1, std::uint8_t{6}}, {1, std::uint8_t{0}}})}},
      // Only volatile or unchanged values, and a wrong type.
      {Updates{{"a", Pairs{{2, std::uint8_t{1}}, {1, std::uint8_t{0}}}}, {"b", Pairs{{0, true}}}},
       "02 01 61 02 00 00 01 62 01 01 07",
       {}},
      {Updates{}, "00", {}},
  };
  for (const auto& c : cases) {
    const auto request =
        odstore::encode_to_string(odstore::SetSubindicesBatchRequest{false, c.updates});
    SCOPED_TRACE("SET_SUBINDICES_BATCH " + hex(request));
    EXPECT_EQ(hex_of(client_->command({"SET_SUBINDICES_BATCH", request})), c.reply);
    const auto actual = replicated();
    EXPECT_EQ(actual, c.replicated) << "replicated:" << readable(actual);
  }
  EXPECT_EQ(hex_of(call("GET_SUBINDICES_BATCH",
                        odstore::GetSubindicesBatchRequest{false, {{"a", 1, 2}, {"b", 0, 0}}})),
            "02 01 61 02 01 05 00 02 05 01 01 62 01 00 05 06");
}

}  // namespace
