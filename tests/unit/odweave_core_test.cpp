// The CANopen map library without a server: member names, the mapping document, the member
// values written for object keys, and the command records on the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "odweave/document.hpp"
#include "odweave/records.hpp"

namespace {

using namespace odweave;

// The cases pin the name rules: hexadecimal digits in either case, any number of leading zeros,
// and before the digits optional lowercase "0x" prefixes (even two) and then at most one "+". A
// value past 0xFFFF, an uppercase "0X", a sign before the prefix, any whitespace, or no digits at
// all gives no index.
TEST(MemberName, ParsesTheAcceptedFormsAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> index;
  };
  const Case cases[] = {
      {"1A00", 0x1A00},   {"1a00", 0x1A00},
      {"0x1A00", 0x1A00}, {"0x0x1A00", 0x1A00},
      {"+1A00", 0x1A00},  {"0x+1A00", 0x1A00},
      {"001a00", 0x1A00}, {"0000000000FFFF", 0xFFFF},
      {"0", 0},           {"5", 5},
      {"0X1A00", {}},     {"10000", {}},
      {"-1", {}},         {"", {}},
      {"0x", {}},         {"+", {}},
      {"++1", {}},        {"+0x10", {}},
      {"1A00 ", {}},      {" 1A00", {}},
      {"1G", {}},         {"0x0x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_index_name(c.name), c.index) << c.name;
}

// Writes each member as name=key plus a space, with the name printed by member_name, so the
// expected text also fixes the order of the parsed list.
std::string members_text(const std::vector<DocumentMember>& members) {
  std::string text;
  for (const auto& m : members) text += member_name(m.index) + "=" + m.key + " ";
  return text;
}

// Only members whose value is a JSON string and whose name parses as an index are kept. The third
// case drops "0X5", "10000", "-1" and "", and lists 5 before 1800, so the list runs by index
// rather than by the text of the names. A repeated name keeps its last value, and "0x7" is dropped
// because it holds a number.
TEST(MappingDocument, KeepsStringMembersInNameOrder) {
  struct Case {
    const char* document;
    const char* members;
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"1A00":"L","0x1A00":"K"})", "1A00=K 1A00=L "},  // "0x1A00" sorts first: L wins later
      {R"({"1800":"A","5":"B","0X5":"C","10000":"D","-1":"E","":"F"})", "5=B 1800=A "},
      {R"({"7":"first","7":"second","0x7":2})", "7=second "},  // a repeated name: its last value
      {R"({"1":1,"2":null,"3":{"key":"x"},"4":["x"],"6":true,"7":"ok"})", "7=ok "},
      {R"({"10":"a\"b\\c"})", "10=a\"b\\c "},
      {" {\"1\":\"a\"} \t\r\n", "1=a "},
  };
  for (const auto& c : cases) {
    auto members = parse_mapping_document(c.document);
    ASSERT_TRUE(members) << c.document;
    EXPECT_EQ(members_text(*members), c.members) << c.document;
  }
}

// Text that is not exactly one JSON value, with only whitespace around it, is NotJson; a valid
// value that is not an object is NotObject.
TEST(MappingDocument, RefusesTextsThatAreNotOneObject) {
  struct Case {
    const char* document;
    DocumentError error;
  };
  const Case cases[] = {
      {"", DocumentError::NotJson},       {"{", DocumentError::NotJson},
      {"{} x", DocumentError::NotJson},   {"{}{}", DocumentError::NotJson},
      {"[]", DocumentError::NotObject},   {"\"1A00\"", DocumentError::NotObject},
      {"null", DocumentError::NotObject}, {"12", DocumentError::NotObject},
  };
  for (const auto& c : cases) {
    auto members = parse_mapping_document(c.document);
    ASSERT_FALSE(members) << c.document;
    EXPECT_EQ(members.error(), c.error) << c.document;
  }
}

// Every pair must survive member_name and member_value and a parse back. The keys hold quotes,
// backslashes, a tab, non-ASCII letters and a literal backslash-u, which must come back as those
// characters and not be read as an escape.
TEST(MappingDocument, WrittenMembersReadBackToTheSameIndexAndKey) {
  const std::uint16_t indices[] = {0, 5, 0x10, 0x1A00, 0xFFFF};
  const std::string keys[] = {"CANopen/TPDO 1 Mapping", "quote \" inside", "back\\slash",
                              "\\u0041 not an escape",  "tab\there",       "ünïcode"};
  for (const auto index : indices) {
    for (const auto& key : keys) {
      const std::string document = "{\"" + member_name(index) + "\":" + member_value(key) + "}";
      auto members = parse_mapping_document(document);
      ASSERT_TRUE(members) << document;
      ASSERT_EQ(members->size(), 1u) << document;
      EXPECT_EQ((*members)[0], (DocumentMember{index, key})) << document;
    }
  }
  // member_name writes uppercase hexadecimal with no prefix or leading zeros, and member_path puts
  // a dot before that name.
  EXPECT_EQ(member_name(0x1A00), "1A00");
  EXPECT_EQ(member_name(5), "5");
  EXPECT_EQ(member_name(0), "0");
  EXPECT_EQ(member_path(0xABCD), ".ABCD");
}

// Runs a record through the odstore encoder and returns the bytes as spaced hex.
template <class T>
std::string encoded(const T& record) {
  std::string out;
  odstore::Encoder e(out);
  encode(e, record);
  return unit::hex(out);
}

// The expected bytes show a string as a length byte followed by its bytes, and a number as 7-bit
// groups, low group first, with the top bit set while more follow: 0x1A00 is 80 34, 0xFFFF is FF
// FF 03 and 300 is AC 02.
TEST(MappingRecords, EncodeAsTheCommandsExpect) {
  using odstore::SubindexValue;
  EXPECT_EQ(encoded(MappingKeyRequest{"OD"}), "02 4F 44");
  EXPECT_EQ(encoded(MappingJsonRequest{"OD", "{}"}), "02 4F 44 02 7B 7D");
  EXPECT_EQ(encoded(IndexMapRequest{"OD", "K", 0x1A00}), "02 4F 44 01 4B 80 34");
  EXPECT_EQ(encoded(IndexUnmapRequest{"OD", 0xFFFF}), "02 4F 44 FF FF 03");
  EXPECT_EQ(encoded(IndexValueRequest{"OD", true, 0x1018, 4}), "02 4F 44 01 98 20 04");
  EXPECT_EQ(encoded(IndexValueWriteRequest{"OD", false, 5, 1, SubindexValue(std::uint32_t{300})}),
            "02 4F 44 00 05 01 07 AC 02");
  EXPECT_EQ(encoded(MappingError::of(MappingErrorKind::CannotGetJSON)), "08");
  EXPECT_EQ(encoded(MappingError::map(ObjDictError::AlreadyNotMapped)), "0B 01");
  EXPECT_EQ(encoded(IndexListReply{{{5, "A"}, {0x1A00, "B"}}}), "02 05 01 41 80 34 01 42");
}

// A request decodes only when every field is present and in range and no field overruns the input.
TEST(MappingRecords, DecodingRefusesMalformedRequests) {
  const auto fails = [](const char* hex_text) {
    return !odstore::decode_from<IndexValueRequest>(unit::bytes(hex_text));
  };
  EXPECT_FALSE(fails("02 4F 44 01 98 20 04"));
  EXPECT_TRUE(fails("02 4F 44 01 98 20"));        // no subindex
  EXPECT_TRUE(fails("02 4F 44 02 98 20 04"));     // a boolean of 2
  // FF FF 04 reads as 127 + 127×128 + 4×16384 = 81919, which does not fit 16 bits.
  EXPECT_TRUE(fails("02 4F 44 01 FF FF 04 04"));  // an index past 16 bits
  EXPECT_TRUE(fails("05 4F 44"));                 // a key longer than the request
  EXPECT_TRUE(fails("02 FF FE 01 05 01"));        // a key that is not UTF-8

  // An object-dictionary error carries its own code after 0B: code 6 decodes and code 7 does not.
  auto error = odstore::decode_from<MappingError>(unit::bytes("0B 07"));
  EXPECT_FALSE(error) << "no map error has code 7";
  error = odstore::decode_from<MappingError>(unit::bytes("0C"));
  EXPECT_FALSE(error) << "no mapping error has code 12";
  error = odstore::decode_from<MappingError>(unit::bytes("0B 06"));
  ASSERT_TRUE(error);
  EXPECT_EQ(debug_string(*error), "ObjDictError(WrongDataType)");
}

}  // namespace
