// The daemon's reply decoders: every reply record, its dictionary errors, and the replies that
// must fail the query instead.
#include <gtest/gtest.h>

#include <string>

#include "hex_bytes.hpp"
#include "redis_query_tool.hpp"

namespace {

using namespace nodeherald;
using odstore::DictionaryError;
using odstore::DictionaryErrorKind;
using odstore::ObjectError;
using unit::bytes;

// Renders text as spaced hex through unit::hex. A failed comparison of encoded requests then shows
// which byte differs, not raw characters that may include NUL.
std::string hex_of_text(std::string_view text) { return unit::hex(text); }

TEST(NodeheraldReplies, ValueReplies) {
  // Uint32(250000), with and without bytes after the record.
  for (const char* hex : {"00 07 90 A1 0F", "00 07 90 A1 0F FF FF 00"}) {
    // decode_value_reply returns a two-level result. The outer level fails only when the reply
    // cannot be read at all. The inner level holds either the value or the dictionary's refusal.
    // The second input shows that bytes after a complete record are ignored.
    const auto reply = decode_value_reply(bytes(hex));
    ASSERT_TRUE(reply) << hex;
    ASSERT_TRUE(*reply) << hex;
    EXPECT_EQ(**reply, SubindexValue(std::uint32_t{250000}));
  }
  const struct {
    const char* hex;
    DictionaryError error;
  } refusals[] = {
      {"01 01", DictionaryError::of(DictionaryErrorKind::DoesNotExist)},
      {"01 03", DictionaryError::of(DictionaryErrorKind::UnexpectedFailure)},
      {"01 04 05", DictionaryError::object(ObjectError::SubindexIsWriteOnly)},
  };
  // Each refusal starts with 01. Its decoding sets only the inner result to an error, while the
  // outer result succeeds.
  for (const auto& c : refusals) {
    const auto reply = decode_value_reply(bytes(c.hex));
    ASSERT_TRUE(reply) << c.hex;  // a refusal is a reply, not a failed query
    ASSERT_FALSE(*reply) << c.hex;
    EXPECT_EQ(reply->error(), c.error) << c.hex;
  }
  // Each of these fails the outer result: an empty buffer, an unknown leading tag (02), a record
  // cut short, or a code after 01 that has no dictionary or object name.
  for (const char* hex : {"", "02", "02 07 01", "00", "00 0C", "00 07 90", "01", "01 05", "01 04 09",
                          "00 0B 05 41 42"}) {
    EXPECT_FALSE(decode_value_reply(bytes(hex))) << hex;
  }
  // The outer error keeps the decoder's message text. This check tells the unknown-tag failure
  // apart from running out of bytes.
  EXPECT_EQ(decode_value_reply(bytes("02")).error().message,
            "Deserialization failed: unknown enum variant");
  EXPECT_EQ(decode_value_reply(bytes("")).error().message,
            "Hit the end of buffer, expected more data");
}

// A unit reply carries no payload: 00 alone is success, and trailing bytes such as 99 are ignored,
// as they are for value replies.
TEST(NodeheraldReplies, UnitRepliesAndLists) {
  ASSERT_TRUE(decode_unit_reply(bytes("00")));
  EXPECT_TRUE(*decode_unit_reply(bytes("00 99")));
  const auto refused = decode_unit_reply(bytes("01 04 06"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), DictionaryError::object(ObjectError::SubindexIsReadOnly));
  EXPECT_FALSE(decode_unit_reply(bytes("02")));

  // The per-pair results carry a bare object error code.
  const auto list = decode_unit_results(bytes("00 03 00 01 07 01 08"));
  // decode_unit_results reads an outer 00, a count (03 here), then one tag per item. Item 00
  // succeeds. Item 01 is followed by one object code, so 07 decodes to WrongDataType and 08 to
  // CallbackFailed.
  ASSERT_TRUE(list);
  ASSERT_TRUE(*list);
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_TRUE((**list)[0]);
  EXPECT_EQ((**list)[1].error(), DictionaryError::object(ObjectError::WrongDataType));
  EXPECT_EQ((**list)[2].error(), DictionaryError::object(ObjectError::CallbackFailed));
  // A refusal of the whole request sits at the outer level, before any list, and uses the same
  // kind codes as the other replies.
  const auto missing = decode_unit_results(bytes("01 01"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error(), DictionaryError::of(DictionaryErrorKind::DoesNotExist));
  // A count of zero is still a successful reply with an empty list.
  ASSERT_TRUE(decode_unit_results(bytes("00 00")));
  // A code after 01 is the object error itself, not a dictionary error's kind.
  const auto bare = decode_unit_results(bytes("00 01 01 04"));
  // Inside a list, 01 04 yields ArrayValuesMustHaveTheSameType; in a whole reply, 01 04 introduces
  // a wrapped object error instead.
  ASSERT_TRUE(bare);
  EXPECT_EQ((**bare)[0].error(),
            DictionaryError::object(ObjectError::ArrayValuesMustHaveTheSameType));
  // A list shorter than its count, an unknown object code, an unknown item tag, an unknown outer
  // tag and a missing code each fail the whole query.
  for (const char* hex : {"00 02 00", "00 01 01 09", "00 01 02", "02 00", "00 01 01"}) {
    EXPECT_FALSE(decode_unit_results(bytes(hex))) << hex;
  }
}

TEST(NodeheraldReplies, IndexListsAndMappingErrors) {
  // 0x2000 -> "abc", 0x1017 -> "hb".
  const auto list = decode_index_list(bytes("00 02 80 40 03 61 62 63 97 20 02 68 62"));
  // The list decodes into a map keyed by index, so the comparison does not depend on the order the
  // entries arrive in.
  ASSERT_TRUE(list);
  ASSERT_TRUE(*list);
  const std::map<std::uint16_t, std::string> expected{{0x2000, "abc"}, {0x1017, "hb"}};
  EXPECT_EQ(**list, expected);
  // Kind codes 0 through 3 are cast straight to DictionaryErrorKind. This test therefore ties the
  // first four enum values to those wire codes and their order.
  for (int code = 0; code <= 3; ++code) {
    const std::string reply = bytes("01") + static_cast<char>(code);
    const auto refused = decode_index_list(reply);
    ASSERT_TRUE(refused) << code;
    EXPECT_EQ(refused->error(), DictionaryError::of(static_cast<DictionaryErrorKind>(code)));
  }
  // The map module's own codes have no dictionary name.
  for (const char* hex : {"01 04", "01 0B", "00 01 80 80 04 00", "00 01 01", "03"}) {
    // Besides the map codes, an entry cut short, a list shorter than its count and an unknown
    // leading tag (03) fail the query.
    EXPECT_FALSE(decode_index_list(bytes(hex))) << hex;
  }
}

TEST(NodeheraldReplies, KeyedSequences) {
  // The input is a count of two, then per entry a length-prefixed key and a tagged value; the
  // second value decodes as the boolean true.
  const auto values = decode_keyed_values(bytes("02 01 61 05 07 01 62 00 01 EE"));
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], (odstore::KeyedValue{"a", SubindexValue(std::uint8_t{7})}));
  EXPECT_EQ((*values)[1], (odstore::KeyedValue{"b", SubindexValue(true)}));
  EXPECT_TRUE(decode_keyed_values(bytes("00")));
  // A key with no value after it fails, and so does a key whose bytes are not valid UTF-8.
  EXPECT_FALSE(decode_keyed_values(bytes("01 01 61")));
  EXPECT_FALSE(decode_keyed_values(bytes("01 01 FF 05 07")));  // not UTF-8

  // Keyed results pair each key with nullopt for success or the dictionary error of its refusal.
  const auto results = decode_keyed_results(bytes("02 01 61 00 01 62 01 04 06"));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0], (odstore::KeyedResult{"a", std::nullopt}));
  EXPECT_EQ((*results)[1],
            (odstore::KeyedResult{"b", DictionaryError::object(ObjectError::SubindexIsReadOnly)}));
  EXPECT_FALSE(decode_keyed_results(bytes("01 01 61 02")));
}

// reply_bytes accepts only a String reply. An Error reply turns its text into the error message,
// and any other type fails even if it carries text.
TEST(NodeheraldReplies, RepliesThatAreNoByteString) {
  redis::Reply error{redis::Reply::Type::Error, "ERR unknown command 'GET_SUBINDEX_HASH'", 0, {}};
  EXPECT_EQ(reply_bytes(error).error().message, "ERR unknown command 'GET_SUBINDEX_HASH'");
  for (auto type : {redis::Reply::Type::Status, redis::Reply::Type::Integer,
                    redis::Reply::Type::Nil, redis::Reply::Type::Array}) {
    EXPECT_FALSE(reply_bytes(redis::Reply{type, "OK", 1, {}}));
  }
  redis::Reply string{redis::Reply::Type::String, std::string("\0\x01", 2), 0, {}};
  // The length-aware string keeps the embedded NUL, and the returned view covers both bytes.
  EXPECT_EQ(*reply_bytes(string), std::string_view("\0\x01", 2));
}

TEST(NodeheraldReplies, RequestsAndErrorTexts) {
  // A mapping key request is one length byte (07, for the seven characters) followed by the text.
  EXPECT_EQ(hex_of_text(encode_request(MappingKeyRequest{"ODWEAVE"})),
            hex_of_text(bytes("07") + "ODWEAVE"));
  // The get request encodes as length 01, the key byte, 00 for false, then 03.
  EXPECT_EQ(hex_of_text(encode_request(odstore::GetSubindexRequest{"k", false, 3})),
            "01 6B 00 03");
  EXPECT_EQ(debug_text(DictionaryError::object(ObjectError::CallbackFailed)),
            "ObjectError(InvalidBitsetLength)");
  // An object error prints wrapped as ObjectError(name); a plain dictionary kind prints its bare
  // name.
  EXPECT_EQ(debug_text(DictionaryError::object(ObjectError::WrongDataType)),
            "ObjectError(WrongDataType)");
  EXPECT_EQ(debug_text(DictionaryError::of(DictionaryErrorKind::DoesNotExist)), "DoesNotExist");
}

}  // namespace
