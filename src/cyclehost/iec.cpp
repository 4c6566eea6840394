/*
 * Converts between the program's fixed-size IEC STRINGs and text, and between odstore subindex
 * values and the raw slots of the batch buffers. slot_size fixes the stride of each type code.
 * store_value and load_value write and read one slot, while BatchOutput and read_batch step a
 * cursor through a buffer by those strides, so writer and reader stay in step only while they
 * agree on slot_size.
 */
#include "iec.hpp"

#include <cstring>
#include <type_traits>
#include <variant>

#include "common/utf8/utf8.hpp"
#include "odstore/codec.hpp"

namespace cyclehost {

using odstore::SubindexValue;

// When the bytes are valid, view_ points into `s` itself, so `s` must outlive every use of view();
// otherwise it points into lossy_, which this object owns.
bool IecText::parse(const IEC_STRING& s) {
  if (s.length > IEC_STRING_BODY) return false;
  const std::string_view bytes(s.body, s.length);
  if (odstore::is_valid_utf8(bytes)) {
    view_ = bytes;
  } else {
    lossy_ = common::utf8_lossy(bytes);
    view_ = lossy_;
  }
  return true;
}

std::optional<std::string> iec_string_to_text(const IEC_STRING& s) {
  if (s.length > IEC_STRING_BODY) return std::nullopt;
  return common::utf8_lossy(std::string_view(s.body, s.length));
}

void text_to_iec_string(std::string_view text, IEC_STRING& out) noexcept {
  // Clamps to the body: a 200-byte text keeps its first 126 bytes with length 126, and a 10-byte
  // text is followed by 116 zero bytes.
  const std::size_t n = text.size() < IEC_STRING_BODY ? text.size() : IEC_STRING_BODY;
  out.length = static_cast<std::uint8_t>(n);
  std::memcpy(out.body, text.data(), n);
  std::memset(out.body + n, 0, IEC_STRING_BODY - n);
}

// A STRING slot is 128 bytes while an IEC STRING is 127, so the last byte of each STRING slot is
// never written; a BOOL writes 1 byte of its 4.
std::size_t slot_size(std::uint8_t type_code) noexcept {
  switch (type_code) {
    case DB_TYPE_BOOL:
    case DB_TYPE_SINT:
    case DB_TYPE_INT:
    case DB_TYPE_DINT:
    case DB_TYPE_USINT:
    case DB_TYPE_UINT:
    case DB_TYPE_UDINT:
    case DB_TYPE_REAL:
      return 4;
    case DB_TYPE_LREAL:
    case DB_TYPE_LINT:
    case DB_TYPE_ULINT:
      return 8;
    case DB_TYPE_STRING:
      return 128;
    default:
      return 0;
  }
}

bool value_matches(std::uint8_t type_code, const SubindexValue& value) noexcept {
  // An unknown code has slot size 0, so it never matches even when data_type_of returns that code.
  return slot_size(type_code) != 0 &&
         static_cast<std::uint8_t>(odstore::data_type_of(value)) == type_code;
}

void store_value(const SubindexValue& value, unsigned char* slot) noexcept {
  std::visit(
      [slot](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          IEC_STRING s;
          text_to_iec_string(v, s);
          std::memcpy(slot, &s, sizeof s);
        } else if constexpr (std::is_same_v<T, bool>) {
          slot[0] = v ? 1 : 0;
        } else {
          std::memcpy(slot, &v, sizeof v);
        }
      },
      value);
}

namespace {
template <class T>
T load(const unsigned char* slot) noexcept {
  T v;
  // memcpy reads the value at any alignment, which matters because slots sit at arbitrary offsets
  // inside the caller's buffer.
  std::memcpy(&v, slot, sizeof v);
  return v;
}
}  // namespace

std::optional<SubindexValue> load_value(std::uint8_t type_code, const unsigned char* slot) {
  switch (type_code) {
    case DB_TYPE_BOOL:
      return SubindexValue(slot[0] != 0);
    case DB_TYPE_SINT:
      return SubindexValue(load<std::int8_t>(slot));
    case DB_TYPE_INT:
      return SubindexValue(load<std::int16_t>(slot));
    case DB_TYPE_DINT:
      return SubindexValue(load<std::int32_t>(slot));
    case DB_TYPE_LINT:
      return SubindexValue(load<std::int64_t>(slot));
    case DB_TYPE_USINT:
      return SubindexValue(load<std::uint8_t>(slot));
    case DB_TYPE_UINT:
      return SubindexValue(load<std::uint16_t>(slot));
    case DB_TYPE_UDINT:
      return SubindexValue(load<std::uint32_t>(slot));
    case DB_TYPE_ULINT:
      return SubindexValue(load<std::uint64_t>(slot));
    case DB_TYPE_REAL:
      return SubindexValue(load<float>(slot));
    case DB_TYPE_LREAL:
      return SubindexValue(load<double>(slot));
    case DB_TYPE_STRING: {
      IEC_STRING s;
      // The whole IEC STRING is copied into a local before its length byte is checked against the
      // body.
      std::memcpy(&s, slot, sizeof s);
      auto text = iec_string_to_text(s);
      if (!text) return std::nullopt;
      return SubindexValue(std::move(*text));
    }
    default:
      return std::nullopt;
  }
}

void BatchOutput::put(std::uint32_t i, const SubindexValue& value) noexcept {
  if (!value_matches(types_[i], value)) {
    results_[i] = DB_TYPE_MISMATCH;
    return;
  }
  // Values are packed: for entries DINT, failed, LREAL, the LREAL goes at offset 4, because the
  // failed entry takes no room.
  store_value(value, values_ + cursor_);
  cursor_ += slot_size(types_[i]);
  results_[i] = DB_OK;
}

bool read_batch(std::uint32_t count, const std::uint8_t* types, const unsigned char* values,
                std::vector<SubindexValue>& out) {
  // `out` is cleared first, so after a false return it holds only the entries read before the bad
  // one.
  out.clear();
  std::size_t cursor = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto value = load_value(types[i], values + cursor);
    if (!value) return false;
    out.push_back(std::move(*value));
    // The cursor advances by the same strides the writer uses; an unknown code has already
    // returned false before its slot size of 0 could be added.
    cursor += slot_size(types[i]);
  }
  return true;
}

}  // namespace cyclehost
