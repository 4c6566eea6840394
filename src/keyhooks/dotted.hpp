// IPv4-style dotted texts packed into 32-bit numbers: the first part of the text lands in the
// least significant byte ("192.168.1.10" packs to 0x0A01A8C0), and a shorter text is padded with
// zero parts in front ("1.4" packs like "0.0.1.4").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyhooks {

// Up to four "."-separated unsigned 8-bit decimals (each may start with "+"); nothing when a
// part is empty, not a number or above 255, or when there are more than four parts.
std::optional<std::uint32_t> parse_dotted_u32(std::string_view text) noexcept;

// The four bytes from the least significant upwards, in decimal, joined by ".": the reverse of
// parse_dotted_u32 for four-part texts.
std::string render_dotted_u32(std::uint32_t value);

// The packed netmask with the `prefix` most significant bits of the mask set (prefix 0 to 32),
// as the dotted text of its octets, most significant first, packs.
std::uint32_t packed_mask(unsigned prefix) noexcept;

// Number of set bits of a packed mask (only the count matters, not where the bits are).
unsigned mask_bits(std::uint32_t packed) noexcept;

// An unsigned decimal of at most 255 (optional leading "+"), as parse_dotted_u32 reads a part.
std::optional<std::uint8_t> parse_u8(std::string_view text) noexcept;

// White space trimmed from both ends.
std::string_view trim(std::string_view text) noexcept;

}  // namespace keyhooks
