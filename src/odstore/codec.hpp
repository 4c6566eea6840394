// The compact encoding: LEB128 varints (zigzag for signed), raw bytes for 8-bit integers and
// booleans, little-endian IEEE floats, length-prefixed strings and sequences, one-byte option
// tags and varint enum indices. No header, no field names, no alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "types.hpp"

namespace odstore {

enum class DecodeError : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  UnknownVariant,
};

// The exact text a command answers for a request that fails to decode.
std::string_view decode_error_text(DecodeError error) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

namespace detail {
// The zigzag fold of a signed integer: small magnitudes of either sign become small numbers.
constexpr std::uint64_t zigzag(std::int64_t v) noexcept {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// Writes `v` as a LEB128 varint to `out`, which has room for kMaxVarint bytes; returns its length.
inline constexpr std::size_t kMaxVarint = 10;
inline std::size_t put_varint(std::uint64_t v, char* out) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}
inline std::size_t put_zigzag(std::int64_t v, char* out) noexcept {
  return put_varint(zigzag(v), out);
}
}  // namespace detail

// Appends to a byte buffer that grows as needed; encoding never fails.
class Encoder {
 public:
  explicit Encoder(std::string& out) noexcept : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void varint(std::uint64_t v) {
    char buf[detail::kMaxVarint];
    out_.append(buf, detail::put_varint(v, buf));
  }
  void zigzag(std::int64_t v) { varint(detail::zigzag(v)); }
  void f32(float v) { fixed(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { fixed(std::bit_cast<std::uint64_t>(v)); }
  void string(std::string_view v) {
    varint(v.size());
    out_.append(v);
  }
  void length(std::size_t n) { varint(n); }
  void tag(std::uint32_t variant) { varint(variant); }
  void raw(std::string_view bytes) { out_.append(bytes); }

  std::string& buffer() noexcept { return out_; }

 private:
  template <class U>
  void fixed(U bits) {
    char buf[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<char>(bits >> (8 * i));
    out_.append(buf, sizeof(U));
  }
  std::string& out_;
};

// Reads from the front of a byte slice. The first failure is kept and every later read fails,
// so record decoders can read all fields and check once.
class Decoder {
 public:
  explicit Decoder(std::string_view in) noexcept
      : p_(reinterpret_cast<const std::uint8_t*>(in.data())), end_(p_ + in.size()) {}

  bool failed() const noexcept { return failed_; }
  DecodeError error() const noexcept { return error_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  bool fail(DecodeError e) noexcept {
    if (!failed_) {
      failed_ = true;
      error_ = e;
    }
    p_ = end_;
    return false;
  }

  bool u8(std::uint8_t& v) noexcept {
    if (p_ == end_) return fail(DecodeError::UnexpectedEnd);
    v = *p_++;
    return true;
  }
  bool i8(std::int8_t& v) noexcept {
    std::uint8_t b;
    if (!u8(b)) return false;
    v = static_cast<std::int8_t>(b);
    return true;
  }
  bool boolean(bool& v) noexcept {
    std::uint8_t b;
    if (!u8(b)) return false;
    if (b > 1) return fail(DecodeError::BadBool);
    v = b == 1;
    return true;
  }
  // Unsigned varint of Bits width (16, 32 or 64).
  template <unsigned Bits>
  bool varint(std::uint64_t& v) noexcept {
    static_assert(Bits == 16 || Bits == 32 || Bits == 64);
    constexpr unsigned max_len = (Bits + 6) / 7;
    constexpr std::uint8_t last_max =
        static_cast<std::uint8_t>((1u << (Bits - 7 * (max_len - 1))) - 1);
    std::uint64_t result = 0;
    for (unsigned i = 0; i < max_len; ++i) {
      if (p_ == end_) return fail(DecodeError::UnexpectedEnd);
      const std::uint8_t b = *p_++;
      if (i == max_len - 1) {
        if (b > last_max) return fail(DecodeError::BadVarint);
        result |= static_cast<std::uint64_t>(b) << (7 * i);
        break;
      }
      result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    v = result;
    return true;
  }
  template <class U>
  requires std::is_unsigned_v<U> &&(sizeof(U) >= 2) bool uint(U& v) noexcept {
    std::uint64_t raw;
    if (!varint<sizeof(U) * 8>(raw)) return false;
    v = static_cast<U>(raw);
    return true;
  }
  template <class S>
  requires std::is_signed_v<S> && std::is_integral_v<S> &&
      (sizeof(S) >= 2) bool sint(S& v) noexcept {
    std::uint64_t raw;
    if (!varint<sizeof(S) * 8>(raw)) return false;
    v = static_cast<S>(static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1)));
    return true;
  }
  bool f32(float& v) noexcept {
    std::uint32_t bits;
    if (!fixed(bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }
  bool f64(double& v) noexcept {
    std::uint64_t bits;
    if (!fixed(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  // A string that points into the input: valid as long as the input is.
  bool string_view(std::string_view& v) noexcept {
    std::uint32_t n;
    if (!uint(n)) return false;
    if (n > remaining()) return fail(DecodeError::UnexpectedEnd);
    v = std::string_view(reinterpret_cast<const char*>(p_), n);
    if (!is_valid_utf8(v)) return fail(DecodeError::BadUtf8);
    p_ += n;
    return true;
  }
  // A byte sequence (any bytes) that points into the input.
  bool bytes_view(std::string_view& v) noexcept {
    std::uint32_t n;
    if (!uint(n)) return false;
    if (n > remaining()) return fail(DecodeError::UnexpectedEnd);
    v = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool string(std::string& v) {
    std::string_view view;
    if (!string_view(view)) return false;
    v.assign(view);
    return true;
  }
  bool length(std::uint32_t& n) noexcept { return uint(n); }
  // Variant index of an enum with `count` alternatives.
  bool tag(std::uint32_t& v, std::uint32_t count) noexcept {
    if (!uint(v)) return false;
    if (v >= count) return fail(DecodeError::UnknownVariant);
    return true;
  }
  bool option(bool& present) noexcept {
    std::uint8_t b;
    if (!u8(b)) return false;
    if (b > 1) return fail(DecodeError::BadOptionTag);
    present = b == 1;
    return true;
  }
  // How many elements a sequence decoder may reserve for a declared count: never more than the
  // bytes left (each element takes at least one) nor more than 1 MiB of elements in memory.
  template <class T>
  std::size_t reservable(std::uint32_t declared) const noexcept {
    if (declared > remaining()) return 0;
    constexpr std::size_t cap = (std::size_t{1} << 20) / sizeof(T);
    return declared < cap ? declared : cap;
  }

 private:
  template <class U>
  bool fixed(U& bits) noexcept {
    if (remaining() < sizeof(U)) return fail(DecodeError::UnexpectedEnd);
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(p_[i]) << (8 * i);
    p_ += sizeof(U);
    bits = v;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool failed_ = false;
  DecodeError error_ = DecodeError::UnexpectedEnd;
};

// Encoding and decoding of the shared types.
void encode(Encoder& e, const SubindexValue& v);
void encode(Encoder& e, DataType t);
void encode(Encoder& e, const ObjectKind& k);
void encode(Encoder& e, Access a);
void encode_retention(Encoder& e, Retention r);
void encode(Encoder& e, ObjectError err);
void encode(Encoder& e, const DictionaryError& err);
void encode(Encoder& e, const SubindexDef& d);

bool decode(Decoder& d, SubindexValue& v);
bool decode(Decoder& d, DataType& t);
bool decode(Decoder& d, ObjectKind& k);
bool decode(Decoder& d, Access& a);
bool decode_retention(Decoder& d, Retention& r);
bool decode(Decoder& d, ObjectError& err);
bool decode(Decoder& d, DictionaryError& err);
bool decode(Decoder& d, SubindexDef& def);

// Decodes a whole record from the front of `bytes`; trailing bytes are ignored.
template <class T>
common::Result<T, DecodeError> decode_from(std::string_view bytes) {
  Decoder d(bytes);
  T value{};
  if (!decode(d, value)) return common::fail(d.error());
  return value;
}

template <class T>
std::string encode_to_string(const T& value) {
  std::string out;
  Encoder e(out);
  encode(e, value);
  return out;
}

}  // namespace odstore
