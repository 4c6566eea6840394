// The compact encoding, byte for byte: values, enumerations, result framing, request and reply
// records, and the decode failures with the texts that commands answer.
#include "odstore/codec.hpp"
#include "hex_bytes.hpp"
#include "odstore/object.hpp"
#include "odstore/records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using unit::bytes;
using unit::hex;

using namespace odstore;

// Builds a string of n copies of the bytes that `hex_byte` parses to, so long varints such as nine
// FF continuation bytes need not be typed out. An n of zero or less gives an empty string.
std::string repeat(std::string_view hex_byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += bytes(hex_byte);
  return out;
}

// Turns a `decode_from<T>` result into "failure or nothing": nullopt on success, the error kind
// otherwise. That lets decoders of unrelated types share one function-pointer type in the
// malformed-input table.
template <class T>
std::optional<DecodeError> decode_error_of(std::string_view in) {
  auto r = decode_from<T>(in);
  if (r) return std::nullopt;
  return r.error();
}

// Retention is read through `decode_retention`, which reports success as a bool and leaves the
// failure on the Decoder. This wrapper gives it the same signature as `decode_error_of` so it can
// sit in the same table.
std::optional<DecodeError> retention_error_of(std::string_view in) {
  Decoder d(in);
  Retention r;
  if (decode_retention(d, r)) return std::nullopt;
  return d.error();
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(CompactEncoding, SubindexValuesEncodeToExactBytesAndDecodeBack) {
  // Each encoding starts with the variant index (0 for bool through 0B for string), then the
  // payload. One-byte integers are raw: -128 is 80 and 200 is C8. Wider unsigned values are
  // varints of seven bits per byte, low group first: 300 = 0x12C gives 2C with the continuation
  // bit, so AC, then 02. Wider signed values are zigzagged first: -1 becomes 1, 1 becomes 2, and
  // -300 becomes 599, which is D7 04. Floats are their little-endian bits.
  const struct {
    SubindexValue value;
    std::string expected;
  } cases[] = {
      {true, bytes("00 01")},
      {false, bytes("00 00")},
      {std::int8_t{-1}, bytes("01 FF")},
      {std::int8_t{-128}, bytes("01 80")},
      {std::int16_t{-1}, bytes("02 01")},
      {std::int16_t{-300}, bytes("02 D7 04")},
      {std::int16_t{-32768}, bytes("02 FF FF 03")},
      {std::int16_t{32767}, bytes("02 FE FF 03")},
      {std::int32_t{-300}, bytes("03 D7 04")},
      {std::int32_t{1}, bytes("03 02")},
      {std::numeric_limits<std::int32_t>::min(), bytes("03 FF FF FF FF 0F")},
      {std::numeric_limits<std::int64_t>::min(), bytes("04") + repeat("FF", 9) + bytes("01")},
      {std::numeric_limits<std::int64_t>::max(), bytes("04 FE") + repeat("FF", 8) + bytes("01")},
      {std::uint8_t{200}, bytes("05 C8")},
      {std::uint16_t{0}, bytes("06 00")},
      {std::uint16_t{127}, bytes("06 7F")},
      {std::uint16_t{128}, bytes("06 80 01")},
      {std::uint16_t{300}, bytes("06 AC 02")},
      {std::uint16_t{65535}, bytes("06 FF FF 03")},
      {std::uint32_t{4294967295u}, bytes("07 FF FF FF FF 0F")},
      {std::numeric_limits<std::uint64_t>::max(), bytes("08") + repeat("FF", 9) + bytes("01")},
      {1.0f, bytes("09 00 00 80 3F")},
      {-2.5f, bytes("09 00 00 20 C0")},
      {1.0, bytes("0A 00 00 00 00 00 00 F0 3F")},
      {std::string("abc"), bytes("0B 03 61 62 63")},
      {std::string(""), bytes("0B 00")},
      {std::string("\xC3\xA9"), bytes("0B 02 C3 A9")},
  };
  // Every row is checked in both directions: the value must encode to exactly the expected bytes,
  // and those bytes must decode back to an equal value.
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.value));
    EXPECT_EQ(hex(encode_to_string(c.value)), hex(c.expected));
    auto decoded = decode_from<SubindexValue>(c.expected);
    // ASSERT rather than EXPECT because the next line dereferences the result, which is only valid
    // on success.
    ASSERT_TRUE(decoded.ok()) << decode_error_text(decoded.error());
    EXPECT_EQ(*decoded, c.value);
  }
}

// The length 300 takes the same two varint bytes, AC 02, as the Uint16 300 above, so the prefix is
// three bytes: the variant 0B and then AC 02.
TEST(CompactEncoding, LongStringsTakeAMultiByteLength) {
  const std::string text(300, 'x');
  EXPECT_EQ(encode_to_string(SubindexValue(text)), bytes("0B AC 02") + text);
  auto decoded = decode_from<SubindexValue>(bytes("0B AC 02") + text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, SubindexValue(text));
}

// Five float and three double patterns go through encode and decode. The test compares bits, not
// values, so NaN payloads and negative zero are checked exactly.
TEST(CompactEncoding, FloatBitPatternsSurviveUnchanged) {
  // Any bit pattern is a valid float on the wire: NaN payloads and the sign of zero included.
  for (std::uint32_t bits : {0x7FC00001u, 0x7F800001u, 0xFFFFFFFFu, 0x80000000u, 0x00000001u}) {
    // Five bytes is the one-byte variant index plus the four payload bytes; the double case
    // expects nine for the same reason.
    const std::string wire = encode_to_string(SubindexValue(std::bit_cast<float>(bits)));
    ASSERT_EQ(wire.size(), 5u);
    auto decoded = decode_from<SubindexValue>(wire);
    ASSERT_TRUE(decoded.ok());
    // The check goes through bit_cast because NaN never compares equal to itself with ==, and -0.0
    // compares equal to 0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<float>(*decoded)), bits) << std::hex << bits;
  }
  for (std::uint64_t bits : {0x7FF0000000000001ull, 0xFFF8000000000000ull, 0x8000000000000000ull}) {
    const std::string wire = encode_to_string(SubindexValue(std::bit_cast<double>(bits)));
    ASSERT_EQ(wire.size(), 9u);
    auto decoded = decode_from<SubindexValue>(wire);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(*decoded)), bits) << std::hex << bits;
  }
}

// The Encoder appends to `out`. A zero string length and a zero sequence count are each the single
// varint byte 00.
TEST(CompactEncoding, EmptyStringAndEmptySequenceAreOneZeroByte) {
  std::string out;
  Encoder e(out);
  e.string("");
  // The element callback is empty, which is enough because an empty sequence writes only its
  // count.
  encode_seq(e, std::vector<SubindexDef>{}, [](Encoder&, const SubindexDef&) {});
  EXPECT_EQ(hex(out), "00 00");
}

// The decoder takes non-minimal varints whose extra continuation bytes carry zeros, as long as
// they fit the type's width. Re-encoding then yields the shortest form. For example, AC 82 00 is
// 0x2C + (2 << 7) + 0 = 300, which becomes AC 02, and the signed 81 00 is zigzag 1, meaning -1,
// which becomes 01. The max-uint64 row is already shortest and must come back unchanged.
TEST(CompactEncoding, LongerVarintFormsAreAcceptedAndReencodedShortest) {
  const struct {
    std::string in;
    std::string shortest;
  } cases[] = {
      {bytes("06 80 00"), bytes("06 00")},
      {bytes("06 FF 80 00"), bytes("06 7F")},
      {bytes("06 AC 82 00"), bytes("06 AC 02")},
      {bytes("07 80 80 80 80 00"), bytes("07 00")},
      {bytes("08") + repeat("80", 9) + bytes("00"), bytes("08 00")},
      {bytes("08") + repeat("FF", 9) + bytes("01"), bytes("08") + repeat("FF", 9) + bytes("01")},
      {bytes("02 81 00"), bytes("02 01")},
      {bytes("04 D7 84 80 00"), bytes("04 D7 04")},
      {bytes("86 00 AC 02"), bytes("06 AC 02")},                 // variant index too
      {bytes("0B 83 80 00 61 62 63"), bytes("0B 03 61 62 63")},  // string length too
  };
  // Each long form is decoded, then re-encoded; the comparison is in hex so a failing row shows
  // readable bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    auto decoded = decode_from<SubindexValue>(c.in);
    ASSERT_TRUE(decoded.ok()) << decode_error_text(decoded.error());
    EXPECT_EQ(hex(encode_to_string(*decoded)), hex(c.shortest));
  }

  // The same inside a record: a long key length and a long sequence count.
  // Decoded requests point into their input, which must outlive them.
  const std::string long_request = bytes("81 00 6B 01 82 80 00 01 05 07 02 06 80 00");
  auto request = decode_from<SetSubindicesRequest>(long_request);
  ASSERT_TRUE(request.ok()) << decode_error_text(request.error());
  EXPECT_EQ(hex(encode_to_string(*request)), "01 6B 01 02 01 05 07 02 06 00");
}

// `decode_from` stops after one value and does not report what is left over, so the FF FF 99 tail
// is silently skipped.
TEST(CompactEncoding, TrailingBytesAreIgnored) {
  auto value = decode_from<SubindexValue>(bytes("06 AC 02 FF FF 99"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, SubindexValue(std::uint16_t{300}));

  // Key length 01, key 'k', flag 01, subindex 05; the final FF is unread trailing data. The buffer
  // is named because the decoded key refers into it.
  const std::string request_bytes = bytes("01 6B 01 05 00 FF");
  auto request = decode_from<GetSubindexRequest>(request_bytes);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->key, "k");
  EXPECT_TRUE(request->check_access);
  EXPECT_EQ(request->subindex, 5);
}

// ---------------------------------------------------------------------------------------------
// Enumerations and result framing

TEST(CompactEncoding, DataTypeCodesMapToWireIndices) {
  // Each row pairs a data type code with its wire index, and that wire index is also the position
  // of the matching SubindexValue alternative. The loop checks the mapping in both directions, the
  // one-byte encoding, and `zero_value`.
  const struct {
    std::uint8_t code;
    std::uint8_t wire;
  } table[] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x15, 4},  {0x05, 5},
               {0x06, 6}, {0x07, 7}, {0x1B, 8}, {0x08, 9}, {0x11, 10}, {0x09, 11}};
  for (const auto& row : table) {
    SCOPED_TRACE(int{row.code});
    // A code in the table must map to a type; the codes checked further down must not.
    const auto type = data_type_from_code(row.code);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(wire_index(*type), row.wire);
    EXPECT_EQ(data_type_from_wire(row.wire), type);
    EXPECT_EQ(encode_to_string(*type), std::string(1, static_cast<char>(row.wire)));
    auto decoded = decode_from<DataType>(std::string(1, static_cast<char>(row.wire)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(static_cast<std::uint8_t>(*decoded), row.code);
    // The matching value variant sits at the same position.
    EXPECT_EQ(zero_value(*type).index(), row.wire);
    EXPECT_EQ(data_type_of(zero_value(*type)), *type);
  }
  // The codes listed here are outside the table and must be rejected by `data_type_from_code`.
  for (std::uint8_t code : {0x00, 0x0A, 0x10, 0x12, 0x16, 0x1A, 0x1C, 0xFF})
    EXPECT_FALSE(data_type_from_code(code).has_value()) << int{code};
  // There are twelve wire indices, 0 through 11, so 12 is the first one that must be refused.
  EXPECT_FALSE(data_type_from_wire(12).has_value());
}

// A kind is a tag byte: 00 for var, 02 for record, and 01 for array, which is followed by the
// element type's wire index. For example, Unsigned16 adds 06 and VisibleString adds 0B.
TEST(CompactEncoding, ObjectKindForms) {
  const struct {
    ObjectKind kind;
    std::string expected;
  } cases[] = {
      {ObjectKind::var(), bytes("00")},
      {ObjectKind::array(DataType::Boolean), bytes("01 00")},
      {ObjectKind::array(DataType::Integer64), bytes("01 04")},
      {ObjectKind::array(DataType::Unsigned16), bytes("01 06")},
      {ObjectKind::array(DataType::VisibleString), bytes("01 0B")},
      {ObjectKind::record(), bytes("02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.expected));
    EXPECT_EQ(hex(encode_to_string(c.kind)), hex(c.expected));
    auto decoded = decode_from<ObjectKind>(c.expected);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->tag, c.kind.tag);
    // `array_type` is compared only for arrays, since the var and record forms carry no element
    // type on the wire.
    if (c.kind.tag == ObjectKindTag::Array) {
      EXPECT_EQ(decoded->array_type, c.kind.array_type);
    }
  }
}

// Access values 0–2 and every ObjectError below `kObjectErrorCount` encode as their numeric value
// in a single byte, and decode back to the same value.
TEST(CompactEncoding, AccessAndObjectErrorCodes) {
  for (std::uint8_t code = 0; code < 3; ++code) {
    const auto access = static_cast<Access>(code);
    EXPECT_EQ(encode_to_string(access), std::string(1, static_cast<char>(code)));
    auto decoded = decode_from<Access>(std::string(1, static_cast<char>(code)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, access);
  }
  for (std::uint8_t code = 0; code < kObjectErrorCount; ++code) {
    const auto error = static_cast<ObjectError>(code);
    EXPECT_EQ(encode_to_string(error), std::string(1, static_cast<char>(code)));
    auto decoded = decode_from<ObjectError>(std::string(1, static_cast<char>(code)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, error);
  }
  // These two values are pinned because framed errors elsewhere carry them as the bytes 07 and 08.
  EXPECT_EQ(static_cast<int>(ObjectError::WrongDataType), 7);
  EXPECT_EQ(static_cast<int>(ObjectError::CallbackFailed), 8);
}

// The four plain dictionary error kinds are the single bytes 00–03. An object error is tag 04
// followed by the ObjectError byte.
TEST(CompactEncoding, DictionaryErrorsAndResultFraming) {
  const struct {
    DictionaryError error;
    std::string bare;
  } cases[] = {
      {DictionaryError::of(DictionaryErrorKind::AlreadyExists), bytes("00")},
      {DictionaryError::of(DictionaryErrorKind::DoesNotExist), bytes("01")},
      {DictionaryError::of(DictionaryErrorKind::WrongType), bytes("02")},
      {DictionaryError::of(DictionaryErrorKind::UnexpectedFailure), bytes("03")},
      {DictionaryError::object(ObjectError::SubindexAlreadyExists), bytes("04 00")},
      {DictionaryError::object(ObjectError::WrongDataType), bytes("04 07")},
      {DictionaryError::object(ObjectError::CallbackFailed), bytes("04 08")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.error));
    EXPECT_EQ(hex(encode_to_string(c.error)), hex(c.bare));
    auto decoded = decode_from<DictionaryError>(c.bare);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.error);

    // `encode_failure` frames a DictionaryError as result tag 01 followed by its bare form, for
    // example 01 04 08 for CallbackFailed.
    std::string framed;
    Encoder e(framed);
    encode_failure(e, c.error);
    EXPECT_EQ(hex(framed), hex(bytes("01") + c.bare));
  }

  // An ok result is the single byte 00.
  std::string out;
  Encoder e(out);
  encode_ok(e);
  EXPECT_EQ(hex(out), "00");
  // Clearing `out` and reusing the same Encoder gives only the new bytes, which shows the Encoder
  // appends to the caller's string rather than keeping its own buffer.
  out.clear();
  // An item failure is 01 followed directly by the ObjectError byte, here 06, with no 04 tag
  // between them.
  encode_item_failure(e, ObjectError::SubindexIsReadOnly);
  EXPECT_EQ(hex(out), "01 06");
}

// ---------------------------------------------------------------------------------------------
// Decode failures

TEST(CompactDecoding, FailureTextsAreExact) {
  // These texts are compared exactly because they are what commands answer when decoding fails.
  EXPECT_EQ(decode_error_text(DecodeError::UnexpectedEnd),
            "Hit the end of buffer, expected more data");
  EXPECT_EQ(decode_error_text(DecodeError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(decode_error_text(DecodeError::BadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(decode_error_text(DecodeError::BadOptionTag),
            "Found an Option discriminant that wasn't 0 or 1");

  // Only a keyword is checked in these two texts, plus the rule that they differ, so a caller can
  // still tell the two failures apart.
  const std::string varint(decode_error_text(DecodeError::BadVarint));
  const std::string variant(decode_error_text(DecodeError::UnknownVariant));
  EXPECT_NE(varint.find("varint"), std::string::npos) << varint;
  EXPECT_NE(variant.find("eserializ"), std::string::npos) << variant;
  EXPECT_NE(varint, variant);
}

// Each row names the decoder it needs through a shared function-pointer type, so value, enum,
// retention and record decoders can run through one loop.
TEST(CompactDecoding, MalformedInputFailsWithTheRightKind) {
  using Fn = std::optional<DecodeError> (*)(std::string_view);
  // `value` is the SubindexValue decoder, which most rows use.
  const Fn value = &decode_error_of<SubindexValue>;
  // The varint rows probe width limits. A Uint16 holds only two bits in its third byte, so 04
  // overflows and a set continuation bit there is refused instead of reading on. The fifth byte of
  // a 32-bit value may not exceed 0F, and the tenth byte of a 64-bit value may not exceed 01. A
  // long-form index of 12 is still unknown. A key or option tag fails with the error of its own
  // field, so these rows also pin the field order.
  const struct {
    const char* what;
    std::string in;
    Fn decode;
    DecodeError expected;
  } cases[] = {
      {"empty input", "", value, DecodeError::UnexpectedEnd},
      {"variant without payload", bytes("06"), value, DecodeError::UnexpectedEnd},
      {"Uint16 last byte 04", bytes("06 FF FF 04"), value, DecodeError::BadVarint},
      {"Uint16 last byte continues", bytes("06 FF FF 83"), value, DecodeError::BadVarint},
      {"Uint16 cut short", bytes("06 FF FF"), value, DecodeError::UnexpectedEnd},
      {"Int16 last byte 04", bytes("02 FF FF 04"), value, DecodeError::BadVarint},
      {"Uint32 fifth byte 10", bytes("07 FF FF FF FF 10"), value, DecodeError::BadVarint},
      {"Uint32 fifth byte continues", bytes("07 80 80 80 80 80 00"), value, DecodeError::BadVarint},
      {"Int32 fifth byte 10", bytes("03 FF FF FF FF 10"), value, DecodeError::BadVarint},
      {"Uint64 tenth byte 02", bytes("08") + repeat("FF", 9) + bytes("02"), value,
       DecodeError::BadVarint},
      {"Int64 tenth byte 81", bytes("04") + repeat("FF", 9) + bytes("81"), value,
       DecodeError::BadVarint},
      {"Uint64 cut short", bytes("08") + repeat("FF", 9), value, DecodeError::UnexpectedEnd},
      {"value variant 12", bytes("0C 00"), value, DecodeError::UnknownVariant},
      {"value variant 12 in long form", bytes("8C 00 00"), value, DecodeError::UnknownVariant},
      {"value variant index overflowing 32 bits", bytes("FF FF FF FF 1F"), value,
       DecodeError::BadVarint},
      {"Bool 02", bytes("00 02"), value, DecodeError::BadBool},
      {"Bool FF", bytes("00 FF"), value, DecodeError::BadBool},
      {"Int8 missing", bytes("01"), value, DecodeError::UnexpectedEnd},
      {"Real32 three bytes", bytes("09 00 00 80"), value, DecodeError::UnexpectedEnd},
      {"Real64 seven bytes", bytes("0A 00 00 00 00 00 00 F0"), value, DecodeError::UnexpectedEnd},
      {"string short by one", bytes("0B 05 61 62 63 64"), value, DecodeError::UnexpectedEnd},
      {"string with FF", bytes("0B 03 61 FF 62"), value, DecodeError::BadUtf8},
      {"string with overlong slash", bytes("0B 02 C0 AF"), value, DecodeError::BadUtf8},
      {"string with surrogate", bytes("0B 03 ED A0 80"), value, DecodeError::BadUtf8},
      {"Access 3", bytes("03"), &decode_error_of<Access>, DecodeError::UnknownVariant},
      {"DataType 12", bytes("0C"), &decode_error_of<DataType>, DecodeError::UnknownVariant},
      {"ObjectKind 3", bytes("03"), &decode_error_of<ObjectKind>, DecodeError::UnknownVariant},
      {"ARRAY of type 12", bytes("01 0C"), &decode_error_of<ObjectKind>,
       DecodeError::UnknownVariant},
      {"ARRAY without type", bytes("01"), &decode_error_of<ObjectKind>, DecodeError::UnexpectedEnd},
      {"Retention 3", bytes("03"), &retention_error_of, DecodeError::UnknownVariant},
      {"ObjectError 9", bytes("09"), &decode_error_of<ObjectError>, DecodeError::UnknownVariant},
      {"DictionaryError 5", bytes("05"), &decode_error_of<DictionaryError>,
       DecodeError::UnknownVariant},
      {"DictionaryError 4 with object error 9", bytes("04 09"), &decode_error_of<DictionaryError>,
       DecodeError::UnknownVariant},
      {"option tag 2", bytes("01 6B 02"), &decode_error_of<ChangeIndexRequest>,
       DecodeError::BadOptionTag},
      {"option tag 2 of a later field", bytes("01 6B 00 00 00 00 02"),
       &decode_error_of<ChangeSubindexRequest>, DecodeError::BadOptionTag},
      {"request flag 2", bytes("01 6B 02"), &decode_error_of<IndexContentsRequest>,
       DecodeError::BadBool},
      {"key with invalid UTF-8", bytes("01 80 01"), &decode_error_of<IndexContentsRequest>,
       DecodeError::BadUtf8},
      {"SubindexDef with Access 3", bytes("01 00 00 05 03 00 05 00 05 00"),
       &decode_error_of<SubindexDef>, DecodeError::UnknownVariant},
      {"keyed result tag 2", bytes("01 6B 02"), &decode_error_of<KeyedResult>,
       DecodeError::UnknownVariant},
      {"bit length past 32 bits", bytes("00 01 01 6B 00 00 FF FF FF FF 10"),
       &decode_error_of<SetSubindexBitsRequest>, DecodeError::BadVarint},
  };
  // Every row must fail, and with exactly the listed kind; the trace shows the row name and input
  // bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + hex(c.in));
    const auto error = c.decode(c.in);
    ASSERT_TRUE(error.has_value()) << "decoded without failure";
    EXPECT_EQ(*error, c.expected) << decode_error_text(*error);
  }
}

// The valid rows cover the edges around the surrogate range and the top code point U+10FFFF. The
// invalid rows cover overlong forms, surrogates, values above U+10FFFF, truncated sequences and
// stray continuation bytes. Some rows put a bad byte after ASCII runs of 8 or 16 bytes, so it is
// found at those offsets as well.
TEST(CompactDecoding, Utf8Validation) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {bytes("C3 A9"), true},        // é
      {bytes("E2 82 AC"), true},     // €
      {bytes("F0 9F 98 80"), true},  // U+1F600
      {bytes("ED 9F BF"), true},     // U+D7FF, just below the surrogates
      {bytes("EE 80 80"), true},     // U+E000, just above them
      {bytes("F4 8F BF BF"), true},  // U+10FFFF
      {"0123456789" + bytes("C3 A9"), true},
      {bytes("FF"), false},
      {bytes("80"), false},               // continuation without a lead byte
      {bytes("C3"), false},               // lead byte at the end
      {bytes("E2 82"), false},            // cut three-byte form
      {bytes("C3 41"), false},            // lead byte followed by ASCII
      {bytes("C0 80"), false},            // overlong NUL
      {bytes("C1 BF"), false},            // overlong two-byte
      {bytes("E0 80 80"), false},         // overlong three-byte
      {bytes("E0 9F BF"), false},         // overlong U+07FF
      {bytes("F0 80 80 80"), false},      // overlong four-byte
      {bytes("F0 8F BF BF"), false},      // overlong U+FFFF
      {bytes("ED A0 80"), false},         // U+D800
      {bytes("ED BF BF"), false},         // U+DFFF
      {bytes("F4 90 80 80"), false},      // U+110000
      {bytes("F8 88 80 80 80"), false},   // five-byte form
      {"01234567" + bytes("FF"), false},  // after a run of ASCII
      {"0123456789abcdef" + bytes("E2 82"), false},
  };
  // The input is printed in hex so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << hex(c.text);
  }
}

// The count claims 1,000,000 definitions, but only three follow. Decoding must run out of input
// rather than reserve room for the claimed count.
TEST(CompactDecoding, BogusSequenceCountFailsWithoutReservingForIt) {
  SubindexDef def{
      1, "a", "", DataType::Unsigned8, Access::ReadWrite, 1, std::uint8_t{1}, std::uint8_t{0}};
  std::string in;
  Encoder e(in);
  // `length` writes the sequence count as a varint, the same prefix `decode_seq` reads.
  e.length(1'000'000);
  for (int i = 0; i < 3; ++i) encode(e, def);

  Decoder d(in);
  std::vector<SubindexDef> defs;
  // The callback decodes one SubindexDef at a time. The fourth call hits the end of input, which
  // makes `decode_seq` return false.
  EXPECT_FALSE(decode_seq(d, defs, [](Decoder& dd, SubindexDef& x) { return decode(dd, x); }));
  EXPECT_EQ(d.error(), DecodeError::UnexpectedEnd);
  // The three definitions that did decode are not kept, so a failed sequence leaves the vector
  // empty.
  EXPECT_TRUE(defs.empty()) << "elements decoded before the failure are discarded";
  EXPECT_LT(defs.capacity(), 16u);

  // The same through a whole request whose list is raw bytes.
  std::string request = bytes("01 6B");
  // The count is written straight after the key bytes 01 6B, followed by only three list bytes.
  Encoder re(request);
  re.length(1'000'000);
  request += bytes("01 02 03");
  auto decoded = decode_from<RemoveSubindicesRequest>(request);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), DecodeError::UnexpectedEnd);

  // `substr(2)` skips the key length and key, so this decoder starts at the count of the same
  // request.
  Decoder bytes_decoder(std::string_view(request).substr(2));
  std::vector<std::uint8_t> numbers;
  EXPECT_FALSE(
      decode_seq(bytes_decoder, numbers, [](Decoder& dd, std::uint8_t& b) { return dd.u8(b); }));
  EXPECT_LT(numbers.capacity(), 16u);
}

// The examples show the rule for `reservable<T>(n)`. It gives 0 when n exceeds the remaining input
// bytes. Otherwise it gives n, capped at 1 MiB worth of T.
TEST(CompactDecoding, ReservationIsBoundedByInputAndMemory) {
  const std::string three = bytes("01 02 03");
  const std::string big(2'000'000, '\0');
  const Decoder small(three);
  const Decoder large(big);
  constexpr std::size_t mib = std::size_t{1} << 20;

  // Only three bytes remain, so counts of 1,000,000 and 4 both give 0, while 3 is granted in full.
  EXPECT_EQ(small.reservable<std::uint8_t>(1'000'000), 0u);
  EXPECT_EQ(small.reservable<std::uint8_t>(4), 0u);
  EXPECT_EQ(small.reservable<std::uint8_t>(3), 3u);
  EXPECT_EQ(small.reservable<SubindexDef>(2), 2u);
  // 1,000,000 bytes is under 1 MiB (1,048,576), so the full count is granted.
  EXPECT_EQ(large.reservable<std::uint8_t>(1'000'000), 1'000'000u);
  // 1,500,000 would exceed the 1 MiB cap, so it is cut to 1,048,576 one-byte elements.
  EXPECT_EQ(large.reservable<std::uint8_t>(1'500'000), mib);
  EXPECT_EQ(large.reservable<SubindexDef>(1'000'000), mib / sizeof(SubindexDef));

  // Past the reservation cap, elements still arrive in full.
  std::string request = bytes("01 6B");
  Encoder e(request);
  e.length(1'100'000);
  request.append(1'100'000, '\x07');
  auto decoded = decode_from<RemoveSubindicesRequest>(request);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->subindices.size(), 1'100'000u);
  EXPECT_EQ(decoded->subindices.back(), 7);
}

// ---------------------------------------------------------------------------------------------
// Records

// One record: a sample, the bytes it must encode to, and a decoder that re-encodes what it read.
struct RecordCase {
  // Used in trace output to identify the case.
  std::string name;
  std::string encoded;   // encoding of the sample
  std::string expected;  // hand-written bytes
  // Decodes `in`, returning the failure, or the re-encoding and how many bytes were left.
  std::function<void(std::string_view in, std::optional<DecodeError>& error, std::string& again,
                     std::size_t& left, bool& equals_sample)>
      decode;
};

// Builds a RecordCase from a sample value. The decode closure captures the sample by value, so it
// can compare later without the caller keeping the sample alive.
template <class T>
RecordCase record_case(std::string name, T sample, std::string expected) {
  // The sample is encoded once, here; the tests compare that encoding with `expected` rather than
  // re-encoding.
  RecordCase c{std::move(name), encode_to_string(sample), std::move(expected), {}};
  // The closure reports through its reference parameters. On failure only `error` is set, and the
  // other outputs keep whatever the caller put in them.
  c.decode = [sample](std::string_view in, std::optional<DecodeError>& error, std::string& again,
                      std::size_t& left, bool& equals_sample) {
    Decoder d(in);
    // `T value{}` needs T to be default-constructible; decode fills it in field by field.
    T value{};
    if (!decode(d, value)) {
      error = d.error();
      return;
    }
    again = encode_to_string(value);
    left = d.remaining();
    // Types without == cannot be compared with the sample. For them `equals_sample` is left as the
    // caller set it, and the capture is only marked as used.
    if constexpr (std::equality_comparable<T>)
      equals_sample = value == sample;
    else
      static_cast<void>(sample);
  };
  return c;
}

// Returns one case per record kind. The expected byte strings are written by hand, so any change
// to field order or encoding shows up here.
std::vector<RecordCase> record_cases() {
  const SubindexDef def{3,
                        "ab",
                        "",
                        DataType::Unsigned16,
                        Access::ReadWrite,
                        1,
                        std::uint16_t{300},
                        std::uint16_t{0}};
  // Trace: subindex 03, name 02 61 62 ("ab"), empty comment 00, type 06 (Unsigned16), access 02
  // (ReadWrite), 01, then two tagged values: 06 AC 02 (300) and 06 00.
  const std::string def_bytes = bytes("03 02 61 62 00 06 02 01 06 AC 02 06 00");
  const SubindexDef text_def{
      0x80,         "", "c", DataType::VisibleString, Access::WriteOnly, 2, std::string("\xC3\xA9"),
      std::string()};
  // Subindex 0x80 is written as the single byte 80, not the varint 80 01. The name is empty (00),
  // the comment is "c" (01 63), the type is 0B and the access is 01 (WriteOnly). The two string
  // values follow, the second one empty.
  const std::string text_def_bytes = bytes("80 00 01 63 0B 01 02 0B 02 C3 A9 0B 00");

  std::vector<RecordCase> cases;
  cases.push_back(record_case("SubindexDef", def, def_bytes));
  cases.push_back(record_case("SubindexDef text", text_def, text_def_bytes));
  cases.push_back(record_case("Notification", Notification{"k", 5, true}, bytes("01 6B 05 00 01")));
  cases.push_back(record_case("AddIndexRequest",
                              AddIndexRequest{"k", ObjectKind::array(DataType::Integer16), "n", ""},
                              bytes("01 6B 01 02 01 6E 00")));
  cases.push_back(record_case("AddSubindicesRequest", AddSubindicesRequest{"k", {def, text_def}},
                              bytes("01 6B 02") + def_bytes + text_def_bytes));
  cases.push_back(
      record_case("AddSubindicesRequest empty", AddSubindicesRequest{"k", {}}, bytes("01 6B 00")));
  cases.push_back(record_case("IndexDescriptor",
                              IndexDescriptor{"k", "n", "c", ObjectKind::var(), {def}},
                              bytes("01 6B 01 6E 01 63 00 01") + def_bytes));
  cases.push_back(
      record_case("IndexInfo", IndexInfo{ObjectKind::record(), "n", "c"}, bytes("02 01 6E 01 63")));
  cases.push_back(record_case("ObjectKeyRequest", ObjectKeyRequest{"k"}, bytes("01 6B")));
  cases.push_back(
      record_case("IndexContentsRequest", IndexContentsRequest{"k", true}, bytes("01 6B 01")));
  // Optional fields are a tag byte, 01 for present followed by the value or 00 for absent. Here
  // the name is present and the comment absent.
  cases.push_back(record_case("ChangeIndexRequest name", ChangeIndexRequest{"k", "n", std::nullopt},
                              bytes("01 6B 01 01 6E 00")));
  // A present but empty comment is 01 00, which is distinct from an absent one, 00.
  cases.push_back(record_case("ChangeIndexRequest comment",
                              ChangeIndexRequest{"k", std::nullopt, ""}, bytes("01 6B 00 01 00")));
  cases.push_back(record_case("SubindexListRequest", SubindexListRequest{"k", false, true},
                              bytes("01 6B 00 01")));
  cases.push_back(
      record_case("AddSubindexRequest", AddSubindexRequest{"k", def}, bytes("01 6B") + def_bytes));
  cases.push_back(
      record_case("RemoveSubindexRequest", RemoveSubindexRequest{"k", 255}, bytes("01 6B FF")));
  cases.push_back(record_case("RemoveSubindicesRequest", RemoveSubindicesRequest{"k", {1, 200}},
                              bytes("01 6B 02 01 C8")));
  cases.push_back(record_case("ChangeSubindexRequest none",
                              ChangeSubindexRequest{"k", 7, {}, {}, {}, {}, {}},
                              bytes("01 6B 07 00 00 00 00 00")));
  // Trace: subindex 07, then each option as 01 plus its value: access 02, retention 02, name "n",
  // comment "c", and the Int32 value -300 as 03 D7 04.
  cases.push_back(record_case("ChangeSubindexRequest all",
                              ChangeSubindexRequest{"k", 7, Access::ReadWrite, Retention{2}, "n",
                                                    "c", SubindexValue(std::int32_t{-300})},
                              bytes("01 6B 07 01 02 01 02 01 01 6E 01 01 63 01 03 D7 04")));
  cases.push_back(
      record_case("GetSubindexRequest", GetSubindexRequest{"k", true, 5}, bytes("01 6B 01 05")));
  cases.push_back(record_case("GetSubindicesRequest", GetSubindicesRequest{"k", false, {0, 1}},
                              bytes("01 6B 00 02 00 01")));
  cases.push_back(record_case("SubindexRange", SubindexRange{"k", 1, 3}, bytes("01 6B 01 03")));
  cases.push_back(record_case("GetSubindicesBatchRequest",
                              GetSubindicesBatchRequest{true, {{"a", 0, 0}, {"b", 1, 255}}},
                              bytes("01 02 01 61 00 00 01 62 01 FF")));
  cases.push_back(record_case("SetSubindexRequest", SetSubindexRequest{"k", false, 2, 1.0f},
                              bytes("01 6B 00 02 09 00 00 80 3F")));
  cases.push_back(record_case("SetSubindicesRequest",
                              SetSubindicesRequest{"k", true, {{1, true}, {2, std::uint8_t{7}}}},
                              bytes("01 6B 01 02 01 00 01 02 05 07")));
  cases.push_back(record_case("ObjectValuesUpdate", ObjectValuesUpdate{"k", {{1, std::int8_t{-1}}}},
                              bytes("01 6B 01 01 01 FF")));
  cases.push_back(
      record_case("SetSubindicesBatchRequest",
                  SetSubindicesBatchRequest{false, {{"a", {}}, {"b", {{3, std::string("x")}}}}},
                  bytes("00 02 01 61 00 01 62 01 03 0B 01 78")));
  cases.push_back(record_case("ObjectValues",
                              ObjectValues{"k", {{1, std::numeric_limits<std::uint64_t>::max()}}},
                              bytes("01 6B 01 01 08") + repeat("FF", 9) + bytes("01")));
  cases.push_back(record_case("SubindexRef", SubindexRef{"k", 5}, bytes("01 6B 05")));
  cases.push_back(record_case("GetSubindexBatchHashRequest",
                              GetSubindexBatchHashRequest{true, {{"a", 1}, {"b", 255}}},
                              bytes("01 02 01 61 01 01 62 FF")));
  cases.push_back(record_case("SubindexWrite", SubindexWrite{"k", 2, std::int8_t{-1}},
                              bytes("01 6B 02 01 FF")));
  cases.push_back(record_case(
      "SetSubindexBatchHashRequest",
      SetSubindexBatchHashRequest{false, {{"a", 1, true}, {"b", 0, std::uint16_t{300}}}},
      bytes("00 02 01 61 01 00 01 01 62 00 06 AC 02")));
  // The data are raw bytes, not text; the length a varint.
  cases.push_back(record_case("SubindexBitsWrite",
                              SubindexBitsWrite{"k", 3, std::string_view("\xFF\x00", 2), 300},
                              bytes("01 6B 03 02 FF 00 AC 02")));
  // The first entry has data length 01, byte 05 and bit length 03. The second has empty data 00
  // and bit length 00.
  cases.push_back(record_case("SetSubindexBitsRequest",
                              SetSubindexBitsRequest{true, {{"a", 1, "\x05", 3}, {"b", 0, "", 0}}},
                              bytes("01 02 01 61 01 01 05 03 01 62 00 00 00")));
  // 250000 = 0x3D090 splits into seven-bit groups 0x10, 0x21 and 0x0F, giving 90 A1 0F after the
  // continuation bits are set.
  cases.push_back(record_case("KeyedValue", KeyedValue{"k", std::uint32_t{250000}},
                              bytes("01 6B 07 90 A1 0F")));
  // A KeyedResult is its key followed by 00 for ok, or 01 and a DictionaryError such as 04 08.
  cases.push_back(record_case("KeyedResult ok", KeyedResult{"k", std::nullopt}, bytes("01 6B 00")));
  cases.push_back(record_case(
      "KeyedResult refused", KeyedResult{"k", DictionaryError::object(ObjectError::CallbackFailed)},
      bytes("01 6B 01 04 08")));
  // A bare vector encodes as its count followed by each element.
  cases.push_back(record_case("KeyedValue sequence",
                              std::vector<KeyedValue>{{"a", true}, {"b", std::string("x")}},
                              bytes("02 01 61 00 01 01 62 0B 01 78")));
  cases.push_back(record_case(
      "KeyedResult sequence",
      std::vector<KeyedResult>{{"a", std::nullopt},
                               {"b", DictionaryError::of(DictionaryErrorKind::DoesNotExist)}},
      bytes("02 01 61 00 01 62 01 01")));
  return cases;
}

// For each case, the sample must encode to the hand-written bytes, and those bytes must decode,
// re-encode identically, consume everything and equal the sample.
TEST(CompactRecords, EncodeToExactBytesAndRoundTrip) {
  for (const auto& c : record_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encoded), hex(c.expected));

    std::optional<DecodeError> error;
    std::string again;
    // 99 is a value the closure never leaves unless it skips setting `left`, so an unset output
    // fails the check below.
    std::size_t left = 99;
    // The flag starts true because types without == never write it.
    bool equals_sample = true;
    c.decode(c.expected, error, again, left, equals_sample);
    ASSERT_FALSE(error.has_value()) << decode_error_text(*error);
    EXPECT_EQ(hex(again), hex(c.expected));
    EXPECT_EQ(left, 0u) << "the decoder must read every field";
    EXPECT_TRUE(equals_sample);

    // Trailing bytes change nothing.
    error.reset();
    again.clear();
    c.decode(c.expected + bytes("00 FF 01"), error, again, left, equals_sample);
    ASSERT_FALSE(error.has_value()) << decode_error_text(*error);
    EXPECT_EQ(hex(again), hex(c.expected));
    // Exactly the three appended bytes must remain, which shows the decoder stops at the end of
    // the record.
    EXPECT_EQ(left, 3u);
  }
}

// Every strict prefix of each encoding, the empty input included, must fail with UnexpectedEnd. A
// prefix that decoded or failed some other way would mean a field that can be cut short unnoticed.
TEST(CompactRecords, EveryTruncationFailsWithUnexpectedEnd) {
  for (const auto& c : record_cases()) {
    SCOPED_TRACE(c.name);
    // n runs up to one less than the full length; the full encoding itself is covered by the
    // round-trip test.
    for (std::size_t n = 0; n < c.expected.size(); ++n) {
      std::optional<DecodeError> error;
      std::string again;
      std::size_t left = 0;
      bool equals_sample = true;
      c.decode(std::string_view(c.expected).substr(0, n), error, again, left, equals_sample);
      ASSERT_TRUE(error.has_value()) << "decoded from the first " << n << " bytes";
      EXPECT_EQ(*error, DecodeError::UnexpectedEnd) << "first " << n << " bytes";
    }
  }
}

}  // namespace
