// Values taken from bits as the CAN side carries them: every data type, lengths below, at and
// above its width, sign and zero extension, and the lengths that are refused.
#include "odstore/bits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "hex_bytes.hpp"
#include "odstore/codec.hpp"

namespace {

using namespace odstore;
using unit::bytes;

struct Case {
  DataType type;
  const char* data;  // hex
  std::uint32_t length;
  std::optional<SubindexValue> expected;  // none: refused as an invalid bit length
};

const std::optional<SubindexValue> kRefused;

TEST(ValueFromBits, ConvertsByTheDataTypeOrRefusesTheLength) {
  using T = DataType;
  const Case cases[] = {
      // BOOLEAN: 8 bits wide, true when any taken bit is set.
      {T::Boolean, "01", 1, true},
      {T::Boolean, "02", 1, false},
      {T::Boolean, "02", 2, true},
      {T::Boolean, "80", 7, false},
      {T::Boolean, "80", 8, true},
      {T::Boolean, "01 00 00 00", 32, true},
      {T::Boolean, "00 00 00 00", 32, false},
      {T::Boolean, "00 01", 16, kRefused},
      {T::Boolean, "01", 0, kRefused},
      // Signed bit fields are sign-extended: 3 bits 101 are -3, 011 are 3, 100 are -4.
      {T::Integer8, "05", 3, std::int8_t{-3}},
      {T::Integer8, "FD", 3, std::int8_t{-3}},
      {T::Integer8, "03", 3, std::int8_t{3}},
      {T::Integer8, "0C", 3, std::int8_t{-4}},
      {T::Integer8, "7F", 8, std::int8_t{127}},
      {T::Integer8, "01", 1, std::int8_t{-1}},
      // An SDO download of unspecified size carries 4 bytes: the extra bits must be zero.
      {T::Integer8, "FF 00 00 00", 32, std::int8_t{-1}},
      {T::Integer8, "FF FF FF FF", 32, kRefused},
      {T::Integer8, "FF 00 00 80", 32, kRefused},
      {T::Integer16, "FF 0F", 12, std::int16_t{-1}},
      {T::Integer16, "00 08", 12, std::int16_t{-2048}},
      {T::Integer16, "FF 07", 12, std::int16_t{2047}},
      {T::Integer16, "34 12 00 00", 32, std::int16_t{0x1234}},
      {T::Integer32, "00 00 80", 24, std::int32_t{-8388608}},
      {T::Integer32, "FF FF FF 7F", 32, std::numeric_limits<std::int32_t>::max()},
      {T::Integer64, "FF", 8, std::int64_t{-1}},
      {T::Integer64, "FF FF FF FF FF FF FF 7F", 64, std::numeric_limits<std::int64_t>::max()},
      {T::Integer64, "00 00 00 00 00 00 00 80 00", 72, std::numeric_limits<std::int64_t>::min()},
      // Unsigned ones are zero-extended.
      {T::Unsigned8, "05", 3, std::uint8_t{5}},
      {T::Unsigned8, "FF", 4, std::uint8_t{15}},
      {T::Unsigned8, "FF 00 00 00", 32, std::uint8_t{255}},
      {T::Unsigned16, "FF 0F", 12, std::uint16_t{4095}},
      {T::Unsigned32, "78 56 34 12", 32, std::uint32_t{0x12345678}},
      {T::Unsigned32, "80", 8, std::uint32_t{0x80}},
      // Bits past the length never count; bits past the width count only as long as they are 0.
      {T::Unsigned32, "78 56 34 12 02", 33, std::uint32_t{0x12345678}},
      {T::Unsigned32, "78 56 34 12 01", 33, kRefused},
      {T::Unsigned32, "78 56 34 12 00 00 00 00", 64, std::uint32_t{0x12345678}},
      {T::Unsigned64, "FF FF FF FF FF FF FF FF", 64, std::numeric_limits<std::uint64_t>::max()},
      {T::Unsigned64, "FF FF FF FF FF FF FF FF", 63, std::uint64_t{0x7FFFFFFFFFFFFFFF}},
      // Reals take their whole width and no less.
      {T::Real32, "00 00 80 3F", 32, 1.0f},
      {T::Real32, "00 00 80 BF 00 00 00 00", 64, -1.0f},
      {T::Real32, "00 00 80 3F", 31, kRefused},
      {T::Real32, "00 00 80 3F 01", 40, kRefused},
      {T::Real64, "00 00 00 00 00 00 F0 3F", 64, 1.0},
      {T::Real64, "00 00 80 3F", 32, kRefused},
      // Strings: whole bytes of valid UTF-8; 0 bits is the empty string.
      {T::VisibleString, "", 0, std::string()},
      {T::VisibleString, "61 62 63", 24, std::string("abc")},
      {T::VisibleString, "61 62 63", 16, std::string("ab")},
      {T::VisibleString, "C3 A9", 16, std::string("\xC3\xA9")},
      {T::VisibleString, "61 62", 12, kRefused},
      {T::VisibleString, "C3 A9", 8, kRefused},
      {T::VisibleString, "FF", 8, kRefused},
      // Length 0 of a fixed-size type, and data shorter than the length.
      {T::Integer8, "", 0, kRefused},
      {T::Real32, "", 0, kRefused},
      {T::Unsigned32, "01 02", 32, kRefused},
      {T::Unsigned32, "01 02 03 04", 0xFFFFFFFF, kRefused},
      {T::VisibleString, "61", 16, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(data_type_name(c.type)) + " [" + c.data + "] " +
                 std::to_string(c.length) + " bits");
    const auto value = value_from_bits(c.type, bytes(c.data), c.length);
    if (!c.expected) {
      ASSERT_FALSE(value) << "accepted as " << debug_string(*value);
      EXPECT_EQ(encode_to_string(value.error()), "\x08");
      continue;
    }
    ASSERT_TRUE(value) << "refused";
    EXPECT_EQ(debug_string(*value), debug_string(*c.expected));
    EXPECT_EQ(encode_to_string(*value), encode_to_string(*c.expected));
  }
}

}  // namespace
