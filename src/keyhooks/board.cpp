/*
 * Matches a measured value to a board row and rewrites the row's code with a byte read from OTP.
 * OTP is read as 8-byte little-endian records, and a run of one kind is scanned through a caller's
 * reader and callback. Other helpers hash the cpuinfo serial, parse the os-release version and add
 * an overlay line to a text that lacks one.
 */
#include "board.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "dotted.hpp"

namespace keyhooks {

namespace {

// match_board takes the first row whose half-open range holds the value. As listed, no two ranges
// overlap.
constexpr std::array<BoardRow, 5> kBoards{{
    {"BRD-qA", "27.31.0.0", 250.0f, 350.0f, "1.1"},
    {"BRD-qA", "27.31.0.0", 1900.0f, 2050.0f, "1.2"},
    {"BRD-qA", "27.31.0.0", 1600.0f, 1700.0f, "1.3"},
    {"BRD-qA", "27.31.0.0", 980.0f, 1080.0f, "1.4"},
    {"BRD-qB", "27.32.0.0", 720.0f, 800.0f, "1.4"},
}};

// The first line of `text` that begins with `prefix`.
std::optional<std::string_view> first_line_with(std::string_view text, std::string_view prefix) {
  // Each pass takes the text up to the next LF. The last line needs no LF, and an empty text finds
  // nothing.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.starts_with(prefix)) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The text between the first and the second `separator` (or to the end), if there is a first.
std::optional<std::string_view> second_field(std::string_view line, char separator) {
  const auto first = line.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  line.remove_prefix(first + 1);
  return line.substr(0, line.find(separator));
}

}  // namespace

const BoardRow* match_board(float value) noexcept {
  for (const auto& row : kBoards)
    if (row.low <= value && value < row.high) return &row;
  return nullptr;
}

std::string product_code_with(std::string_view row_code, std::uint8_t code) {
  std::string out;
  std::size_t part = 0;
  while (true) {
    const auto dot = row_code.find('.');
    if (part) out.push_back('.');
    if (part == 2)
      out.append(std::to_string(code));
    else
      out.append(row_code.substr(0, dot));
    ++part;
    if (dot == std::string_view::npos) break;
    row_code.remove_prefix(dot + 1);
  }
  return out;
}

OtpRecord OtpRecord::decode(const unsigned char b[8]) noexcept {
  OtpRecord r;
  // Bytes 0-3 are data and bytes 4-5 are index, low byte first. Bytes 3C 00 05 00 01 20 08 02 give
  // data 0x0005003C, index 0x2001, len 8 and subindex 2, which is a product-code record whose code
  // is 5.
  r.data = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
  r.index = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  r.len = b[6];
  r.subindex = b[7];
  return r;
}

bool is_of_kind(const OtpRecord& r, OtpKind kind) noexcept {
  if (kind == OtpKind::ProductCode)
    return r.index == 0x2001 && r.len == 8 && r.subindex == 2 && (r.data & 0x3C) == 0x3C;
  return r.index == 0x1027 && r.len == 8 && r.subindex == 1;
}

std::uint32_t code_of(const OtpRecord& r, OtpKind kind) noexcept {
  return kind == OtpKind::ProductCode ? (r.data >> 16) & 0xFF : r.data & 0xFFFF;
}

std::string render(const OtpRecord& r) {
  char text[80];
  std::snprintf(text, sizeof text, "len: %u, index: %04x, subindex: %u, data: %08x",
                unsigned{r.len}, unsigned{r.index}, unsigned{r.subindex}, unsigned{r.data});
  return text;
}

// If the first record is not of the kind, nothing is reported. Each record of the run goes to
// found, and a failed read before a record of another kind ends the run gives no code. Otherwise
// the code is the one in the run's last record.
std::optional<std::uint32_t> scan_otp(const OtpReader& read, OtpKind kind, const OtpFound& found) {
  unsigned char bytes[8];
  if (!read(bytes)) return std::nullopt;
  OtpRecord record = OtpRecord::decode(bytes);
  if (!is_of_kind(record, kind)) return std::nullopt;
  OtpRecord last = record;
  while (true) {
    found(record);
    last = record;
    if (!read(bytes)) return std::nullopt;
    record = OtpRecord::decode(bytes);
    if (!is_of_kind(record, kind)) return code_of(last, kind);
  }
}

std::uint32_t djb2(std::string_view bytes) noexcept {
  std::uint32_t h = 5381;
  // The hash wraps modulo 2^32, and an empty input gives 5381.
  for (const char c : bytes) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

std::optional<std::uint32_t> uid_from_cpuinfo(std::string_view text) {
  const auto line = first_line_with(text, "Serial");
  if (!line) return std::nullopt;
  const auto serial = second_field(*line, ':');
  if (!serial) return std::nullopt;
  return djb2(trim(*serial));
}

std::optional<std::uint32_t> version_from_os_release(std::string_view text) {
  const auto line = first_line_with(text, "VERSION");
  if (!line) return std::nullopt;
  auto version = second_field(*line, '=');
  if (!version) return std::nullopt;
  // A line read from the file keeps a carriage return of a DOS line end; quotes go, nothing else.
  std::string_view v = *version;
  // The CR is removed before the quotes because it follows the closing quote.
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return parse_dotted_u32(v);
}

std::optional<std::string> with_overlay(std::string_view text, std::string_view board_version) {
  // A text that already names overlays is left alone: nothing is returned rather than a second
  // line.
  if (text.find("FDTOVERLAYS") != std::string_view::npos) return std::nullopt;
  std::string out(text);
  // The overlay goes on a line of its own, even when the last line has no line end.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append("\tFDTOVERLAYS /devicetree/brd-qa_v");
  // Dots become underscores, so board version 1.4 gives brd-qa_v1_4.dtbo.
  for (const char c : board_version) out.push_back(c == '.' ? '_' : c);
  out.append(".dtbo");
  return out;
}

}  // namespace keyhooks
