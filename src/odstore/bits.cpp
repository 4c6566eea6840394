/*
 * Turns the first `length` bits of a byte string, least significant bit of byte 0 first, into a
 * value of a subindex's data type, and writes a subindex from such bits. value_from_bits looks up
 * the type's width with width_of and checks the length against it. It uses zero_bits to accept a
 * longer length whose extra bits are all zero, then reads the value with low_bits, sign-extends it
 * and casts it to the type. set_subindex_bits checks the slot and its access, converts the bits by
 * the slot's type, and passes the value on to set_subindex_value.
 */
#include "bits.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "codec.hpp"

namespace odstore {

namespace {

// Width in bits of a fixed-size type, and whether it is signed.
struct Width {
  unsigned bits;
  bool is_signed;
};

// BOOLEAN counts as 8 unsigned bits; VISIBLE_STRING has no fixed width and gets 0, which
// value_from_bits refuses.
Width width_of(DataType type) noexcept {
  switch (type) {
    case DataType::Boolean:
    case DataType::Unsigned8:
      return {8, false};
    case DataType::Integer8:
      return {8, true};
    case DataType::Integer16:
      return {16, true};
    case DataType::Unsigned16:
      return {16, false};
    case DataType::Integer32:
      return {32, true};
    case DataType::Unsigned32:
    case DataType::Real32:
      return {32, false};
    case DataType::Integer64:
      return {64, true};
    case DataType::Unsigned64:
    case DataType::Real64:
      return {64, false};
    case DataType::VisibleString:
      break;
  }
  return {0, false};
}

// Bits [0, n) of `data` as a number, 1 <= n <= 64; `data` holds at least (n + 7) / 8 bytes.
std::uint64_t low_bits(std::string_view data, unsigned n) noexcept {
  std::uint64_t v = 0;
  // Reads (n + 7) / 8 bytes, little-endian: for n = 12 it reads bytes 0 and 1.
  for (unsigned i = 0; i < (n + 7) / 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[i])) << (8 * i);
  // Masks off bits of the last byte past n (n = 12 keeps 0xFFF); n = 64 skips the mask because
  // shifting a 64-bit 1 by 64 is undefined.
  return n == 64 ? v : v & ((std::uint64_t{1} << n) - 1);
}

// Whether bits [from, to) of `data` are all zero; `from` is a multiple of 8 and `data` holds at
// least (to + 7) / 8 bytes.
bool zero_bits(std::string_view data, std::uint64_t from, std::uint64_t to) noexcept {
  const std::uint64_t whole = to / 8;
  for (std::uint64_t i = from / 8; i < whole; ++i)
    if (data[i] != 0) return false;
  // Example: from = 8, to = 12 checks no whole byte and only the low 4 bits of byte 1.
  const unsigned rest = static_cast<unsigned>(to % 8);
  return rest == 0 || (static_cast<std::uint8_t>(data[whole]) & ((1u << rest) - 1)) == 0;
}

}  // namespace

common::Result<SubindexValue, ObjectError> value_from_bits(DataType type, std::string_view data,
                                                           std::uint32_t length) {
  // Widened to 64 bits so that a length near 2^32 cannot wrap in `+ 7`; length 12 needs 2 bytes.
  if (data.size() < (std::uint64_t{length} + 7) / 8) return common::fail(kBitLengthRefused);
  if (type == DataType::VisibleString) {
    if (length % 8 != 0) return common::fail(kBitLengthRefused);
    const std::string_view text = data.substr(0, length / 8);
    if (!is_valid_utf8(text)) return common::fail(kBitLengthRefused);
    return SubindexValue(std::string(text));
  }

  const Width width = width_of(type);
  if (length == 0 || width.bits == 0) return common::fail(kBitLengthRefused);
  // The width is 8, 16, 32 or 64, so zero_bits gets a byte-aligned start; an UNSIGNED16 sent as 32
  // bits needs bytes 2 and 3 zero.
  if (length > width.bits && !zero_bits(data, width.bits, length))
    return common::fail(kBitLengthRefused);
  const bool real = type == DataType::Real32 || type == DataType::Real64;
  if (real && length < width.bits) return common::fail(kBitLengthRefused);

  const unsigned n = std::min<unsigned>(length, width.bits);
  std::uint64_t raw = low_bits(data, n);
  // Example: INTEGER16 with length 12 and raw 0x800 has bit 11 set, so the upper bits are filled
  // and the cast gives -2048; n = 64 needs no extension and would make the shift undefined.
  if (width.is_signed && n < 64 && (raw >> (n - 1)) & 1) raw |= ~std::uint64_t{0} << n;

  switch (type) {
    case DataType::Boolean:
      // True when any taken bit is set, so raw 2 is true as well.
      return SubindexValue(raw != 0);
    case DataType::Integer8:
      return SubindexValue(static_cast<std::int8_t>(raw));
    case DataType::Integer16:
      return SubindexValue(static_cast<std::int16_t>(raw));
    case DataType::Integer32:
      return SubindexValue(static_cast<std::int32_t>(raw));
    case DataType::Integer64:
      return SubindexValue(static_cast<std::int64_t>(raw));
    case DataType::Unsigned8:
      return SubindexValue(static_cast<std::uint8_t>(raw));
    case DataType::Unsigned16:
      return SubindexValue(static_cast<std::uint16_t>(raw));
    case DataType::Unsigned32:
      return SubindexValue(static_cast<std::uint32_t>(raw));
    case DataType::Unsigned64:
      return SubindexValue(raw);
    case DataType::Real32:
      // The low 32 bits are the float's bit pattern, not a converted integer.
      return SubindexValue(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    case DataType::Real64:
      return SubindexValue(std::bit_cast<double>(raw));
    case DataType::VisibleString:
      break;
  }
  return common::fail(kBitLengthRefused);
}

common::Result<std::uint8_t, ObjectError> set_subindex_bits(DictionaryObject& object,
                                                            std::uint8_t s, std::string_view data,
                                                            std::uint32_t length, bool check_access,
                                                            bool mirror) {
  const SubindexView sub = object.slot(s);
  if (!sub) return common::fail(ObjectError::SubindexDoesNotExist);
  // Access is checked before the conversion, so a read-only subindex gives SubindexIsReadOnly even
  // for bits that would be refused.
  if (check_access && sub.access() == Access::ReadOnly)
    return common::fail(ObjectError::SubindexIsReadOnly);
  auto value = value_from_bits(sub.data_type(), data, length);
  if (!value) return common::fail(value.error());
  return object.set_subindex_value(s, std::move(value).value(), check_access, mirror);
}

}  // namespace odstore
