// Hex text of byte strings for readable assertions: "01 04 07" <-> the three bytes.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace unit {

// Spaces are skipped and digits pair up high nibble first, so "0104" and "01 04" give the same two
// bytes. Letters go through toupper, so either case works, and a last unpaired digit is dropped.
inline std::string bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int nibble =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      // For example, "A7" gives high 10 and nibble 7, which pushes 10 * 16 + 7 = 167.
      out.push_back(static_cast<char>(high * 16 + nibble));
      high = -1;
    }
  }
  return out;
}

// Writes uppercase pairs joined by single spaces, so the bytes of "0a ff" come back as "0A FF",
// and empty input gives "".
inline std::string hex(std::string_view in) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

}  // namespace unit
