/*
 * Implements the compact encoding for the store's shared types and the UTF-8 check the decoder
 * relies on. Each encode writes fields in a fixed order, and its decode reads them back in that
 * same order, so the two must change together. Enum-like values travel as varint indices, and a
 * decoder refuses an index past its alternatives with UnknownVariant.
 */
#include "codec.hpp"

#include <array>

#include "object.hpp"

namespace odstore {

// Any value outside the listed enumerators falls through the switch to the generic text at the
// end.
std::string_view decode_error_text(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeError::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big?";
    case DecodeError::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeError::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeError::BadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeError::UnknownVariant:
      return "Deserialization failed: unknown enum variant";
  }
  return "Deserialization failed";
}

// Accepts only well-formed UTF-8: lead bytes 80 to C1 and F5 to FF are refused outright, each
// continuation must be 10xxxxxx, and the decoded code point is checked afterwards. Example: E0 80
// 80 passes the byte checks but decodes to 0, below 0x800, so it is refused as overlong.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte plus n continuation bytes must all lie before end, so fewer than n + 1 bytes
    // left is a truncated sequence.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

// A number is encoded from its bits, the same way a stored one is.
void encode(Encoder& e, const SubindexValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) {
    e.tag(static_cast<std::uint32_t>(v.index()));
    e.string(*text);
    return;
  }
  char bytes[detail::kMaxNumberEncoding];
  const std::size_t n =
      detail::encode_number(static_cast<std::uint8_t>(v.index()), detail::number_bits(v), bytes);
  e.raw(std::string_view(bytes, n));
}

namespace {
// Reads one alternative with the decoder call that matches its wire form; v is replaced only on
// success, so a failure leaves it as it was.
template <std::size_t I>
bool decode_alternative(Decoder& d, SubindexValue& v) {
  using T = std::variant_alternative_t<I, SubindexValue>;
  T x{};
  bool ok;
  if constexpr (std::is_same_v<T, bool>)
    ok = d.boolean(x);
  else if constexpr (std::is_same_v<T, std::int8_t>)
    ok = d.i8(x);
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    ok = d.u8(x);
  else if constexpr (std::is_same_v<T, float>)
    ok = d.f32(x);
  else if constexpr (std::is_same_v<T, double>)
    ok = d.f64(x);
  else if constexpr (std::is_same_v<T, std::string>)
    ok = d.string(x);
  else if constexpr (std::is_signed_v<T>)
    ok = d.sint(x);
  else
    ok = d.uint(x);
  if (ok) v.emplace<I>(std::move(x));
  return ok;
}

template <std::size_t... I>
constexpr auto alternative_decoders(std::index_sequence<I...>) {
  // One function pointer per variant alternative, in index order, so a decoded tag selects its
  // reader by plain indexing.
  return std::array<bool (*)(Decoder&, SubindexValue&), sizeof...(I)>{&decode_alternative<I>...};
}
constexpr auto kAlternativeDecoders =
    alternative_decoders(std::make_index_sequence<std::variant_size_v<SubindexValue>>{});
}  // namespace

bool decode(Decoder& d, SubindexValue& v) {
  std::uint32_t index;
  if (!d.tag(index, kDataTypeCount)) return false;
  return kAlternativeDecoders[index](d, v);
}

void encode(Encoder& e, DataType t) {
  e.tag(wire_index(t));
}

bool decode(Decoder& d, DataType& t) {
  std::uint32_t index;
  if (!d.tag(index, kDataTypeCount)) return false;
  t = kDataTypes[index];
  return true;
}

void encode(Encoder& e, const ObjectKind& k) {
  e.tag(static_cast<std::uint32_t>(k.tag));
  if (k.tag == ObjectKindTag::Array) encode(e, k.array_type);
}

bool decode(Decoder& d, ObjectKind& k) {
  std::uint32_t tag;
  if (!d.tag(tag, 3)) return false;
  k.tag = static_cast<ObjectKindTag>(tag);
  // Kinds other than Array carry no element type on the wire, so array_type is reset to Boolean
  // instead of keeping whatever the target held.
  k.array_type = DataType::Boolean;
  if (k.tag == ObjectKindTag::Array) return decode(d, k.array_type);
  return true;
}

void encode(Encoder& e, Access a) {
  e.tag(static_cast<std::uint32_t>(a));
}

bool decode(Decoder& d, Access& a) {
  std::uint32_t tag;
  if (!d.tag(tag, 3)) return false;
  a = static_cast<Access>(tag);
  return true;
}

void encode_retention(Encoder& e, Retention r) {
  e.tag(r);
}

bool decode_retention(Decoder& d, Retention& r) {
  std::uint32_t tag;
  if (!d.tag(tag, 3)) return false;
  r = static_cast<Retention>(tag);
  return true;
}

void encode(Encoder& e, ObjectError err) {
  e.tag(static_cast<std::uint32_t>(err));
}

bool decode(Decoder& d, ObjectError& err) {
  std::uint32_t tag;
  if (!d.tag(tag, kObjectErrorCount)) return false;
  err = static_cast<ObjectError>(tag);
  return true;
}

void encode(Encoder& e, const DictionaryError& err) {
  e.tag(static_cast<std::uint32_t>(err.kind));
  if (err.kind == DictionaryErrorKind::ObjectError) encode(e, err.object_error);
}

bool decode(Decoder& d, DictionaryError& err) {
  std::uint32_t tag;
  // Five error kinds are accepted, and only ObjectError is followed by a nested ObjectError index,
  // matching what encode writes.
  if (!d.tag(tag, 5)) return false;
  err.kind = static_cast<DictionaryErrorKind>(tag);
  if (err.kind == DictionaryErrorKind::ObjectError) return decode(d, err.object_error);
  return true;
}

// The field order here is the wire layout; decode below reads the same eight fields in the same
// order.
void encode(Encoder& e, const SubindexDef& def) {
  e.u8(def.subindex);
  e.string(def.name);
  e.string(def.comment);
  encode(e, def.data_type);
  encode(e, def.access);
  encode_retention(e, def.retention);
  encode(e, def.value);
  encode(e, def.default_value);
}

bool decode(Decoder& d, SubindexDef& def) {
  // The && chain stops at the first failed field, and the decoder keeps that first error, which is
  // what the caller reports.
  return d.u8(def.subindex) && d.string(def.name) && d.string(def.comment) &&
         decode(d, def.data_type) && decode(d, def.access) && decode_retention(d, def.retention) &&
         decode(d, def.value) && decode(d, def.default_value);
}

}  // namespace odstore
