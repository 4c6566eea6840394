// Subindex values as Modbus sees them: a little-endian byte image laid over registers (two bytes
// each, low byte first in the image, high byte first on the wire) or over coils (one bit each,
// from the least significant bit of image byte 0 upwards).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "odstore/object.hpp"
#include "odstore/types.hpp"

namespace regplan {

using ImageScratch = std::array<std::uint8_t, 8>;

// The value's image: booleans one byte 00 or 01, numbers their little-endian bytes (written into
// `scratch`), strings their UTF-8 bytes.
std::string_view value_le_bytes(const odstore::SubindexValue& value,
                                ImageScratch& scratch) noexcept;

// How many registers or coils of a value's image a write may reach: 1, 2 or 4 registers and 8 to
// 64 coils for numbers (a boolean takes one register or one coil), any number for a string.
std::uint32_t register_capacity(const odstore::SubindexValue& value) noexcept;
std::uint32_t coil_capacity(const odstore::SubindexValue& value) noexcept;

// Writes `words` registers of `image` from register `from` on into `out`, each high byte first;
// bytes past the image's end read as 0.
void registers_from_image(std::string_view image, std::uint32_t from, std::uint32_t words,
                          std::uint8_t* out) noexcept;
// Copies `count` bits of `image` from bit `from` on into the packed bits `out` from bit `at` on
// (bits past the image's end read as 0; `out` starts zeroed).
void coils_from_image(std::string_view image, std::uint32_t from, std::uint32_t count,
                      std::uint8_t* out, std::uint32_t at) noexcept;

// Replaces registers `at` to `at + words - 1` of the value's image by `wire` (high byte first);
// false, changing nothing, when the value does not reach that far. A boolean becomes true when
// the low byte of its register is not 0; an 8-bit integer takes that low byte. Strings grow with
// zero bytes as needed and come back as UTF-8 with invalid sequences replaced.
bool merge_registers(odstore::SubindexValue& value, std::uint32_t at, const std::uint8_t* wire,
                     std::uint32_t words);
// Replaces bits `at` to `at + count - 1` of the value's image by the packed bits of `packed`
// from bit `from` on; false, changing nothing, when the value does not reach that far.
bool merge_coils(odstore::SubindexValue& value, std::uint32_t at, const std::uint8_t* packed,
                 std::uint32_t from, std::uint32_t count);

// Numbers by their stored bits (odstore::detail::number_bits) and their SubindexValue alternative
// `type`, without making a value: what the functions above give for the number's value.

namespace detail {
// By alternative of SubindexValue: bool, int8..int64, uint8..uint64, float, double, string.
inline constexpr std::uint32_t kAny = UINT32_MAX;
inline constexpr std::uint32_t kRegisterCapacity[] = {1, 1, 1, 2, 4, 1, 1, 2, 4, 2, 4, kAny};
inline constexpr std::uint32_t kCoilCapacity[] = {1, 8, 16, 32, 64, 8, 16, 32, 64, 32, 64, kAny};
using odstore::detail::kBoolType;
using odstore::detail::kStringType;
using odstore::detail::within_width;
}  // namespace detail

// register_capacity and coil_capacity of a number of `type`; 0 for a type that is not a number.
inline std::uint32_t register_capacity_of_type(std::uint8_t type) noexcept {
  return type < detail::kStringType ? detail::kRegisterCapacity[type] : 0;
}
inline std::uint32_t coil_capacity_of_type(std::uint8_t type) noexcept {
  return type < detail::kStringType ? detail::kCoilCapacity[type] : 0;
}

// The image value_le_bytes gives.
inline std::string_view number_image(std::uint8_t type, std::uint64_t bits,
                                     ImageScratch& scratch) noexcept {
  if (type == detail::kBoolType) {
    scratch[0] = (bits & 0xFF) != 0 ? 1 : 0;
    return {reinterpret_cast<const char*>(scratch.data()), 1};
  }
  const std::uint32_t width = odstore::detail::number_width(type);
  for (std::uint32_t i = 0; i < width; ++i) scratch[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return {reinterpret_cast<const char*>(scratch.data()), width};
}

// The bits merge_registers and merge_coils leave in the number, or nothing when they refuse.
inline std::optional<std::uint64_t> merge_register_bits(std::uint8_t type, std::uint64_t bits,
                                                        std::uint32_t at, const std::uint8_t* wire,
                                                        std::uint32_t words) noexcept {
  if (std::uint64_t{at} + words > register_capacity_of_type(type)) return std::nullopt;
  if (words == 0) return bits;
  if (type == detail::kBoolType) return wire[1] != 0 ? 1 : 0;
  if (odstore::detail::number_width(type) == 1) return wire[1];  // the low byte
  for (std::uint32_t w = 0; w < words; ++w) {
    const unsigned shift = 16 * (at + w);
    const std::uint64_t word = std::uint64_t{wire[2 * w]} << 8 | wire[2 * w + 1];
    bits = (bits & ~(std::uint64_t{0xFFFF} << shift)) | word << shift;
  }
  return detail::within_width(type, bits);
}
inline std::optional<std::uint64_t> merge_coil_bits(std::uint8_t type, std::uint64_t bits,
                                                    std::uint32_t at, const std::uint8_t* packed,
                                                    std::uint32_t from,
                                                    std::uint32_t count) noexcept {
  if (std::uint64_t{at} + count > coil_capacity_of_type(type)) return std::nullopt;
  if (count == 0) return bits;
  const auto bit = [packed](std::uint32_t i) { return (packed[i / 8] >> (i % 8)) & 1u; };
  if (type == detail::kBoolType) return bit(from);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t mask = std::uint64_t{1} << (at + i);
    bits = bit(from + i) ? bits | mask : bits & ~mask;
  }
  return detail::within_width(type, bits);
}

}  // namespace regplan
