// UTF-8 in bytes that come from outside (program memory, device registers, module arguments): the
// first fault of a byte sequence, its text, and the lossy decoding that puts U+FFFD in place of
// each invalid part.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Utf8Fault {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; none when the text ends inside a sequence.
  std::optional<std::size_t> error_len;
};

// The first fault of `bytes`, or none when they are valid UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
// index I".
std::string utf8_fault_text(const Utf8Fault& fault);

// `bytes` with every maximal invalid part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace common
