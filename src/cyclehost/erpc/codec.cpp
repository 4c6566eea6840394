/*
 * Implements Codec's reads and writes over one byte vector. Every read goes through take, which
 * checks the requested size against the bytes left and moves the position only on success.
 * Integers are little-endian, and binaries and strings carry a 32-bit length in front. Writes
 * always append to the end of the buffer whatever the read position is.
 */
#include "codec.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/utf8/utf8.hpp"

namespace erpc {

namespace {

// Little-endian: bytes 01 02 03 04 give 0x04030201.
std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

Result<std::span<const std::uint8_t>, std::string> Codec::take(std::size_t size) {
  // Compared with remaining() instead of adding size to position_, so a huge size cannot overflow
  // the sum. On failure the position stays put.
  if (size > remaining())
    return common::fail(fmt::format("message ends after {} of {} bytes at offset {}", remaining(),
                                    size, position_));
  std::span<const std::uint8_t> bytes(buffer_.data() + position_, size);
  position_ += size;
  return bytes;
}

Result<std::uint8_t, std::string> Codec::read_u8() {
  auto bytes = take(1);
  if (!bytes) return common::fail(std::move(bytes).error());
  return (*bytes)[0];
}

Result<bool, std::string> Codec::read_bool() {
  auto byte = read_u8();
  if (!byte) return common::fail(std::move(byte).error());
  // Any nonzero byte reads as true.
  return *byte != 0;
}

Result<std::uint32_t, std::string> Codec::read_u32() {
  auto bytes = take(4);
  if (!bytes) return common::fail(std::move(bytes).error());
  return load_u32(bytes->data());
}

Result<std::int32_t, std::string> Codec::read_i32() {
  auto value = read_u32();
  if (!value) return common::fail(std::move(value).error());
  // Reinterprets the bits as two's complement: 0xFFFFFFFF gives -1.
  return static_cast<std::int32_t>(*value);
}

Result<std::span<const std::uint8_t>, std::string> Codec::read_binary() {
  auto length = read_u32();
  if (!length) return common::fail(std::move(length).error());
  // If take fails, the four length bytes stay consumed.
  return take(*length);
}

Result<std::string_view, std::string> Codec::read_string() {
  auto bytes = read_binary();
  if (!bytes) return common::fail(std::move(bytes).error());
  const std::string_view text = as_text(*bytes);
  // The returned view points into the buffer; invalid UTF-8 becomes the fault's text as the error.
  if (const auto fault = common::first_utf8_fault(text))
    return common::fail(common::utf8_fault_text(*fault));
  return text;
}

Result<std::uint32_t, std::string> Codec::read_count(std::size_t min_element_size) {
  auto count = read_u32();
  if (!count) return common::fail(std::move(count).error());
  // Division avoids overflowing count times size. With 10 bytes left and a minimum of 4, a count
  // of 3 exceeds 10/4 = 2 and is refused, while 2 passes. A minimum of 0 skips the check.
  if (min_element_size > 0 && *count > remaining() / min_element_size)
    return common::fail(
        fmt::format("list of {} elements cannot fit in the {} bytes left", *count, remaining()));
  return *count;
}

void Codec::write_u32(std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  buffer_.insert(buffer_.end(), bytes, bytes + 4);
}

void Codec::write_binary(std::span<const std::uint8_t> bytes) {
  write_u32(static_cast<std::uint32_t>(bytes.size()));
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void Codec::write_string(std::string_view text) {
  // Unlike read_string, no UTF-8 check is made on the way out.
  write_binary(as_bytes(text));
}

}  // namespace erpc
