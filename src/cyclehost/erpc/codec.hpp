// The basic codec: little-endian integers, strings and binaries with a 32-bit length, lists with
// a 32-bit count. A codec holds one message body and a read position; reads check every length
// and count against the bytes that remain before they take or allocate anything.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace erpc {

using common::Result;

class Codec {
 public:
  Codec() = default;
  explicit Codec(std::vector<std::uint8_t> body) : buffer_(std::move(body)) {}

  std::vector<std::uint8_t>& buffer() noexcept { return buffer_; }
  const std::vector<std::uint8_t>& buffer() const noexcept { return buffer_; }
  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return buffer_.size() - position_; }
  void seek(std::size_t position) noexcept {
    position_ = position < buffer_.size() ? position : buffer_.size();
  }

  Result<std::uint8_t, std::string> read_u8();
  Result<bool, std::string> read_bool();
  Result<std::uint32_t, std::string> read_u32();
  Result<std::int32_t, std::string> read_i32();
  // A view into the buffer, valid until the buffer changes.
  Result<std::span<const std::uint8_t>, std::string> read_binary();
  // The bytes must be valid UTF-8. A view into the buffer, valid until the buffer changes.
  Result<std::string_view, std::string> read_string();
  // A list's element count, refused when even `min_element_size` bytes per element would run
  // past the end of the body.
  Result<std::uint32_t, std::string> read_count(std::size_t min_element_size);

  // Drops the body (keeping the capacity) and rewinds: the start of a reply.
  void clear() noexcept {
    buffer_.clear();
    position_ = 0;
  }
  void write_u8(std::uint8_t value) { buffer_.push_back(value); }
  void write_bool(bool value) { buffer_.push_back(value ? 1 : 0); }
  void write_u32(std::uint32_t value);
  void write_i32(std::int32_t value) { write_u32(static_cast<std::uint32_t>(value)); }
  void write_binary(std::span<const std::uint8_t> bytes);
  void write_string(std::string_view text);

 private:
  Result<std::span<const std::uint8_t>, std::string> take(std::size_t size);

  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace erpc
