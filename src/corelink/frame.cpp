/*
 * Encodes the value frames sent to the firmware, and prints raw bytes for logs. Both append_frame
 * overloads choose between a text and a number encoding and pass it to the same two writers, which
 * lay down the 7-byte header and then the data. Numbers take their type's width, and strings are
 * cut to 255 bytes. Each writer returns the number of bytes appended.
 */
#include "frame.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "odstore/object.hpp"

namespace corelink {

namespace {
template <class T>
void put_le(char* at, T value) {
  using U = std::make_unsigned_t<T>;
  // The unsigned copy makes each shift fill with zeros, so step i yields byte i: 0x2002 gives
  // 0x02, then 0x20.
  const auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<char>(bits >> (8 * i));
}

std::size_t append_number_frame(std::string& out, std::uint16_t index, std::uint8_t subindex,
                                std::uint8_t type, std::uint64_t bits) {
  // All 8 value bytes go into the stack array but only the type's width is appended, e.g. a Uint32
  // frame is 7 + 4 = 11 bytes.
  char fixed[kHeaderSize + 8];
  const std::uint32_t length = odstore::detail::number_width(type);
  put_le(fixed, length);
  put_le(fixed + 4, index);
  fixed[6] = static_cast<char>(subindex);
  put_le(fixed + kHeaderSize, bits);  // the stored bits are the value's little-endian bytes
  out.append(fixed, kHeaderSize + length);
  return kHeaderSize + length;
}

std::size_t append_text_frame(std::string& out, std::uint16_t index, std::uint8_t subindex,
                              std::string_view text) {
  // Cutting first keeps the length field equal to the bytes appended: a 300-byte string gives
  // length 255 and a 262-byte frame.
  text = text.substr(0, kMaxDataLength);
  char header[kHeaderSize];
  put_le(header, static_cast<std::uint32_t>(text.size()));
  put_le(header + 4, index);
  header[6] = static_cast<char>(subindex);
  out.append(header, kHeaderSize);
  out.append(text);
  return kHeaderSize + text.size();
}
}  // namespace

std::size_t append_frame(std::string& out, std::uint16_t index, std::uint8_t subindex,
                         const odstore::SubindexValue& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return append_text_frame(out, index, subindex, *text);
  // The variant's alternative position serves as the type code from which the width is derived.
  return append_number_frame(out, index, subindex, static_cast<std::uint8_t>(value.index()),
                             odstore::detail::number_bits(value));
}

std::size_t append_frame(std::string& out, std::uint16_t index,
                         const odstore::MirrorRecord& record) {
  if (record.is_text()) return append_text_frame(out, index, record.subindex, record.text);
  return append_number_frame(out, index, record.subindex, record.type, record.bits);
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before every byte but the first: bytes 0 and 1 give "[0, 1]", and no
    // bytes give "[]".
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}",
                   static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
  }
  out += ']';
  return out;
}

}  // namespace corelink
