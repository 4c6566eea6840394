/*
 * Translates a subindex value into the little-endian byte image that Modbus registers and coils
 * are laid over, and merges register or coil writes back into it. Numbers go through write_number
 * and read_number, which move their raw bits low byte first into an 8-byte scratch array, and
 * get_bit and put_bit address that image one bit at a time from bit 0 of byte 0. The read side
 * (value_le_bytes, registers_from_image, coils_from_image) only produces bytes. The merge side
 * first checks the write against the capacity tables indexed by variant alternative, then patches
 * the image. Numbers are patched through rewrite_number and read back into the value; strings are
 * patched in place and then made valid UTF-8 again.
 */
#include "value_image.hpp"

#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <variant>

#include "common/utf8/utf8.hpp"

namespace regplan {

using odstore::SubindexValue;

namespace {

// Picks the unsigned integer of T's size so that std::bit_cast accepts signed and floating types,
// e.g. double maps to std::uint64_t; any size other than 1, 2 or 4 falls to std::uint64_t.
template <class T>
using Bits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
std::size_t write_number(T value, ImageScratch& out) noexcept {
  // Shifting the value rather than copying memory makes the order little-endian on any host, e.g.
  // 0x1234 gives out[0] = 0x34 and out[1] = 0x12; the 8-byte scratch holds the widest number.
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
  // Bit n lives in byte n / 8 at position n % 8 from the least significant end, e.g. bit 10 is bit
  // 2 of byte 1.
  return (bytes[bit / 8] >> (bit % 8)) & 1;
}
void put_bit(std::uint8_t* bytes, std::uint32_t bit, bool on) noexcept {
  // Only the addressed bit changes; the other seven bits of the byte are kept.
  const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
  bytes[bit / 8] = on ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
}

// Applies `write(image bytes)` to a number's image and reads the number back.
// Applies `write(image bytes)` to a number's image and reads the number back into it.
template <class Write>
void rewrite_number(SubindexValue& value, Write&& write) {
  // Booleans and strings are skipped because merge_registers and merge_coils handle them before
  // reaching here; the zeroed scratch and their capacity checks keep `write` within sizeof(T)
  // bytes.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, bool>) {
          ImageScratch image{};
          write_number(v, image);
          write(image.data());
          v = read_number<T>(image);
        }
      },
      value);
}

}  // namespace

// One table entry per variant alternative, so value.index() can index the tables directly.
static_assert(std::size(detail::kRegisterCapacity) == std::variant_size_v<SubindexValue>);
static_assert(std::size(detail::kCoilCapacity) == std::variant_size_v<SubindexValue>);

// The capacity is looked up by alternative, e.g. a std::uint32_t reaches 2 registers or 32 coils.
std::uint32_t register_capacity(const SubindexValue& value) noexcept {
  return detail::kRegisterCapacity[value.index()];
}
std::uint32_t coil_capacity(const SubindexValue& value) noexcept {
  return detail::kCoilCapacity[value.index()];
}

// A string's view points into the value itself and a number's into `scratch`, so the result stays
// valid only while both live unchanged.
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
    // Register w covers image bytes 2(from+w) and 2(from+w)+1, and the wire wants the high one
    // first: an image 34 12 gives out 12 34, and a 1-byte image gives 00 and its byte.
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
    // Bits are only set, never cleared, which is why `out` must start zeroed; bits past the image
    // leave `out` untouched.
    if (bit < bits && get_bit(bytes, static_cast<std::uint32_t>(bit))) put_bit(out, at + i, true);
  }
}

bool merge_registers(SubindexValue& value, std::uint32_t at, const std::uint8_t* wire,
                     std::uint32_t words) {
  // The 64-bit sum keeps a large `at` from wrapping past the check, and the check comes before any
  // change so a refused write leaves the value as it was.
  if (std::uint64_t{at} + words > register_capacity(value)) return false;
  if (words == 0) return true;
  if (auto* flag = std::get_if<bool>(&value)) {
    *flag = wire[1] != 0;
  } else if (auto* u8 = std::get_if<std::uint8_t>(&value)) {
    *u8 = wire[1];
  } else if (auto* i8 = std::get_if<std::int8_t>(&value)) {
    *i8 = static_cast<std::int8_t>(wire[1]);
  } else if (auto* u16 = std::get_if<std::uint16_t>(&value)) {
    *u16 = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);  // its one register, whole
  } else if (auto* i16 = std::get_if<std::int16_t>(&value)) {
    *i16 = static_cast<std::int16_t>(wire[0] << 8 | wire[1]);
  } else if (auto* text = std::get_if<std::string>(&value)) {
    // The string grows to cover the last register written, e.g. at 2 and 1 word needs 6 bytes.
    const std::size_t end = (std::size_t{at} + words) * 2;
    if (text->size() < end) text->resize(end, '\0');
    for (std::uint32_t w = 0; w < words; ++w) {
      (*text)[(std::size_t{at} + w) * 2] = static_cast<char>(wire[2 * w + 1]);
      (*text)[(std::size_t{at} + w) * 2 + 1] = static_cast<char>(wire[2 * w]);
    }
    *text = common::utf8_lossy(*text);
  } else {
    // Each wire pair is swapped into image order, e.g. a uint32 with at 1 and wire 12 34 gets
    // image bytes 2 and 3 set to 34 12, so its upper half becomes 0x1234.
    rewrite_number(value, [&](std::uint8_t* image) {
      for (std::uint32_t w = 0; w < words; ++w) {
        image[(at + w) * 2] = wire[2 * w + 1];
        image[(at + w) * 2 + 1] = wire[2 * w];
      }
    });
  }
  return true;
}

bool merge_coils(SubindexValue& value, std::uint32_t at, const std::uint8_t* packed,
                 std::uint32_t from, std::uint32_t count) {
  if (std::uint64_t{at} + count > coil_capacity(value)) return false;
  if (count == 0) return true;
  if (auto* flag = std::get_if<bool>(&value)) {
    *flag = get_bit(packed, from);
  } else if (auto* text = std::get_if<std::string>(&value)) {
    // Rounds up to whole bytes: at 5 with count 4 reaches bit 8 and so needs 2 bytes.
    const std::size_t end = (std::size_t{at} + count + 7) / 8;
    if (text->size() < end) text->resize(end, '\0');
    auto* image = reinterpret_cast<std::uint8_t*>(text->data());
    for (std::uint32_t i = 0; i < count; ++i) put_bit(image, at + i, get_bit(packed, from + i));
    *text = common::utf8_lossy(*text);
  } else {
    rewrite_number(value, [&](std::uint8_t* image) {
      for (std::uint32_t i = 0; i < count; ++i) put_bit(image, at + i, get_bit(packed, from + i));
    });
  }
  return true;
}

}  // namespace regplan
