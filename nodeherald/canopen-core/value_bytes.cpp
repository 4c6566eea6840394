/*
 * Converts dictionary values (odstore::SubindexValue) to and from the little-endian bytes that SDO
 * transfers carry. number_bits() packs a number into a 64-bit word and number_from() unpacks it;
 * strings pass as their raw bytes and are checked as UTF-8 on the way in. value_byte_size() gives
 * the length that both directions expect, and ValueBytesCategory gives ValueBytesError its
 * std::error_category.
 */
#include "canopen-core/value_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "odstore/codec.hpp"

namespace canopen {

namespace {

// The little-endian bytes of a fixed-size number.
template <class T>
std::uint64_t number_bits(T value) noexcept {
  // A bool is one byte, 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_same_v<T, float>) {
    // A float's IEEE bits are taken unchanged and fill the low 4 bytes.
    return std::bit_cast<std::uint32_t>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(value);
  } else {
    // Going through the unsigned type zero-extends: an int16 of -1 becomes 0xFFFF, not a 64-bit
    // all-ones word, so only sizeof(T) bytes are ever set.
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
  }
}

template <class T>
T number_from(std::uint64_t raw) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(raw));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(raw);
  } else {
    // Narrowing keeps the low bytes, and the unsigned-to-signed conversion wraps, so 0xFFFF read
    // as int16 gives -1.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw));
  }
}

class ValueBytesCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "value bytes"; }
  std::string message(int code) const override {
    switch (static_cast<ValueBytesError>(code)) {
      case ValueBytesError::WrongLength:
        return "the data length does not match the data type";
      case ValueBytesError::NotUtf8:
        return "the string is not valid UTF-8";
      case ValueBytesError::BadBool:
        return "a boolean is neither 0 nor 1";
    }
    // Reached for an int that names no ValueBytesError.
    return "unknown value bytes error";
  }
};

}  // namespace

std::size_t value_byte_size(const odstore::SubindexValue& value) noexcept {
  return std::visit(
      []<class T>(const T& v) -> std::size_t {
        // A string's size is its byte count, not a count of characters.
        if constexpr (std::is_same_v<T, std::string>)
          return v.size();
        else if constexpr (std::is_same_v<T, bool>)
          return 1;
        else
          return sizeof(T);
      },
      value);
}

std::size_t write_value_bytes(const odstore::SubindexValue& value,
                              std::span<std::uint8_t> out) noexcept {
  return std::visit(
      [out]<class T>(const T& v) -> std::size_t {
        if constexpr (std::is_same_v<T, std::string>) {
          const std::size_t n = std::min(v.size(), out.size());
          if (n != 0) std::memcpy(out.data(), v.data(), n);
          // Copies at most out.size() bytes but returns the full length, so a caller can detect a
          // buffer that is too short.
          return v.size();
        } else {
          constexpr std::size_t size = std::is_same_v<T, bool> ? 1 : sizeof(T);
          const std::uint64_t bits = number_bits(v);
          const std::size_t n = std::min(size, out.size());
          for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
          return size;
        }
      },
      value);
}

std::string value_bytes(const odstore::SubindexValue& value) {
  // Sized first, so the whole value always fits.
  std::string bytes(value_byte_size(value), '\0');
  write_value_bytes(value, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  return bytes;
}

void value_bytes(const odstore::SubindexValue& value, std::vector<std::uint8_t>& out) {
  out.resize(value_byte_size(value));
  write_value_bytes(value, out);
}

const std::error_category& value_bytes_category() noexcept {
  // A function-local static: every call returns the same category object, which error_code
  // comparisons require.
  static const ValueBytesCategory category;
  return category;
}

common::Result<odstore::SubindexValue, ValueBytesError> value_from_bytes(
    odstore::DataType type, std::span<const std::uint8_t> bytes) {
  // zero_value() picks the alternative that matches `type`, so the visit below knows the width of
  // the number.
  odstore::SubindexValue value = odstore::zero_value(type);
  // A string of any length, empty included, is accepted if it is valid UTF-8.
  if (auto* text = std::get_if<std::string>(&value)) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!odstore::is_valid_utf8(view)) return common::fail(ValueBytesError::NotUtf8);
    text->assign(view);
    return value;
  }
  // A number needs exactly its width: 3 bytes for a 4-byte type fails with WrongLength.
  if (bytes.size() != value_byte_size(value)) return common::fail(ValueBytesError::WrongLength);
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) raw |= std::uint64_t{bytes[i]} << (8 * i);
  // Only 0 and 1 are accepted as booleans.
  if (std::holds_alternative<bool>(value) && raw > 1) return common::fail(ValueBytesError::BadBool);
  std::visit(
      [raw]<class T>(T& v) {
        if constexpr (std::is_same_v<T, bool>)
          v = raw != 0;
        else if constexpr (!std::is_same_v<T, std::string>)
          v = number_from<T>(raw);
      },
      value);
  return value;
}

}  // namespace canopen
