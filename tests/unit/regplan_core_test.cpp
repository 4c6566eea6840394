// The mapping library without a server: documents, placement, value images and records.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8/utf8.hpp"
#include "hex_bytes.hpp"
#include "odstore/object.hpp"
#include "regplan/maps.hpp"
#include "regplan/parser.hpp"
#include "regplan/records.hpp"
#include "regplan/value_image.hpp"

namespace {

using namespace regplan;
using odstore::Access;
using odstore::DataType;
using odstore::SubindexValue;

// --- documents -------------------------------------------------------------------------------

std::string entries_text(const std::vector<MappingEntry>& entries) {
  // Prints each entry as address:key/start+count followed by a space, in list order.
  std::string text;
  for (const auto& e : entries)
    text += std::to_string(e.address) + ":" + e.key + "/" + std::to_string(e.start) + "+" +
            std::to_string(e.count) + " ";
  return text;
}

// A member value needs a string key and integer start and count, with start from 0 to 255, count
// at least 1 and start + count at most 256: 0+256 passes, while 1+256 and 0+257 fail, and 1.0 and
// 1e0 fail as non-integers. Plain names go to registers and names with one leading dot go to
// coils. A bad member drops only itself, while text that is not one JSON object gives empty lists
// instead of an error.
TEST(MappingDocument, AcceptsAndSkipsMembersByTheRules) {
  struct Case {
    const char* document;
    const char* registers;
    const char* coils;
  };
  const Case cases[] = {
      {R"({"1":{"count":2,"key":"A","start":1},".1":{"count":1,"key":"B","start":1}})", "1:A/1+2 ",
       "1:B/1+1 "},
      {R"({"1":{"key":"A","start":0,"count":256}})", "1:A/0+256 ", ""},
      {R"({"1":{"key":"A","start":0,"count":257}})", "", ""},
      {R"({"1":{"key":"A","start":1,"count":256}})", "", ""},
      // Bad fields skip their member only.
      {R"({"1":{"key":"A","start":1.0,"count":1},"2":{"key":"B","start":0,"count":1}})", "2:B/0+1 ",
       ""},
      {R"({"1":{"key":"A","start":-1,"count":1}})", "", ""},
      {R"({"1":{"key":"A","start":256,"count":1}})", "", ""},
      {R"({"1":{"key":"A","start":0,"count":0}})", "", ""},
      {R"({"1":{"key":"A","start":0,"count":70000}})", "", ""},
      {R"({"1":{"key":"A","start":0,"count":1e0}})", "", ""},
      {R"({"1":{"start":0,"count":1}})", "", ""},
      {R"({"1":{"key":7,"start":0,"count":1}})", "", ""},
      {R"({"1":{"key":"A","count":1}})", "", ""},
      {R"({"1":"A"})", "", ""},
      // Names: decimal, optional "+", leading zeros, one leading "." for coils.
      {R"({"65536":{"key":"A","start":0,"count":1}})", "", ""},
      {R"({"65535":{"key":"A","start":0,"count":1}})", "65535:A/0+1 ", ""},
      {R"({"-1":{"key":"A","start":0,"count":1}})", "", ""},
      {R"({"+12":{"key":"A","start":0,"count":1}})", "12:A/0+1 ", ""},
      {R"({"007":{"key":"A","start":0,"count":1}})", "7:A/0+1 ", ""},
      {R"({".0":{"key":"A","start":0,"count":1}})", "", "0:A/0+1 "},
      {R"({"..5":{"key":"A","start":0,"count":1}})", "", ""},
      {R"({"":{"key":"A","start":0,"count":1}})", "", ""},
      {R"({" 1":{"key":"A","start":0,"count":1}})", "", ""},
      {R"({"1.5":{"key":"A","start":0,"count":1}})", "", ""},
      {R"({"+":{"key":"A","start":0,"count":1}})", "", ""},
      // Extra fields are ignored.
      {R"({"3":{"key":"A","start":0,"count":1,"comment":"x"}})", "3:A/0+1 ", ""},
      // Not a JSON object, or trailing text: nothing at all.
      {R"([{"1":{"key":"A","start":0,"count":1}}])", "", ""},
      {R"({"1":{"key":"A","start":0,"count":1}} x)", "", ""},
      {"{\"1\":{\"key\":\"A\",\"start\":0,\"count\":1}} \t\r\n", "1:A/0+1 ", ""},
      {"", "", ""},
      {"{", "", ""},
  };
  for (const auto& c : cases) {
    const auto entries = parse_mapping_document(c.document);
    EXPECT_EQ(entries_text(entries.registers), c.registers) << c.document;
    EXPECT_EQ(entries_text(entries.coils), c.coils) << c.document;
  }
}

// In byte order the names run "07", "10", "7", "9", which gives the expected addresses 7, 10, 7,
// 9; the two names for address 7 stay separate entries.
TEST(MappingDocument, VisitsMembersInByteOrderOfTheirNames) {
  const auto entries = parse_mapping_document(
      R"({"9":{"key":"N","start":0,"count":1},"10":{"key":"T","start":0,"count":1},)"
      R"("7":{"key":"S","start":0,"count":1},"07":{"key":"Z","start":0,"count":1}})");
  EXPECT_EQ(entries_text(entries.registers), "7:Z/0+1 10:T/0+1 7:S/0+1 9:N/0+1 ");
}

// member_value_json writes the fields as count, key, start and escapes the key as a JSON string.
// In these cases a name is refused only when it holds an apostrophe, a double quote, a backslash
// or a square bracket; empty names and names with spaces pass.
TEST(MappingDocument, MemberValueAndSafeNames) {
  EXPECT_EQ(member_value_json("K", 3, 2), R"({"count":2,"key":"K","start":3})");
  EXPECT_EQ(member_value_json("a\"b\\c", 0, 1), R"({"count":1,"key":"a\"b\\c","start":0})");
  for (const char* name : {"12", ".12", "+7", "Holding Registers", ""})
    EXPECT_TRUE(is_safe_member_name(name)) << name;
  for (const char* name : {"1']", "a'b", "a\"b", "[1]", "a]", "a\\b"})
    EXPECT_FALSE(is_safe_member_name(name)) << name;
}

// --- maps and placement ----------------------------------------------------------------------

MappedSubindex sub(std::string key, std::uint8_t s, DataType type) {
  // Builds a read-write subindex whose size is image_size of its type, with fixed name and comment
  // texts.
  return {std::move(key), "n", "c", image_size(type), Access::ReadWrite, type, s};
}

// Prints each range as first-last:key.subindex followed by a space.
std::string ranges_text(const RangeMap& map) {
  std::string text;
  for (const auto& r : map.ranges())
    text += std::to_string(r.first) + "-" + std::to_string(r.last) + ":" + r.value.key + "." +
            std::to_string(r.value.subindex) + " ";
  return text;
}

// Each subindex starts where the previous one ended. A 32-bit integer takes two registers or 32
// coils, so from 10 the three take 10-15 or 10-105. In the second map a boolean takes one
// register, the string 32 and the 64-bit value four; as coils a boolean takes eight.
TEST(Placement, LaysSubindicesOneAfterTheOther) {
  const std::vector<MappedSubindex> three_i32 = {sub("K", 1, DataType::Integer32),
                                                 sub("K", 2, DataType::Integer32),
                                                 sub("K", 3, DataType::Integer32)};
  RangeMap registers, coils;
  place_entries(registers, MapKind::Registers, {{10, three_i32}});
  place_entries(coils, MapKind::Coils, {{10, three_i32}});
  EXPECT_EQ(ranges_text(registers), "10-11:K.1 12-13:K.2 14-15:K.3 ");
  EXPECT_EQ(ranges_text(coils), "10-41:K.1 42-73:K.2 74-105:K.3 ");

  RangeMap spans;
  place_entries(spans, MapKind::Registers,
                {{1,
                  {sub("B", 1, DataType::Boolean), sub("S", 1, DataType::VisibleString),
                   sub("U", 1, DataType::Unsigned64)}}});
  EXPECT_EQ(ranges_text(spans), "1-1:B.1 2-33:S.1 34-37:U.1 ");
  RangeMap bool_coils;
  place_entries(bool_coils, MapKind::Coils, {{1, {sub("B", 1, DataType::Boolean)}}});
  EXPECT_EQ(ranges_text(bool_coils), "1-8:B.1 ");
}

TEST(Placement, CollisionsAndTheEndOfTheAddressSpace) {
  // The first member keeps registers 1 and 2; L's two registers would overlap.
  RangeMap map;
  place_entries(map, MapKind::Registers,
                {{1, {sub("K", 1, DataType::Unsigned16), sub("K", 2, DataType::Unsigned16)}},
                 {2, {sub("L", 1, DataType::Unsigned32)}}});
  // L at 2 needs registers 2 and 3, and 2 already belongs to K.2, so none of L is kept, not even
  // the free register 3.
  EXPECT_EQ(ranges_text(map), "1-1:K.1 2-2:K.2 ");

  // A collision still moves the next subindex past it.
  RangeMap moved;
  // A is placed first so that B.1, a 32-bit value needing 2-3, meets it at register 3; B.2 then
  // starts at 4, just past the span B.1 would have used.
  place_entries(moved, MapKind::Registers, {{3, {sub("A", 1, DataType::Unsigned16)}}});
  place_entries(moved, MapKind::Registers,
                {{2, {sub("B", 1, DataType::Unsigned32), sub("B", 2, DataType::Unsigned16)}}});
  EXPECT_EQ(ranges_text(moved), "3-3:A.1 4-4:B.2 ");

  // Past 65535: skipped without moving on; nothing after the last number wraps to 0.
  RangeMap end;
  place_entries(end, MapKind::Registers,
                {{65535,
                  {sub("W", 1, DataType::Integer32), sub("W", 2, DataType::Unsigned16),
                   sub("W", 3, DataType::Unsigned16)}}});
  // W.1 needs 65535-65536 and is dropped, W.2 still starts at 65535 and fits, and W.3 would start
  // at 65536, so it is dropped.
  EXPECT_EQ(ranges_text(end), "65535-65535:W.2 ");
}

// K.1 given at 1, 3 and 2, out of order, joins into one range 1-3; K.2 at 4 touches that range but
// stays apart because its subindex differs.
TEST(Placement, TouchingRangesOfTheSameSubindexMerge) {
  RangeMap map;
  place_entries(map, MapKind::Registers,
                {{1, {sub("K", 1, DataType::Unsigned16)}},
                 {3, {sub("K", 1, DataType::Unsigned16)}},
                 {2, {sub("K", 1, DataType::Unsigned16)}},
                 {4, {sub("K", 2, DataType::Unsigned16)}}});
  EXPECT_EQ(ranges_text(map), "1-3:K.1 4-4:K.2 ");
}

TEST(RangeMapCoverage, WithAndWithoutGaps) {
  RangeMap map;
  place_entries(map, MapKind::Registers,
                {{1, {sub("A", 1, DataType::Unsigned16), sub("A", 2, DataType::Unsigned16)}},
                 {4, {sub("A", 3, DataType::Unsigned16)}}});
  struct Case {
    std::uint32_t first, last;
    bool gaps, covered;
  };
  for (const auto& c : std::vector<Case>{{1, 2, false, true},
                                         {1, 4, false, false},
                                         {1, 4, true, true},
                                         {2, 4, true, true},
                                         {3, 4, true, false},
                                         {4, 4, false, true},
                                         {4, 5, false, false},
                                         {4, 70000, true, true},
                                         {70000, 70001, true, false}})
    EXPECT_EQ(map.covers(c.first, c.last, c.gaps), c.covered)
        << c.first << ".." << c.last << " gaps " << c.gaps;
}

// --- value images ----------------------------------------------------------------------------

std::string read_registers_hex(const SubindexValue& value, std::uint32_t from, std::uint32_t n) {
  // Reads n registers of two bytes each, starting at register from of the value's little-endian
  // image, into a buffer sized for exactly those registers.
  ImageScratch scratch;
  std::string out(n * 2, '\0');
  registers_from_image(value_le_bytes(value, scratch), from, n,
                       reinterpret_cast<std::uint8_t*>(out.data()));
  return unit::hex(out);
}

// Register k holds image bytes 2k and 2k+1, high byte first on the wire: 0x11223344 has the image
// 44 33 22 11, so register 0 is 33 44 and register 1 is 11 22. A boolean fills only the low byte,
// "AB" gives 42 41 and then zeros past its end, and 1.0 puts 3F F0 in its top register.
TEST(ValueImage, RegistersCarryTheImageLowByteFirst) {
  EXPECT_EQ(read_registers_hex(std::uint16_t{0x1234}, 0, 1), "12 34");
  EXPECT_EQ(read_registers_hex(std::int32_t{0x11223344}, 0, 2), "33 44 11 22");
  EXPECT_EQ(read_registers_hex(std::int32_t{0x11223344}, 1, 1), "11 22");
  EXPECT_EQ(read_registers_hex(true, 0, 1), "00 01");
  EXPECT_EQ(read_registers_hex(std::string("AB"), 0, 2), "42 41 00 00");
  EXPECT_EQ(read_registers_hex(1.0, 0, 4), "00 00 00 00 00 00 3F F0");
}

// Image bit from+i goes to output bit at+i, low bit first. 5 read from bit 1 gives the bits 0 and
// 1, so 02, and 0x8001 placed at bit 3 sets bit 3 of the first byte and bit 18, which is 04 in the
// third byte.
TEST(ValueImage, CoilsCarryTheImageFromItsLowestBit) {
  const auto coils = [](const SubindexValue& v, std::uint32_t from, std::uint32_t n,
                        std::uint32_t at) {
    ImageScratch scratch;
    std::string out((at + n + 7) / 8, '\0');
    coils_from_image(value_le_bytes(v, scratch), from, n,
                     reinterpret_cast<std::uint8_t*>(out.data()), at);
    return unit::hex(out);
  };
  EXPECT_EQ(coils(std::uint8_t{5}, 0, 8, 0), "05");
  EXPECT_EQ(coils(std::uint8_t{5}, 0, 3, 0), "05");
  EXPECT_EQ(coils(std::uint8_t{5}, 1, 2, 0), "02");
  EXPECT_EQ(coils(std::uint16_t{0x8001}, 0, 16, 3), "08 00 04");
  EXPECT_EQ(coils(true, 0, 8, 0), "01");
}

// Treats each pair of hex bytes as one register and expects the merge to succeed.
SubindexValue merged_registers(SubindexValue v, std::uint32_t at, const std::string& hex) {
  const std::string wire = unit::bytes(hex);
  EXPECT_TRUE(merge_registers(v, at, reinterpret_cast<const std::uint8_t*>(wire.data()),
                              static_cast<std::uint32_t>(wire.size() / 2)));
  return v;
}
// The merged value, or nothing when the value does not reach that far (it is then unchanged).
std::optional<SubindexValue> merged_coils(SubindexValue v, std::uint32_t at,
                                          const std::uint8_t* bits, std::uint32_t from,
                                          std::uint32_t count) {
  const SubindexValue before = v;
  if (merge_coils(v, at, bits, from, count)) return v;
  EXPECT_EQ(v, before);
  return std::nullopt;
}

// Writing register 1 of 0x11223344 replaces the high half, giving 0xABCD3344, and register 0
// replaces the low half. A boolean or an 8-bit value keeps only the register's low byte, and a
// boolean reads any nonzero byte as true. A string grows to take the write, with zero bytes as
// padding: "AB" written at register 2 gives AB, two zeros, then DC, and an invalid FF becomes the
// replacement character.
TEST(ValueImage, RegisterWritesMergeIntoTheImage) {
  EXPECT_EQ(merged_registers(std::int32_t{0x11223344}, 1, "AB CD"),
            SubindexValue(std::int32_t(0xABCD3344)));
  EXPECT_EQ(merged_registers(std::int32_t{0x11223344}, 0, "AB CD"),
            SubindexValue(std::int32_t{0x1122ABCD}));
  EXPECT_EQ(merged_registers(true, 0, "01 00"), SubindexValue(false));
  EXPECT_EQ(merged_registers(false, 0, "00 02"), SubindexValue(true));
  EXPECT_EQ(merged_registers(std::uint8_t{7}, 0, "12 34"), SubindexValue(std::uint8_t{0x34}));
  EXPECT_EQ(merged_registers(std::int8_t{7}, 0, "12 FF"), SubindexValue(std::int8_t{-1}));
  EXPECT_EQ(merged_registers(std::uint16_t{7}, 0, "12 34"), SubindexValue(std::uint16_t{0x1234}));
  EXPECT_EQ(merged_registers(std::int16_t{7}, 0, "FF FE"), SubindexValue(std::int16_t{-2}));
  EXPECT_EQ(merged_registers(0.0f, 0, "00 00 3F 80"), SubindexValue(1.0f));
  EXPECT_EQ(merged_registers(std::string("AB"), 1, "43 44"), SubindexValue(std::string("ABDC")));
  EXPECT_EQ(merged_registers(std::string("AB"), 2, "43 44"),
            SubindexValue(std::string("AB\0\0DC", 6)));
  EXPECT_EQ(merged_registers(std::string("AB"), 0, "FF 41"),
            SubindexValue(std::string("A\xEF\xBF\xBD")));

  // A value narrower than the registers written is refused.
  const std::uint8_t two[4] = {0, 1, 0, 2};
  for (SubindexValue narrow : {SubindexValue(std::uint16_t{1}), SubindexValue(true)}) {
    const SubindexValue before = narrow;
    EXPECT_FALSE(merge_registers(narrow, 0, two, 2));
    EXPECT_EQ(narrow, before);
  }
  // A 32-bit value reaches only registers 0 and 1, so two registers from 1 are refused. A 64-bit
  // value written from 2 gets 01 00 02 00 in image bytes 4 to 7, giving 0x0002000100000001.
  SubindexValue i32 = std::int32_t{1};
  EXPECT_FALSE(merge_registers(i32, 1, two, 2));
  SubindexValue u64 = std::uint64_t{1};
  EXPECT_TRUE(merge_registers(u64, 2, two, 2));
  EXPECT_EQ(u64, SubindexValue(std::uint64_t{0x0002000100000001}));
}

// bits has coils 1 and 2 set in its first byte and all coils set in its second. Two coils from bit
// 1 set bits 0 and 1 of 0x80, giving 0x83, and eight from bit 8 give 0xFF00. The empty string
// grows to a zero byte and FF, and the invalid FF becomes the replacement character.
TEST(ValueImage, CoilWritesMergeIntoTheImage) {
  const std::uint8_t bits[2] = {0b0000'0110, 0xFF};
  EXPECT_EQ(merged_coils(std::uint8_t{0x80}, 0, bits, 1, 2), SubindexValue(std::uint8_t{0x83}));
  EXPECT_EQ(merged_coils(std::uint16_t{0}, 8, bits, 8, 8), SubindexValue(std::uint16_t{0xFF00}));
  EXPECT_EQ(merged_coils(false, 0, bits, 1, 1), SubindexValue(true));
  // A boolean spans eight coils but takes only its first.
  EXPECT_FALSE(merged_coils(false, 0, bits, 0, 2));
  EXPECT_FALSE(merged_coils(false, 1, bits, 0, 1));
  EXPECT_EQ(merged_coils(std::string(), 8, bits, 8, 8),
            SubindexValue(std::string("\0\xEF\xBF\xBD", 4)));
}

// Numbers written through their stored bits: every reach of registers and coils over every number
// type, for values with the sign bit, all bits and no bits set, gives the value the merge of the
// value gives, refuses what that refuses, and reads back the same image.
TEST(ValueImage, NumberBitsMergeAsTheirValues) {
  const std::uint64_t stored[] = {0, 0x8000000000000080, ~std::uint64_t{0}, 0x0123456789ABCDEF,
                                  std::bit_cast<std::uint64_t>(-1.5)};
  const std::uint8_t wire[8] = {0xFF, 0x00, 0x80, 0x01, 0x7F, 0xFE, 0x00, 0x00};
  const std::uint8_t packed[9] = {0xA5, 0xFF, 0x00, 0x81, 0x7E, 0x01, 0x80, 0x5A, 0xFF};
  for (std::uint8_t type = 0; type < 11; ++type) {
    for (const std::uint64_t raw : stored) {
      // The value and its own bits feed the two paths, so the value functions and the bit
      // functions start from the same number.
      const SubindexValue value = odstore::detail::number_value(type, raw);
      const std::uint64_t bits = odstore::detail::number_bits(value);
      SCOPED_TRACE(odstore::debug_string(value));
      ImageScratch a, b;
      // The image built from the type and bits must equal the value's image, and the capacities
      // found from the type must match those found from the value.
      EXPECT_EQ(number_image(type, bits, a), value_le_bytes(value, b));
      EXPECT_EQ(register_capacity_of_type(type), register_capacity(value));
      EXPECT_EQ(coil_capacity_of_type(type), coil_capacity(value));

      // Starts of 0 to 4 with 0 to 4 words reach up to eight registers, past any 64-bit value, so
      // refusals are tested as well as merges.
      for (std::uint32_t at = 0; at <= 4; ++at) {
        for (std::uint32_t words = 0; words <= 4; ++words) {
          SCOPED_TRACE(testing::Message() << "registers " << at << "+" << words);
          SubindexValue merged = value;
          const bool ok = merge_registers(merged, at, wire, words);
          const auto merged_bits = merge_register_bits(type, bits, at, wire, words);
          // The bit path must refuse exactly when the value path refuses, before their results are
          // compared.
          ASSERT_EQ(merged_bits.has_value(), ok);
          if (ok) {
            EXPECT_EQ(*merged_bits, odstore::detail::number_bits(merged));
          }
        }
      }
      // Bit starts up to 63 with counts up to 64 run past every width, and a source offset of 3
      // shifts which coils are read from packed.
      for (const std::uint32_t at : {0u, 1u, 7u, 8u, 31u, 32u, 63u}) {
        for (const std::uint32_t count : {0u, 1u, 2u, 9u, 33u, 64u}) {
          for (const std::uint32_t from : {0u, 3u}) {
            SCOPED_TRACE(testing::Message() << "coils " << at << "+" << count << " from " << from);
            SubindexValue merged = value;
            const bool ok = merge_coils(merged, at, packed, from, count);
            const auto merged_bits = merge_coil_bits(type, bits, at, packed, from, count);
            ASSERT_EQ(merged_bits.has_value(), ok);
            if (ok) {
              EXPECT_EQ(*merged_bits, odstore::detail::number_bits(merged));
            }
          }
        }
      }
    }
  }
}

// Valid sequences and NUL pass through. A truncated but otherwise valid start such as E2 82
// becomes one replacement. Bytes that cannot go on become one each: C0 starts no sequence, A0
// cannot follow ED, and 90 cannot follow F4.
TEST(ValueImage, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xC3", "a" + r},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"\xC0\x80", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98", r},
      {std::string("\0A", 2), std::string("\0A", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(common::utf8_lossy(c.in), c.out) << unit::hex(c.in);
}

// --- records ---------------------------------------------------------------------------------

TEST(MappingRecords, ErrorsAndRequestsOnTheWire) {
  const auto bytes = [](const auto& record) {
    return unit::hex(odstore::encode_to_string(record));
  };
  EXPECT_EQ(bytes(MappingKeyRequest{"M1"}), "02 4D 31");
  EXPECT_EQ(bytes(MappingError::of(MappingErrorKind::CannotGetJSON)), "07");
  EXPECT_EQ(bytes(MappingError::modbus(modbus::ExceptionCode::IllegalDataAddress)), "0A 01");
  EXPECT_EQ(bytes(MappingError::modbus(modbus::ExceptionCode::GatewayTargetFailed)), "0A 08");
  EXPECT_EQ(bytes(ModbusWriteRequest{"R", 300, 1, std::string_view("\xAB\xCD", 2), true}),
            "01 52 AC 02 01 02 AB CD 01");

  // Byte data is not text: any bytes decode.
  const std::string raw = odstore::encode_to_string(
      ModbusWriteRequest{"R", 1, 1, std::string_view("\xFF\xFE", 2), false});
  auto decoded = odstore::decode_from<ModbusWriteRequest>(raw);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, std::string_view("\xFF\xFE", 2));

  // An error of either kind must decode back to an equal record.
  for (const auto& error : {MappingError::of(MappingErrorKind::WrongType),
                            MappingError::modbus(modbus::ExceptionCode::MemoryParityError)}) {
    auto back = odstore::decode_from<MappingError>(odstore::encode_to_string(error));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, error);
  }
  // A lone 0B and a Modbus error with code 9 are both refused.
  EXPECT_FALSE(odstore::decode_from<MappingError>(unit::bytes("0B")));
  EXPECT_FALSE(odstore::decode_from<MappingError>(unit::bytes("0A 09")));
  EXPECT_EQ(debug_string(MappingError::modbus(modbus::ExceptionCode::IllegalDataValue)),
            "ModbusError(IllegalDataValue)");
}

}  // namespace
