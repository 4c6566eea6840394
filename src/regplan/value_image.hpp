// Subindex values as Modbus sees them: a little-endian byte image laid over registers (two bytes
// each, low byte first in the image, high byte first on the wire) or over coils (one bit each,
// from the least significant bit of image byte 0 upwards).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace regplan
