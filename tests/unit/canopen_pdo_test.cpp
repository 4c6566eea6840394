// PDO identifiers, transmission-type classes, packing and unpacking of mapped values, and the
// bytes of dictionary values.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canopen-core/pdo.hpp"
#include "canopen-core/value_bytes.hpp"

namespace canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;
using odstore::DataType;
using odstore::SubindexValue;

// Copies a span into a vector so EXPECT_EQ can compare and print it.
Bytes bytes_of(std::span<const std::uint8_t> data) {
  return Bytes(data.begin(), data.end());
}

TEST(TransmissionType, EveryTypeFallsInItsClass) {
  const struct {
    unsigned first, last;
    TransmissionTypeClass expected;
  } ranges[] = {
      {0, 0, TransmissionTypeClass::SynchronousAcyclic},
      {1, 240, TransmissionTypeClass::SynchronousCyclic},
      {241, 251, TransmissionTypeClass::Reserved},
      {252, 253, TransmissionTypeClass::RtrOnly},
      {254, 255, TransmissionTypeClass::Asynchronous},
  };
  // The counter is unsigned so the loop can end after 255; a uint8_t counter would wrap and never
  // stop. Every value from 0 to 255 is checked, so the ranges must cover the whole byte without
  // gaps.
  for (const auto& range : ranges)
    for (unsigned type = range.first; type <= range.last; ++type)
      EXPECT_EQ(classify_transmission_type(static_cast<std::uint8_t>(type)), range.expected)
          << type;
  // Only the two synchronous classes apply at a SYNC. RtrOnly is not checked here.
  EXPECT_TRUE(applies_at_sync(TransmissionTypeClass::SynchronousAcyclic));
  EXPECT_TRUE(applies_at_sync(TransmissionTypeClass::SynchronousCyclic));
  EXPECT_FALSE(applies_at_sync(TransmissionTypeClass::Reserved));
  EXPECT_FALSE(applies_at_sync(TransmissionTypeClass::Asynchronous));
}

TEST(CobId, TpdoAndRpdoIdentifiers) {
  struct Case {
    std::uint32_t cob_id;
    std::optional<CanId> tpdo;
    std::optional<std::uint16_t> rpdo;
  };
  // The lambdas build expected identifiers. They dereference, so they take only values in range.
  const auto base = [](std::uint32_t id) { return std::optional<CanId>(*CanBaseId::make(id)); };
  const auto ext = [](std::uint32_t id) { return std::optional<CanId>(*CanExtendedId::make(id)); };
  // Bit 31 set makes the value unusable for both sides, and bit 30 is dropped. Bit 29 selects a
  // 29-bit identifier, which only the TPDO side accepts; without bit 29 the value must fit in 11
  // bits. 0x7FFFFFFF has bits 30 and 29 set, which leaves 0x1FFFFFFF.
  const Case cases[] = {
      {0x181, base(0x181), 0x181},
      {0x7FF, base(0x7FF), 0x7FF},
      {0x000, base(0x000), 0x000},
      {0x40000181, base(0x181), 0x181},          // "no RTR" is no part of the identifier
      {0x800, std::nullopt, std::nullopt},       // too big for 11 bits without bit 29
      {0x1FFFFFFF, std::nullopt, std::nullopt},  // likewise
      {0x20000800, ext(0x800), std::nullopt},    // 29-bit: TPDO only
      {0x20000181, ext(0x181), std::nullopt},
      {0x7FFFFFFF, ext(0x1FFFFFFF), std::nullopt},
      {0x80000181, std::nullopt, std::nullopt},  // not valid
      {0xE0000181, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cob_id);
    EXPECT_EQ(tpdo_identifier(c.cob_id), c.tpdo);
    const auto rpdo = rpdo_identifier(c.cob_id);
    ASSERT_EQ(rpdo.has_value(), c.rpdo.has_value());
    if (rpdo) {
      // The RPDO result is compared by its raw number.
      EXPECT_EQ(rpdo->raw(), *c.rpdo);
    }
  }
}

// One mapped entry for the packer: a value and its width in bits. Without a value, length bits of
// zeros are added instead.
struct Field {
  std::optional<SubindexValue> value;  // nothing: an entry that stands for no object
  unsigned length;
};

TEST(PdoPacker, PacksFieldsInBitOrder) {
  // Fields are packed from bit 0 of byte 0 upward. 0x1234 fills two bytes as 34 12; then 0xA5 cut
  // to 4 bits puts 5 in the low nibble and 0x3C puts C in the high nibble, giving 0xC5. Bools 1,
  // 0, 1 make 0b101 = 0x05. The data is rounded up to whole bytes, so 12 bits take two.
  const struct {
    const char* name;
    std::vector<Field> fields;
    Bytes data;
    unsigned bits;
  } cases[] = {
      {"nibbles",
       {{std::uint16_t{0x1234}, 16}, {std::uint8_t{0xA5}, 4}, {std::uint8_t{0x3C}, 4}},
       {0x34, 0x12, 0xC5},
       24},
      {"bool bit", {{true, 1}}, {0x01}, 1},
      {"bools", {{true, 1}, {false, 1}, {true, 1}}, {0x05}, 3},
      {"unsigned zero-extended", {{std::uint8_t{0x80}, 16}}, {0x80, 0x00}, 16},
      {"signed sign-extended", {{std::int8_t{-1}, 16}}, {0xFF, 0xFF}, 16},
      {"signed to 32", {{std::int16_t{-2}, 32}}, {0xFE, 0xFF, 0xFF, 0xFF}, 32},
      {"positive signed", {{std::int8_t{5}, 12}}, {0x05, 0x00}, 12},
      {"real", {{1.0f, 32}}, {0x00, 0x00, 0x80, 0x3F}, 32},
      {"string padded", {{std::string("AB"), 24}}, {0x41, 0x42, 0x00}, 24},
      {"string cut",
       {{std::string("ABCDEFGHIJ"), 64}},
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48},
       64},
      {"placeholder keeps positions",
       {{std::uint8_t{0x11}, 8}, {std::nullopt, 8}, {std::uint8_t{0x33}, 8}},
       {0x11, 0x00, 0x33},
       24},
      {"low bits of a longer value", {{std::uint32_t{0xABCD}, 8}}, {0xCD}, 8},
      {"nothing", {}, {}, 0},
      {"zero-length entry", {{std::uint8_t{0xFF}, 0}, {std::uint8_t{1}, 8}}, {0x01}, 8},
      {"uint64 whole",
       {{std::uint64_t{0x0102030405060708}, 64}},
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
       64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PdoPacker packer;
    // add_zeros writes a run of zeros as a placeholder, so later fields keep their offsets.
    for (const Field& field : c.fields)
      ASSERT_TRUE(field.value ? packer.add(*field.value, field.length)
                              : packer.add_zeros(field.length));
    EXPECT_EQ(bytes_of(packer.data()), c.data);
    // bits counts the packed bits, and a zero-length entry adds none.
    EXPECT_EQ(packer.bits(), c.bits);
  }
}

TEST(PdoPacker, RefusesAFieldThatWouldPass64Bits) {
  PdoPacker packer;
  // Two 32-bit fields fill all 64 bits.
  EXPECT_TRUE(packer.add(std::uint32_t{0x04030201}, 32));
  EXPECT_TRUE(packer.add(std::uint32_t{0x08070605}, 32));
  EXPECT_FALSE(packer.add(std::uint8_t{0xFF}, 8));
  // Once the packer is full, any field of nonzero length is refused, but a zero-length one still
  // fits.
  EXPECT_FALSE(packer.add_zeros(1));
  EXPECT_TRUE(packer.add_zeros(0));
  // The refused adds leave the packed bytes unchanged.
  EXPECT_EQ(bytes_of(packer.data()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  PdoPacker wide;
  // A single field wider than 64 bits is refused even by an empty packer, and nothing is counted.
  EXPECT_FALSE(wide.add(std::uint8_t{1}, 65));
  EXPECT_EQ(wide.bits(), 0u);
}

TEST(ExtractField, CutsFieldsOutOfTheData) {
  // Each extracted field holds its bits shifted down to bit 0. From A3, the two 4-bit fields are
  // 03 and 0A; from FF 0F, bits 4 to 11 give 0xFF. A field that would run past the data gives
  // nothing, as the second 32-bit field of six bytes does.
  const struct {
    Bytes data;
    std::vector<unsigned> lengths;
    std::vector<Bytes> fields;  // empty vector element count < lengths: the rest reach past
  } cases[] = {
      {{0x34, 0x12, 0xA3}, {16, 4, 4}, {{0x34, 0x12}, {0x03}, {0x0A}}},
      {{0x01, 0x02, 0x03, 0x04}, {8, 8, 16}, {{0x01}, {0x02}, {0x03, 0x04}}},
      {{0x05}, {1, 1, 1, 5}, {{0x01}, {0x00}, {0x01}, {0x00}}},
      {{0xFF, 0x0F}, {4, 8}, {{0x0F}, {0xFF}}},
      {{1, 2, 3, 4, 5, 6}, {32, 32}, {{1, 2, 3, 4}}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {64}, {{1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  for (const auto& c : cases) {
    unsigned offset = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      // The offset is the sum of the earlier lengths, so fields are read back to back, the way the
      // packer writes them.
      const auto field = extract_field(c.data, offset, c.lengths[i]);
      if (i < c.fields.size()) {
        ASSERT_TRUE(field.has_value()) << i;
        EXPECT_EQ(bytes_of(field->data()), c.fields[i]) << i;
        // The field's length is its width in bits.
        EXPECT_EQ(field->length, c.lengths[i]);
      } else {
        EXPECT_FALSE(field.has_value()) << i;
      }
      offset += c.lengths[i];
    }
  }
}

// Integers and reals are little-endian in their natural width. Strings are their raw UTF-8 bytes,
// so é takes two bytes, and an empty string has none.
TEST(ValueBytes, EveryTypeRoundTrips) {
  const struct {
    SubindexValue value;
    Bytes bytes;
  } cases[] = {
      {true, {0x01}},
      {false, {0x00}},
      {std::int8_t{-2}, {0xFE}},
      {std::uint8_t{0xA5}, {0xA5}},
      {std::int16_t{-2}, {0xFE, 0xFF}},
      {std::uint16_t{0x1234}, {0x34, 0x12}},
      {std::int32_t{-2}, {0xFE, 0xFF, 0xFF, 0xFF}},
      {std::uint32_t{0x12345678}, {0x78, 0x56, 0x34, 0x12}},
      {std::int64_t{-2}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::uint64_t{0x0102030405060708}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {1.0f, {0x00, 0x00, 0x80, 0x3F}},
      {-2.0, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
      {std::string("héllo"), {'h', 0xC3, 0xA9, 'l', 'l', 'o'}},
      {std::string(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(odstore::debug_string(c.value));
    EXPECT_EQ(value_byte_size(c.value), c.bytes.size());
    const std::string whole = value_bytes(c.value);
    EXPECT_EQ(Bytes(whole.begin(), whole.end()), c.bytes);
    // A short buffer takes the first bytes; the size is the whole.
    std::array<std::uint8_t, 2> shorter{};
    // write_value_bytes returns the full size even when the buffer is smaller, and writes only
    // what fits.
    EXPECT_EQ(write_value_bytes(c.value, shorter), c.bytes.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(2, c.bytes.size()); ++i)
      EXPECT_EQ(shorter[i], c.bytes[i]);
    // Reading the bytes back with the original value's type must give an equal value.
    const auto back = value_from_bytes(odstore::data_type_of(c.value), c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
  }
}

TEST(ValueBytes, RefusesBytesThatMakeNoValue) {
  // Integers and reals need exactly their width, neither fewer nor more bytes. A boolean needs one
  // byte of 0 or 1, so 0x02 is refused. A visible string must be valid UTF-8, and a lone C3 starts
  // a two-byte sequence that has no second byte.
  const struct {
    DataType type;
    Bytes bytes;
    ValueBytesError error;
  } cases[] = {
      {DataType::Unsigned16, {0x01}, ValueBytesError::WrongLength},
      {DataType::Unsigned16, {0x01, 0x02, 0x03}, ValueBytesError::WrongLength},
      {DataType::Real64, {0, 0, 0, 0}, ValueBytesError::WrongLength},
      {DataType::Boolean, {}, ValueBytesError::WrongLength},
      {DataType::Boolean, {0x02}, ValueBytesError::BadBool},
      {DataType::VisibleString, {0xC3}, ValueBytesError::NotUtf8},
  };
  for (const auto& c : cases) {
    const auto value = value_from_bytes(c.type, c.bytes);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), c.error);
    // Each error converts to an error_code with a nonempty message.
    EXPECT_FALSE(make_error_code(c.error).message().empty());
  }
}

}  // namespace
}  // namespace canopen
