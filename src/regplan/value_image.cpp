#include "value_image.hpp"

#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

namespace regplan {

using odstore::SubindexValue;

namespace {

template <class T>
using Bits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
std::size_t write_number(T value, ImageScratch& out) noexcept {
  const auto bits = std::bit_cast<Bits<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return sizeof(T);
}

template <class T>
T read_number(const ImageScratch& in) noexcept {
  Bits<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bits |= static_cast<Bits<T>>(Bits<T>{in[i]} << (8 * i));
  return std::bit_cast<T>(bits);
}

bool get_bit(const std::uint8_t* bytes, std::uint32_t bit) noexcept {
  return (bytes[bit / 8] >> (bit % 8)) & 1;
}
void put_bit(std::uint8_t* bytes, std::uint32_t bit, bool on) noexcept {
  const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
  bytes[bit / 8] = on ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
}

// Applies `write(image bytes)` to a number's image and reads the number back.
template <class Write>
SubindexValue rewrite_number(const SubindexValue& current, Write&& write) {
  return std::visit(
      [&](const auto& v) -> SubindexValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          return v;  // handled by the callers
        } else {
          ImageScratch image{};
          write_number(v, image);
          write(image.data());
          return read_number<T>(image);
        }
      },
      current);
}

}  // namespace

std::uint32_t register_capacity(const SubindexValue& value) noexcept {
  return std::visit(
      [](const auto& v) -> std::uint32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return UINT32_MAX;
        else
          return sizeof(T) <= 2 ? 1 : sizeof(T) / 2;
      },
      value);
}

std::uint32_t coil_capacity(const SubindexValue& value) noexcept {
  if (std::holds_alternative<bool>(value)) return 1;
  return std::visit(
      [](const auto& v) -> std::uint32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return UINT32_MAX;
        else
          return sizeof(T) * 8;
      },
      value);
}

std::string_view value_le_bytes(const SubindexValue& value, ImageScratch& scratch) noexcept {
  return std::visit(
      [&](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          scratch[0] = v ? 1 : 0;
          return {reinterpret_cast<const char*>(scratch.data()), 1};
        } else {
          const std::size_t n = write_number(v, scratch);
          return {reinterpret_cast<const char*>(scratch.data()), n};
        }
      },
      value);
}

void registers_from_image(std::string_view image, std::uint32_t from, std::uint32_t words,
                          std::uint8_t* out) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
  const std::size_t size = image.size();
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::size_t low = (std::size_t{from} + w) * 2;
    out[2 * w] = low + 1 < size ? bytes[low + 1] : 0;
    out[2 * w + 1] = low < size ? bytes[low] : 0;
  }
}

void coils_from_image(std::string_view image, std::uint32_t from, std::uint32_t count,
                      std::uint8_t* out, std::uint32_t at) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
  const std::size_t bits = image.size() * 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t bit = std::size_t{from} + i;
    if (bit < bits && get_bit(bytes, static_cast<std::uint32_t>(bit))) put_bit(out, at + i, true);
  }
}

std::optional<SubindexValue> merge_registers(const SubindexValue& current, std::uint32_t at,
                                             const std::uint8_t* wire, std::uint32_t words) {
  if (std::uint64_t{at} + words > register_capacity(current)) return std::nullopt;
  if (words == 0) return current;
  if (std::holds_alternative<bool>(current)) return SubindexValue(wire[1] != 0);
  if (std::holds_alternative<std::uint8_t>(current)) return SubindexValue(wire[1]);
  if (std::holds_alternative<std::int8_t>(current))
    return SubindexValue(static_cast<std::int8_t>(wire[1]));
  if (const auto* text = std::get_if<std::string>(&current)) {
    std::string bytes = *text;
    const std::size_t end = (std::size_t{at} + words) * 2;
    if (bytes.size() < end) bytes.resize(end, '\0');
    for (std::uint32_t w = 0; w < words; ++w) {
      bytes[(std::size_t{at} + w) * 2] = static_cast<char>(wire[2 * w + 1]);
      bytes[(std::size_t{at} + w) * 2 + 1] = static_cast<char>(wire[2 * w]);
    }
    return SubindexValue(from_utf8_lossy(bytes));
  }
  return rewrite_number(current, [&](std::uint8_t* image) {
    for (std::uint32_t w = 0; w < words; ++w) {
      image[(at + w) * 2] = wire[2 * w + 1];
      image[(at + w) * 2 + 1] = wire[2 * w];
    }
  });
}

std::optional<SubindexValue> merge_coils(const SubindexValue& current, std::uint32_t at,
                                         const std::uint8_t* packed, std::uint32_t from,
                                         std::uint32_t count) {
  if (std::uint64_t{at} + count > coil_capacity(current)) return std::nullopt;
  if (count == 0) return current;
  if (std::holds_alternative<bool>(current)) return SubindexValue(get_bit(packed, from));
  if (const auto* text = std::get_if<std::string>(&current)) {
    std::string bytes = *text;
    const std::size_t end = (std::size_t{at} + count + 7) / 8;
    if (bytes.size() < end) bytes.resize(end, '\0');
    auto* image = reinterpret_cast<std::uint8_t*>(bytes.data());
    for (std::uint32_t i = 0; i < count; ++i) put_bit(image, at + i, get_bit(packed, from + i));
    return SubindexValue(from_utf8_lossy(bytes));
  }
  return rewrite_number(current, [&](std::uint8_t* image) {
    for (std::uint32_t i = 0; i < count; ++i) put_bit(image, at + i, get_bit(packed, from + i));
  });
}

std::string from_utf8_lossy(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which rules out overlong
    // forms, surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {  // a byte that can never start a sequence
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete one is replaced as a whole.
    std::size_t valid = 1;
    while (valid < len && i + valid < n) {
      const std::uint8_t b = s[i + valid];
      const bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == len) {
      out.append(text.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
  return out;
}

}  // namespace regplan
