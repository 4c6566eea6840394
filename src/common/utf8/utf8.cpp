#include "utf8.hpp"

#include <fmt/format.h>

namespace common {

namespace {

// Length of the valid sequence at `at`, or the fault there.
struct Step {
  std::size_t length = 0;                // valid sequence length, 0 on a fault
  std::optional<std::size_t> error_len;  // on a fault: none when the bytes end too early
};

bool continuation(unsigned char c) noexcept {
  return (c & 0xC0) == 0x80;
}

Step step(const unsigned char* p, std::size_t left) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return {1, std::nullopt};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  if (left < 2) return {0, std::nullopt};
  if (p[1] < lo || p[1] > hi) return {0, 1};
  for (std::size_t i = 2; i < width; ++i) {
    if (left <= i) return {0, std::nullopt};
    if (!continuation(p[i])) return {0, i};
  }
  return {width, std::nullopt};
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = step(p + i, bytes.size() - i);
    if (s.length == 0) return Utf8Fault{i, s.error_len};
    i += s.length;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                       fault.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = step(p + i, bytes.size() - i);
    if (s.length > 0) {
      out.append(bytes.substr(i, s.length));
      i += s.length;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // A sequence cut short by the end is one invalid part with everything that is left.
    i = s.error_len ? i + *s.error_len : bytes.size();
  }
  return out;
}

}  // namespace common
