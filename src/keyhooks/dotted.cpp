/*
 * Parses and prints dotted four-part numbers packed into 32 bits with the first text part in the
 * least significant byte. It also builds prefix masks in that packing and trims whitespace.
 */
#include "dotted.hpp"

#include <bit>

namespace keyhooks {

// Accepts an optional '+' and then decimal digits; it fails as soon as the value passes 255, so
// "256" and long digit strings fail without overflow, and "+" or "" alone also fail.
std::optional<std::uint8_t> parse_u8(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::uint32_t> parse_dotted_u32(std::string_view text) noexcept {
  std::uint8_t parts[4] = {};
  std::size_t count = 0;
  while (true) {
    const auto dot = text.find('.');
    // Checked before parsing, so a fifth part, as in "1.2.3.4.5", fails; an empty part, as in
    // "1..2" or "1.2.", fails in parse_u8.
    if (count == 4) return std::nullopt;
    const auto part = parse_u8(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Fewer than four parts: zero parts in front.
  std::uint32_t value = 0;
  const std::size_t pad = 4 - count;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t{parts[i]} << (8 * (pad + i));
  return value;
}

std::string render_dotted_u32(std::uint32_t value) {
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i) text.push_back('.');
    text.append(std::to_string((value >> (8 * i)) & 0xFF));
  }
  return text;
}

std::uint32_t packed_mask(unsigned prefix) noexcept {
  if (prefix > 32) prefix = 32;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  // Most significant octet first in the text, so it lands in the least significant byte.
  return ((mask >> 24) & 0xFF) | ((mask >> 8) & 0xFF00) | ((mask << 8) & 0xFF0000) |
         ((mask << 24) & 0xFF000000);
}

unsigned mask_bits(std::uint32_t packed) noexcept {
  return static_cast<unsigned>(std::popcount(packed));
}

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace keyhooks
