// The command frame, the index commands and the subindex definition commands of libodstore,
// seen from a client of a real server: exact reply bytes, and exactly what each command wrote to
// the append-only file (which is also what the server replicates).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "odstore_fixture.hpp"

namespace odstore {
// Readable gtest output for definitions: the subindex number and the compact bytes.
[[maybe_unused]] static void PrintTo(const SubindexDef& d, std::ostream* os) {
  *os << "SubindexDef " << int(d.subindex) << " {" << testsupport::hex(encode_to_string(d)) << "}";
}
}  // namespace odstore

namespace {

using namespace std::chrono_literals;
using namespace odstore;
using odtest::Command;
using odtest::def;
using testsupport::hex;
using testsupport::Reply;
using testsupport::unhex;

// All 18 commands the frame test calls; each must refuse both zero and two arguments with the same
// arity error.
constexpr std::string_view kAllCommands[] = {
    "ADD_INDEX",       "REMOVE_INDEX",         "CHANGE_INDEX",       "INDEX_INFO",
    "INDEX_CONTENTS",  "INDEX_DESCRIPTOR",     "ADD_SUBINDEX",       "ADD_SUBINDICES",
    "REMOVE_SUBINDEX", "REMOVE_SUBINDICES",    "CHANGE_SUBINDEX",    "GET_SUBINDEX",
    "GET_SUBINDICES",  "GET_SUBINDICES_BATCH", "GET_ALL_SUBINDICES", "SET_SUBINDEX",
    "SET_SUBINDICES",  "SET_SUBINDICES_BATCH",
};

// Hex of a bulk-string reply; anything else in its readable form, so a mismatch shows both.
std::string shown(const Reply& r) {
  // Turning bulk replies into hex makes byte mismatches readable in gtest output.
  return r.is_string() ? hex(r.str) : r.to_string();
}

// Runs `fill` against an Encoder writing into a fresh string, so tests can assemble raw request
// pieces, well formed or not.
template <class Fill>
std::string bytes_of(Fill&& fill) {
  std::string out;
  Encoder e(out);
  fill(e);
  return out;
}
// The encoding of a string on its own, a length byte then the bytes: "obj" becomes 03 6f 62 6a.
// The cases prefix it to hand-made bytes so that the key part decodes.
std::string str(std::string_view s) {
  return bytes_of([&](Encoder& e) { e.string(s); });
}

// On undecodable bytes it records a nonfatal failure and returns T{}, so the test goes on and its
// later comparisons fail visibly.
template <class T>
T decoded(std::string_view bytes) {
  auto r = decode_from<T>(bytes);
  EXPECT_TRUE(r.ok()) << "undecodable: " << hex(bytes);
  return r.ok() ? std::move(r).value() : T{};
}

// A CHANGE_SUBINDEX request with every optional field absent.
ChangeSubindexRequest change_of(std::string_view key, std::uint8_t subindex) {
  // The remaining optional fields stay empty; encoded, each one becomes a single zero discriminant
  // byte.
  ChangeSubindexRequest r;
  r.key = key;
  r.subindex = subindex;
  return r;
}

// The automatic subindex 0 of ARRAY and RECORD objects as INDEX_CONTENTS lists it.
std::string entry_count_hex(std::uint8_t n) {
  // Same layout as the VAR definition spelled out in DescriptorOfAVarKeepsSubindexZeroEitherWay:
  // subindex 0, the 17-byte name (0x11), an empty comment, three type, access and retention bytes,
  // then the count as both default and value. For n = 2 the string ends "05 02 05 02".
  const std::string count = hex(std::string(1, static_cast<char>(n)));
  return "00 11 " + hex("Number of Entries") + " 00 05 00 00 05 " + count + " 05 " + count;
}

// Adds typed senders and decoders over the fixture's client; all of them expect a successful reply
// where noted.
class IndexCommands : public odtest::OdstoreTest {
 protected:
  template <class Request>
  std::string send(std::string_view command, const Request& request) {
    return shown(call(command, request));
  }
  std::string send_raw(std::string_view command, std::string_view bytes) {
    return shown(client_->command({command, bytes}));
  }

  // Payload of a successful reply (after the 00 result byte).
  std::string payload(const Reply& reply) {
    // The expectation only records a failure; a non-empty reply whose first byte is not 00 still
    // has that byte stripped and the rest returned.
    EXPECT_TRUE(reply.is_string() && !reply.str.empty() && reply.str[0] == '\0') << reply;
    return reply.is_string() && !reply.str.empty() ? reply.str.substr(1) : std::string();
  }

  // The listing includes the automatic subindex 0 of ARRAY and RECORD objects; check_access
  // changes how write-only values appear.
  std::vector<SubindexDef> contents(std::string_view key, bool check_access = false) {
    const std::string bytes =
        payload(call("INDEX_CONTENTS", IndexContentsRequest{key, check_access}));
    Decoder d(bytes);
    std::vector<SubindexDef> defs;
    EXPECT_TRUE(decode_seq(d, defs, [](Decoder& dd, SubindexDef& x) { return decode(dd, x); }))
        << hex(bytes);
    return defs;
  }
  // skip_entry_count = true leaves out the automatic subindex 0.
  IndexDescriptor descriptor(std::string_view key, bool check_access, bool skip_entry_count) {
    return decoded<IndexDescriptor>(payload(
        call("INDEX_DESCRIPTOR", SubindexListRequest{key, check_access, skip_entry_count})));
  }
  IndexInfo info(std::string_view key) {
    return decoded<IndexInfo>(payload(call("INDEX_INFO", ObjectKeyRequest{key})));
  }
  // Subindex numbers in reply order, for short comparisons such as {0, 2, 5}.
  static std::vector<int> numbers(const std::vector<SubindexDef>& defs) {
    std::vector<int> out;
    for (const auto& d : defs) out.push_back(d.subindex);
    return out;
  }
};

// ---- Frame ------------------------------------------------------------------------------------

TEST_F(IndexCommands, EveryCommandRefusesAnyArgumentCountButOne) {
  // Consumes whatever was propagated so far, so the final comparison covers only this loop.
  replicated();
  // A valid ADD_INDEX body is sent to every command; the identical arity error for each shows the
  // argument count is checked before any decoding.
  const std::string request =
      encode_to_string(AddIndexRequest{"obj", ObjectKind::record(), "n", ""});
  for (std::string_view name : kAllCommands) {
    SCOPED_TRACE(name);
    const Reply expected =
        Reply::error("ERR wrong number of arguments for '" + std::string(name) + "' command");
    EXPECT_EQ(client_->command({name}), expected);
    EXPECT_EQ(client_->command({name, request, request}), expected);
  }
  // Confirms that the two-argument ADD_INDEX created nothing.
  EXPECT_EQ(client_->command({"EXISTS", "obj"}), Reply::number(0));
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

TEST_F(IndexCommands, UndecodableRequestAnswersTheDecodeTextAndChangesNothing) {
  add_object("obj", ObjectKind::record(), {def(1, std::uint8_t{7})});
  // A snapshot of the whole object, compared again after every bad request, to catch partial
  // writes.
  const std::string before = call("INDEX_DESCRIPTOR", SubindexListRequest{"obj", false, false}).str;
  replicated();

  const std::string end = "Hit the end of buffer, expected more data";
  const std::string bad_bool = "Found a bool that wasn't 0 or 1";
  const std::string bad_utf8 = "Tried to parse invalid utf-8";
  const std::string bad_option = "Found an Option discriminant that wasn't 0 or 1";
  // These two texts come from decode_error_text instead of literals, so they follow the library's
  // wording.
  const std::string bad_varint(decode_error_text(DecodeError::BadVarint));
  const std::string unknown(decode_error_text(DecodeError::UnknownVariant));
  const std::string obj = str("obj");
  const std::string def2 = encode_to_string(def(2, std::uint8_t{1}));

  struct Case {
    std::string_view command;
    std::string request;
    std::string text;
  };
  const Case cases[] = {
      {"ADD_INDEX", unhex("00"), end},
      {"ADD_INDEX", str("new") + unhex("03"), unknown},  // no kind 3
      {"ADD_INDEX", unhex("01 ff 00 00 00"), bad_utf8},
      {"REMOVE_INDEX", "", end},
      {"CHANGE_INDEX", obj + unhex("02"), bad_option},
      {"CHANGE_INDEX", obj + unhex("01 02 c3 28 00"), bad_utf8},  // name with a broken sequence
      {"INDEX_INFO", unhex("05 6f 62"), end},                     // key shorter than declared
      {"INDEX_CONTENTS", obj, end},                               // check_access missing
      {"INDEX_CONTENTS", obj + unhex("02"), bad_bool},
      {"INDEX_DESCRIPTOR", obj + unhex("00"), end},  // skip_entry_count missing
      {"INDEX_DESCRIPTOR", obj + unhex("00 07"), bad_bool},
      {"ADD_SUBINDEX", obj + unhex("02 00 00 0c"), unknown},  // data type 12
      // The first definition is fine; the second ends early: nothing at all is added.
      {"ADD_SUBINDICES", obj + unhex("02") + def2 + unhex("03 00"), end},
      {"ADD_SUBINDICES", obj + unhex("ff ff ff ff 10"), bad_varint},
      {"REMOVE_SUBINDEX", obj, end},
      // Declares a million numbers, holds three: subindex 1 must survive.
      {"REMOVE_SUBINDICES", obj + unhex("c0 84 3d 01 02 03"), end},
      {"CHANGE_SUBINDEX", obj + unhex("01 01 03"), unknown},                // access 3
      {"CHANGE_SUBINDEX", obj + unhex("01 00 01 03"), unknown},             // retention 3
      {"CHANGE_SUBINDEX", obj + unhex("01 00 00 00 00 01 0c"), unknown},    // value variant 12
      {"CHANGE_SUBINDEX", obj + unhex("01 00 00 01 01 41 00 01 05"), end},  // Uint8 without payload
  };
  // Every case must be a plain Redis error carrying exactly the decoder's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + hex(c.request));
    EXPECT_EQ(client_->command({c.command, c.request}), Reply::error(c.text));
  }

  // Unchanged bytes prove that even the ADD_SUBINDICES case, whose first definition decoded, added
  // nothing.
  EXPECT_EQ(hex(call("INDEX_DESCRIPTOR", SubindexListRequest{"obj", false, false}).str),
            hex(before));
  EXPECT_EQ(client_->command({"EXISTS", "new"}), Reply::number(0));
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

TEST_F(IndexCommands, KeyOfAnotherTypeAnswersWrongTypeAndMissingKeyDoesNotExist) {
  ASSERT_TRUE(client_->command({"SET", "plain", "text"}).is_ok());
  replicated();

  using Build = std::function<std::string(std::string_view key)>;
  struct Case {
    std::string_view command;
    Build request;
    std::string on_string;   // hex of the reply for the string key
    std::string on_missing;  // hex of the reply for a missing key ("" = not applicable)
  };
  const auto def1 = def(1, std::uint8_t{1});
  // ADD_INDEX has no missing-key case because a missing key is where it succeeds, and the test
  // later requires "missing" to stay absent.
  const Case cases[] = {
      {"ADD_INDEX",
       [](std::string_view k) {
         return encode_to_string(AddIndexRequest{k, ObjectKind::var(), "", ""});
       },
       "01 00", ""},
      {"REMOVE_INDEX", [](std::string_view k) { return encode_to_string(ObjectKeyRequest{k}); },
       "01 02", "01 01"},
      {"CHANGE_INDEX",
       [](std::string_view k) {
         return encode_to_string(ChangeIndexRequest{k, "renamed", std::nullopt});
       },
       "01 02", "01 01"},
      {"INDEX_INFO", [](std::string_view k) { return encode_to_string(ObjectKeyRequest{k}); },
       "01 02", "01 01"},
      {"INDEX_CONTENTS",
       [](std::string_view k) {
         return encode_to_string(IndexContentsRequest{k, true});
       },
       "01 02", "01 01"},
      {"INDEX_DESCRIPTOR",
       [](std::string_view k) {
         return encode_to_string(SubindexListRequest{k, false, true});
       },
       "01 02", "01 01"},
      {"ADD_SUBINDEX",
       [&](std::string_view k) {
         return encode_to_string(AddSubindexRequest{k, def1});
       },
       "01 02", "01 01"},
      {"ADD_SUBINDICES",
       [&](std::string_view k) {
         return encode_to_string(AddSubindicesRequest{k, {def1}});
       },
       "01 02", "01 01"},
      {"REMOVE_SUBINDEX",
       [](std::string_view k) {
         return encode_to_string(RemoveSubindexRequest{k, 1});
       },
       "01 02", "01 01"},
      {"REMOVE_SUBINDICES",
       [](std::string_view k) {
         return encode_to_string(RemoveSubindicesRequest{k, {1}});
       },
       "01 02", "01 01"},
      {"CHANGE_SUBINDEX",
       [](std::string_view k) {
         ChangeSubindexRequest r = change_of(k, 1);
         r.name = "renamed";
         return encode_to_string(r);
       },
       "01 02", "01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The same builder is used for the string key "plain" and then for the absent key "missing".
    EXPECT_EQ(send_raw(c.command, c.request("plain")), c.on_string);
    if (!c.on_missing.empty()) {
      EXPECT_EQ(send_raw(c.command, c.request("missing")), c.on_missing);
    }
  }
  // The string value and the absent key are untouched, and nothing was propagated.
  EXPECT_EQ(client_->command({"GET", "plain"}), Reply::bulk("text"));
  EXPECT_EQ(client_->command({"EXISTS", "missing"}), Reply::number(0));
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

// ---- ADD_INDEX, REMOVE_INDEX, CHANGE_INDEX ------------------------------------------------------

TEST_F(IndexCommands, AddIndexCreatesEachKindWithItsEntryCountAndIsReplicatedVerbatim) {
  replicated();
  struct Case {
    std::string key;
    ObjectKind kind;
    std::string kind_hex;
    std::string contents_hex;
  };
  // VAR objects list no subindices ("00 00"), while ARRAY and RECORD objects start with one entry:
  // subindex 0 holding count 0. An ARRAY's kind carries its element type after the kind byte.
  const Case cases[] = {
      {"var", ObjectKind::var(), "00", "00 00"},
      {"array", ObjectKind::array(DataType::Unsigned16), "01 06", "00 01 " + entry_count_hex(0)},
      {"record", ObjectKind::record(), "02", "00 01 " + entry_count_hex(0)},
  };
  std::vector<Command> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string request = encode_to_string(AddIndexRequest{c.key, c.kind, "N", ""});
    EXPECT_EQ(send_raw("ADD_INDEX", request), "00");
    sent.push_back({"ADD_INDEX", request});
    // Expected reply: the result byte, the kind, name "N" as 01 4e, and the empty comment as 00.
    EXPECT_EQ(send("INDEX_INFO", ObjectKeyRequest{c.key}), "00 " + c.kind_hex + " 01 4e 00");
    EXPECT_EQ(send("INDEX_CONTENTS", IndexContentsRequest{c.key, false}), c.contents_hex);
    EXPECT_EQ(client_->command({"TYPE", c.key}), Reply::status("IndexType"));
  }
  // The exact request bytes of each ADD_INDEX are propagated, in order, with nothing else.
  EXPECT_EQ(replicated(), sent);
}

TEST_F(IndexCommands, AddIndexOfATakenKeyAnswersAlreadyExistsAndKeepsWhatIsThere) {
  ASSERT_TRUE(client_->command({"SET", "plain", "text"}).is_ok());
  add_object("obj", ObjectKind::record(), {def(3, true)});
  replicated();

  // Both a foreign-type key and an existing object answer "01 00"; neither is overwritten.
  EXPECT_EQ(send("ADD_INDEX", AddIndexRequest{"plain", ObjectKind::var(), "x", "y"}), "01 00");
  EXPECT_EQ(send("ADD_INDEX", AddIndexRequest{"obj", ObjectKind::var(), "x", "y"}), "01 00");

  EXPECT_EQ(client_->command({"GET", "plain"}), Reply::bulk("text"));
  // The name and comment given by add_object survive the second ADD_INDEX.
  EXPECT_EQ(info("obj"), (IndexInfo{ObjectKind::record(), "name", "comment"}));
  EXPECT_EQ(numbers(contents("obj")), (std::vector<int>{0, 3}));
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

TEST_F(IndexCommands, RemoveIndexDropsKeyAndObjectAndIsReplicatedVerbatim) {
  add_object("obj", ObjectKind::record(), {def(4, std::uint8_t{9})});
  replicated();

  const std::string request = encode_to_string(ObjectKeyRequest{"obj"});
  EXPECT_EQ(send_raw("REMOVE_INDEX", request), "00");
  EXPECT_EQ(client_->command({"EXISTS", "obj"}), Reply::number(0));
  EXPECT_EQ(send("INDEX_INFO", ObjectKeyRequest{"obj"}), "01 01");
  EXPECT_EQ(send("ADD_SUBINDEX", AddSubindexRequest{"obj", def(5, true)}), "01 01");
  // The registry forgot it too.
  EXPECT_EQ(send("GET_SUBINDEX", GetSubindexRequest{"obj", false, 4}), "01 01");
  // A second removal answers the missing-key reply; only the first one was propagated.
  EXPECT_EQ(send_raw("REMOVE_INDEX", request), "01 01");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"REMOVE_INDEX", request}}));

  // The key can be taken again and starts empty.
  add_object("obj", ObjectKind::record());
  // The new object holds only subindex 0, whose count reads as 0 rather than the old object's 4.
  EXPECT_EQ(numbers(contents("obj")), std::vector<int>{0});
  EXPECT_EQ(send("GET_SUBINDEX", GetSubindexRequest{"obj", false, 0}), "00 05 00");
}

TEST_F(IndexCommands, RemovedObjectAnswersUnexpectedFailureToWhoeverStillHoldsItsHandle) {
  // After RENAME the registry entry under the object's own key still holds the handle that the
  // renamed key's value shares; REMOVE_INDEX of the new name empties that handle.
  add_object("a", ObjectKind::record(), {def(1, std::uint8_t{5})});
  ASSERT_TRUE(client_->command({"RENAME", "a", "b"}).is_ok());
  // The old key "a" still answers through the registry even though the key itself is gone.
  EXPECT_EQ(send("GET_SUBINDEX", GetSubindexRequest{"a", false, 1}), "00 05 05");
  EXPECT_EQ(send("INDEX_INFO", ObjectKeyRequest{"b"}),
            "00 02 04 " + hex("name") + " 07 " + hex("comment"));

  EXPECT_EQ(send("REMOVE_INDEX", ObjectKeyRequest{"b"}), "00");
  // Once the handle is emptied, reads and writes under "a" get "01 03", distinct from the "01 01"
  // of a missing key.
  EXPECT_EQ(send("GET_SUBINDEX", GetSubindexRequest{"a", false, 1}), "01 03");
  EXPECT_EQ(send("SET_SUBINDEX", SetSubindexRequest{"a", false, 1, std::uint8_t{6}}), "01 03");
  EXPECT_EQ(send("INDEX_INFO", ObjectKeyRequest{"b"}), "01 01");
  EXPECT_EQ(client_->command({"EXISTS", "a", "b"}), Reply::number(0));
}

TEST_F(IndexCommands, ChangeIndexReplacesOnlyThePresentTextsAndIsAlwaysReplicated) {
  add_object("obj", ObjectKind::array(DataType::Boolean), {def(1, false)});
  replicated();
  struct Case {
    std::optional<std::string_view> name, comment;
    std::string expect_name, expect_comment;
  };
  // Applied one after the other to the same object.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "name", "comment"},
      {"Pump", std::nullopt, "Pump", "comment"},
      {std::nullopt, "left side", "Pump", "left side"},
      {"", "", "", ""},  // present but empty is not absent
  };
  // The cases are cumulative; each request is propagated verbatim, including the first, which
  // changes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect_name + "/" + c.expect_comment);
    const std::string request = encode_to_string(ChangeIndexRequest{"obj", c.name, c.comment});
    EXPECT_EQ(send_raw("CHANGE_INDEX", request), "00");
    EXPECT_EQ(info("obj"),
              (IndexInfo{ObjectKind::array(DataType::Boolean), c.expect_name, c.expect_comment}));
    EXPECT_EQ(replicated(), (std::vector<Command>{{"CHANGE_INDEX", request}}));
  }
  // Changing the texts leaves the subindices alone.
  EXPECT_EQ(numbers(contents("obj")), (std::vector<int>{0, 1}));
}

// ---- INDEX_CONTENTS, INDEX_DESCRIPTOR -----------------------------------------------------------

TEST_F(IndexCommands, ListingsOfARecordHandleEntryCountAndWriteOnlySubindices) {
  // A write-only subindex whose value (7) differs from its default (3), so the two listings can be
  // told apart.
  SubindexDef secret = def(2, std::uint16_t{7}, Access::WriteOnly, 1, "secret");
  secret.default_value = std::uint16_t{3};
  const SubindexDef open = def(5, std::uint8_t{1}, Access::ReadWrite, 0, "open");
  add_object("rec", ObjectKind::record(), {secret, open});
  SubindexDef secret_as_default = secret;
  // Checked listings show the default in place of a write-only value.
  secret_as_default.value = std::uint16_t{3};

  const auto unchecked = contents("rec", false);
  ASSERT_EQ(numbers(unchecked), (std::vector<int>{0, 2, 5}));
  EXPECT_EQ(unchecked[0].name, "Number of Entries");
  // The count is the highest subindex, 5, not the number of definitions, 2.
  EXPECT_EQ(unchecked[0].value, SubindexValue(std::uint8_t{5}));
  EXPECT_EQ(unchecked[1], secret);
  EXPECT_EQ(unchecked[2], open);

  const auto checked = contents("rec", true);
  ASSERT_EQ(numbers(checked), (std::vector<int>{0, 2, 5}));
  EXPECT_EQ(checked[1], secret_as_default);
  EXPECT_EQ(checked[2], open);

  const auto full = descriptor("rec", false, false);
  EXPECT_EQ(full.key, "rec");
  EXPECT_EQ(full.name, "name");
  EXPECT_EQ(full.comment, "comment");
  EXPECT_EQ(full.kind, ObjectKind::record());
  EXPECT_EQ(full.subindices, unchecked);

  // With skip_entry_count, only the user definitions remain, in subindex order.
  EXPECT_EQ(descriptor("rec", false, true).subindices, (std::vector<SubindexDef>{secret, open}));
  EXPECT_EQ(descriptor("rec", true, true).subindices,
            (std::vector<SubindexDef>{secret_as_default, open}));
}

// A VAR has no automatic subindex 0, so skip_entry_count removes nothing, and check_access does
// not change a ReadWrite value.
TEST_F(IndexCommands, DescriptorOfAVarKeepsSubindexZeroEitherWay) {
  add_object("var", ObjectKind::var(), {def(0, std::int32_t{-5})});
  // 00 | key | name | comment | VAR | one definition: 0, "entry", "", INTEGER32, ReadWrite,
  // retention 1, Int32 -5 twice.
  const std::string expected = "00 03 " + hex("var") + " 04 " + hex("name") + " 07 " +
                               hex("comment") + " 00 01 00 05 " + hex("entry") +
                               " 00 03 02 01 03 09 03 09";
  EXPECT_EQ(send("INDEX_DESCRIPTOR", SubindexListRequest{"var", false, true}), expected);
  EXPECT_EQ(send("INDEX_DESCRIPTOR", SubindexListRequest{"var", true, false}), expected);
}

// ---- ADD_SUBINDEX, REMOVE_SUBINDEX
// ----------------------------------------------------------------

TEST_F(IndexCommands, AddSubindexRepliesObjectErrorsAndReplicatesOnlySuccess) {
  add_object("rec", ObjectKind::record());
  add_object("var", ObjectKind::var());
  add_object("arr", ObjectKind::array(DataType::Unsigned8));
  replicated();

  // The declared data type disagrees with the type of the value.
  SubindexDef mistyped = def(1, std::uint8_t{1});
  mistyped.data_type = DataType::Unsigned16;
  struct Case {
    std::string_view key;
    SubindexDef def;
    std::string reply;
  };
  const Case refused[] = {
      {"rec", def(0, std::uint8_t{0}), "01 04 00"},   // slot 0 holds "Number of Entries"
      {"var", def(1, std::uint8_t{0}), "01 04 02"},   // a VAR has only subindex 0
      {"arr", def(2, std::uint8_t{0}), "01 04 03"},   // gap after an empty array
      {"arr", def(1, std::uint16_t{0}), "01 04 04"},  // not the element type
      {"rec", mistyped, "01 04 07"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(hex(encode_to_string(c.def)));
    EXPECT_EQ(send("ADD_SUBINDEX", AddSubindexRequest{c.key, c.def}), c.reply);
  }
  EXPECT_EQ(replicated(), std::vector<Command>{});

  const std::string request =
      encode_to_string(AddSubindexRequest{"rec", def(9, std::string("hi"))});
  EXPECT_EQ(send_raw("ADD_SUBINDEX", request), "00");
  // The identical request a second time is refused because slot 9 is now taken; only the first one
  // is propagated.
  EXPECT_EQ(send_raw("ADD_SUBINDEX", request), "01 04 00");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"ADD_SUBINDEX", request}}));
  const auto defs = contents("rec");
  ASSERT_EQ(numbers(defs), (std::vector<int>{0, 9}));
  // Adding subindex 9 raises the count to 9.
  EXPECT_EQ(defs[0].value, SubindexValue(std::uint8_t{9}));
  EXPECT_EQ(defs[1], def(9, std::string("hi")));
}

TEST_F(IndexCommands, RemoveSubindexRepliesObjectErrorsAndReplicatesOnlySuccess) {
  add_object("rec", ObjectKind::record(), {def(2, true), def(6, true)});
  replicated();

  // Subindex 4 is an empty slot and subindex 0 is the automatic entry; each gets its own refusal
  // code.
  EXPECT_EQ(send("REMOVE_SUBINDEX", RemoveSubindexRequest{"rec", 4}), "01 04 01");
  EXPECT_EQ(send("REMOVE_SUBINDEX", RemoveSubindexRequest{"rec", 0}), "01 04 02");
  EXPECT_EQ(replicated(), std::vector<Command>{});

  const std::string request = encode_to_string(RemoveSubindexRequest{"rec", 6});
  EXPECT_EQ(send_raw("REMOVE_SUBINDEX", request), "00");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"REMOVE_SUBINDEX", request}}));
  const auto defs = contents("rec");
  ASSERT_EQ(numbers(defs), (std::vector<int>{0, 2}));
  // Removing 6 lowers the count to 2, in both value and default.
  EXPECT_EQ(defs[0].value, SubindexValue(std::uint8_t{2}));
  EXPECT_EQ(defs[0].default_value, SubindexValue(std::uint8_t{2}));
}

// ---- ADD_SUBINDICES, REMOVE_SUBINDICES
// ------------------------------------------------------------

TEST_F(IndexCommands, AddSubindicesReportsEachItemAndReplicatesOnlyWhatWasAdded) {
  add_object("arr", ObjectKind::array(DataType::Unsigned8));
  replicated();
  const SubindexDef d1 = def(1, std::uint8_t{10}), d3 = def(3, std::uint8_t{30}),
                    d2 = def(2, std::uint8_t{20}, Access::ReadOnly, 0, "second");

  // The items run in request order: d3 is refused because slot 2 is still empty at that point, and
  // d2 then succeeds without d3 being retried.
  EXPECT_EQ(send("ADD_SUBINDICES", AddSubindicesRequest{"arr", {d1, d3, d2}}), "00 03 00 01 03 00");

  const auto defs = contents("arr");
  ASSERT_EQ(numbers(defs), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(defs[0].value, SubindexValue(std::uint8_t{2}));
  EXPECT_EQ(defs[1], d1);
  EXPECT_EQ(defs[2], d2);

  // A partial success propagates a rebuilt request holding only the added definitions, encoded
  // exactly as encode_to_string would produce them.
  const auto written = replicated();
  ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
  ASSERT_EQ(written[0].size(), 2u);
  EXPECT_EQ(written[0][0], "ADD_SUBINDICES");
  const auto rebuilt = decoded<AddSubindicesRequest>(written[0][1]);
  EXPECT_EQ(rebuilt.key, "arr");
  EXPECT_EQ(rebuilt.defs, (std::vector<SubindexDef>{d1, d2}));
  EXPECT_EQ(hex(written[0][1]), hex(encode_to_string(AddSubindicesRequest{"arr", {d1, d2}})));
}

TEST_F(IndexCommands, AddSubindicesReplicatesAllOrNothingWhenItemsAgree) {
  add_object("rec", ObjectKind::record(), {def(1, true)});
  replicated();

  // Every item fails: the list of failures, nothing replicated.
  EXPECT_EQ(
      send("ADD_SUBINDICES", AddSubindicesRequest{"rec", {def(1, false), def(0, std::uint8_t{0})}}),
      "00 02 01 00 01 00");
  EXPECT_EQ(replicated(), std::vector<Command>{});

  // An empty list: an empty result list, nothing replicated.
  EXPECT_EQ(send("ADD_SUBINDICES", AddSubindicesRequest{"rec", {}}), "00 00");
  EXPECT_EQ(replicated(), std::vector<Command>{});

  // Every item succeeds: the argument is replicated exactly as received, even in a longer varint
  // form of the count and with trailing bytes.
  const std::string request = str("rec") + unhex("82 00") + encode_to_string(def(4, 1.5)) +
                              encode_to_string(def(2, std::int64_t{-1})) + unhex("ee ff");
  // Both results are 00, and the original bytes, long count form and trailing ee ff included, are
  // what gets propagated.
  EXPECT_EQ(send_raw("ADD_SUBINDICES", request), "00 02 00 00");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"ADD_SUBINDICES", request}}));
  // Subindex 4 is listed after 2 even though it was sent first: listings are in subindex order.
  EXPECT_EQ(numbers(contents("rec")), (std::vector<int>{0, 1, 2, 4}));
}

TEST_F(IndexCommands, RemoveSubindicesReportsEachItemAndReplicatesOnlyWhatWasRemoved) {
  add_object("rec", ObjectKind::record(), {def(3, true), def(5, true), def(8, true)});
  replicated();

  // Some succeed: rebuilt with the removed numbers only.
  EXPECT_EQ(send("REMOVE_SUBINDICES", RemoveSubindicesRequest{"rec", {5, 6}}), "00 02 00 01 01");
  auto written = replicated();
  ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
  ASSERT_EQ(written[0].size(), 2u);
  EXPECT_EQ(written[0][0], "REMOVE_SUBINDICES");
  const auto rebuilt = decoded<RemoveSubindicesRequest>(written[0][1]);
  EXPECT_EQ(rebuilt.key, "rec");
  EXPECT_EQ(rebuilt.subindices, std::vector<std::uint8_t>{5});
  EXPECT_EQ(numbers(contents("rec")), (std::vector<int>{0, 3, 8}));

  // None succeed, or nothing asked: nothing replicated.
  EXPECT_EQ(send("REMOVE_SUBINDICES", RemoveSubindicesRequest{"rec", {5, 0}}), "00 02 01 01 01 02");
  EXPECT_EQ(send("REMOVE_SUBINDICES", RemoveSubindicesRequest{"rec", {}}), "00 00");
  EXPECT_EQ(replicated(), std::vector<Command>{});

  // All succeed: verbatim, and the entry count follows the highest remaining slot.
  const std::string request =
      encode_to_string(RemoveSubindicesRequest{"rec", {8, 3}}) + unhex("01");
  EXPECT_EQ(send_raw("REMOVE_SUBINDICES", request), "00 02 00 00");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"REMOVE_SUBINDICES", request}}));
  // With every subindex removed, the count returns to 0.
  EXPECT_EQ(send("INDEX_CONTENTS", IndexContentsRequest{"rec", false}),
            "00 01 " + entry_count_hex(0));
}

// ---- CHANGE_SUBINDEX
// ------------------------------------------------------------------------------

TEST_F(IndexCommands, ChangeSubindexOfAnEmptySlotIsRefusedAndNotReplicated) {
  add_object("rec", ObjectKind::record(), {def(1, true)});
  replicated();
  ChangeSubindexRequest request = change_of("rec", 2);
  request.name = "x";
  EXPECT_EQ(send("CHANGE_SUBINDEX", request), "01 04 01");
  EXPECT_EQ(replicated(), std::vector<Command>{});
}

TEST_F(IndexCommands, ChangeSubindexWithNothingPresentChangesNothingButIsReplicated) {
  add_object("rec", ObjectKind::record(), {def(1, std::uint8_t{4})});
  const std::string before = call("INDEX_CONTENTS", IndexContentsRequest{"rec", false}).str;
  replicated();
  const std::string request = encode_to_string(change_of("rec", 1));
  // The key, subindex 1, then one zero (absent) byte for each of the five optional fields.
  EXPECT_EQ(hex(request), hex(str("rec") + unhex("01 00 00 00 00 00")));
  EXPECT_EQ(send_raw("CHANGE_SUBINDEX", request), "00");
  EXPECT_EQ(replicated(), (std::vector<Command>{{"CHANGE_SUBINDEX", request}}));
  // The listing is byte-identical, yet the request was still propagated.
  EXPECT_EQ(hex(call("INDEX_CONTENTS", IndexContentsRequest{"rec", false}).str), hex(before));
}

TEST_F(IndexCommands, ChangeSubindexRetentionZeroResetsTheValueToTheDefault) {
  struct Case {
    Retention retention;
    std::uint16_t value_after;
  };
  // With retention 0 the value drops to its default 3; with retention 2 it stays 9.
  const Case cases[] = {{0, 3}, {2, 9}};
  add_object("rec", ObjectKind::record());
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.retention));
    SubindexDef d = def(1, std::uint16_t{9});
    d.default_value = std::uint16_t{3};
    ASSERT_EQ(send("ADD_SUBINDEX", AddSubindexRequest{"rec", d}), "00");
    replicated();

    ChangeSubindexRequest change = change_of("rec", 1);
    change.retention = c.retention;
    const std::string request = encode_to_string(change);
    EXPECT_EQ(send_raw("CHANGE_SUBINDEX", request), "00");
    EXPECT_EQ(replicated(), (std::vector<Command>{{"CHANGE_SUBINDEX", request}}));

    SubindexDef expected = d;
    expected.retention = c.retention;
    expected.value = c.value_after;
    const auto defs = contents("rec");
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[1], expected);
    // Removing the subindex lets the next case add it afresh.
    ASSERT_EQ(send("REMOVE_SUBINDEX", RemoveSubindexRequest{"rec", 1}), "00");
  }
}

TEST_F(IndexCommands, ChangeSubindexValueRetypesTheSubindexAndSetsValueAndDefault) {
  // The definition is retyped from UNSIGNED8 to REAL32; name and retention are kept, while access
  // and comment change as requested.
  add_object("var", ObjectKind::var(), {def(0, std::uint8_t{200}, Access::ReadOnly, 1, "level")});
  ChangeSubindexRequest change = change_of("var", 0);
  change.access = Access::WriteOnly;
  change.comment = "in percent";
  change.value = 42.5f;
  EXPECT_EQ(send("CHANGE_SUBINDEX", change), "00");

  SubindexDef expected = def(0, 42.5f, Access::WriteOnly, 1, "level");
  expected.comment = "in percent";
  EXPECT_EQ(contents("var"), std::vector<SubindexDef>{expected});
  // The new type is enforced on later writes.
  EXPECT_EQ(send("SET_SUBINDEX", SetSubindexRequest{"var", false, 0, std::uint8_t{1}}), "01 04 07");
  EXPECT_EQ(send("SET_SUBINDEX", SetSubindexRequest{"var", false, 0, 1.0f}), "00");
}

TEST_F(IndexCommands, ChangedEntryCountKeepsFollowingAddsAndRemoves) {
  add_object("rec", ObjectKind::record(), {def(2, true)});
  // Subindex 0 starts refused to checked writes, with the same reply a read-only subindex gets in
  // the hash tests.
  EXPECT_EQ(send("SET_SUBINDEX", SetSubindexRequest{"rec", true, 0, std::uint8_t{9}}), "01 04 06");

  ChangeSubindexRequest change = change_of("rec", 0);
  change.access = Access::ReadWrite;
  change.name = "Count";
  EXPECT_EQ(send("CHANGE_SUBINDEX", change), "00");

  auto entry_count = [&] {
    const auto defs = contents("rec");
    return defs.empty() ? SubindexDef{} : defs.front();
  };
  // The name and access change as requested; the count stays 2 in both value and default.
  SubindexDef expected{
      0, "Count", "", DataType::Unsigned8, Access::ReadWrite, 0, std::uint8_t{2}, std::uint8_t{2}};
  EXPECT_EQ(entry_count(), expected);

  ASSERT_EQ(send("ADD_SUBINDEX", AddSubindexRequest{"rec", def(7, true)}), "00");
  // The changed entry still follows the highest subindex: 7 after the add, then back to 2.
  expected.value = expected.default_value = std::uint8_t{7};
  EXPECT_EQ(entry_count(), expected);

  ASSERT_EQ(send("REMOVE_SUBINDEX", RemoveSubindexRequest{"rec", 7}), "00");
  expected.value = expected.default_value = std::uint8_t{2};
  EXPECT_EQ(entry_count(), expected);

  // Now writable with access checks.
  EXPECT_EQ(send("SET_SUBINDEX", SetSubindexRequest{"rec", true, 0, std::uint8_t{9}}), "00");
  // The now-writable count takes 9 even though the highest subindex is 2.
  EXPECT_EQ(send("GET_SUBINDEX", GetSubindexRequest{"rec", true, 0}), "00 05 09");
}

// ---- Memory -----------------------------------------------------------------------------------

// The objects live in the server's memory: used_memory grows by what they hold (here their names
// and defaults) and falls back once they are removed. The buffers of the clients and of the
// append-only file are left out: the latter holds the commands until they are written, which the
// server postpones while a sync is under way, for longer on a busy machine.
TEST_F(IndexCommands, ObjectsCountInTheServersMemoryUntilRemoved) {
  // Each field is parsed after "\n", its name and ":", and the AOF buffer and normal-client memory
  // are subtracted; a missing field reads as -1.
  auto used_memory = [&] {
    const std::string text = client_->command({"INFO", "memory"}).str;
    const auto field = [&](std::string_view name) {
      const auto at = text.find("\n" + std::string(name) + ":");
      return at == std::string::npos ? -1LL : std::atoll(text.c_str() + at + name.size() + 2);
    };
    return field("used_memory") - field("mem_aof_buffer") - field("mem_clients_normal");
  };
  constexpr int kObjects = 50;
  std::vector<SubindexDef> defs;
  for (int s = 1; s <= 16; ++s)
    defs.push_back(def(static_cast<std::uint8_t>(s), std::string(300, 'v'), Access::ReadWrite, 1,
                       std::string(200, 'n')));
  const long long before = used_memory();
  for (int i = 0; i < kObjects; ++i)
    add_object("mem " + std::to_string(i), ObjectKind::record(), defs);
  const long long grown = used_memory() - before;
  // A lower bound of 50 objects × 16 subindices × (200-byte name + 300-byte value) = 400,000
  // bytes; the defaults add more.
  EXPECT_GE(grown, kObjects * 16 * (200 + 300));

  for (int i = 0; i < kObjects; ++i)
    ASSERT_EQ(send("REMOVE_INDEX", ObjectKeyRequest{"mem " + std::to_string(i)}), "00");
  // After removal, what remains must be under a quarter of the growth.
  EXPECT_LT(used_memory() - before, grown / 4);
}

}  // namespace
