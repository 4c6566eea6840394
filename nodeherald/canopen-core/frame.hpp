// Classic CAN frames (at most 8 data bytes) in the Linux `can_frame` layout the raw socket reads
// and writes: u32 can_id (identifier in bits 0 to 28, error flag bit 29, remote-request flag
// bit 30, extended-format flag bit 31), u8 len, two zero bytes, u8 len8_dlc, 8 data bytes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/result.hpp"

namespace canopen {

template <class T, class E>
using Result = common::Result<T, E>;
using common::fail;

// An 11-bit identifier, 0 to 0x7FF.
class CanBaseId {
 public:
  static constexpr std::uint16_t max = 0x7FF;

  // Nothing when `raw` does not fit in 11 bits.
  static constexpr std::optional<CanBaseId> make(std::uint32_t raw) noexcept {
    if (raw > max) return std::nullopt;
    return CanBaseId(static_cast<std::uint16_t>(raw));
  }
  // The low 11 bits of `raw`.
  static constexpr CanBaseId masked(std::uint32_t raw) noexcept {
    return CanBaseId(static_cast<std::uint16_t>(raw & max));
  }

  constexpr std::uint16_t raw() const noexcept { return raw_; }
  friend constexpr auto operator<=>(CanBaseId, CanBaseId) = default;

 private:
  explicit constexpr CanBaseId(std::uint16_t raw) noexcept : raw_(raw) {}
  std::uint16_t raw_;
};

// A 29-bit identifier, 0 to 0x1FFFFFFF.
class CanExtendedId {
 public:
  static constexpr std::uint32_t max = 0x1FFFFFFF;

  static constexpr std::optional<CanExtendedId> make(std::uint32_t raw) noexcept {
    if (raw > max) return std::nullopt;
    return CanExtendedId(raw);
  }
  static constexpr CanExtendedId masked(std::uint32_t raw) noexcept {
    return CanExtendedId(raw & max);
  }

  constexpr std::uint32_t raw() const noexcept { return raw_; }
  friend constexpr auto operator<=>(CanExtendedId, CanExtendedId) = default;

 private:
  explicit constexpr CanExtendedId(std::uint32_t raw) noexcept : raw_(raw) {}
  std::uint32_t raw_;
};

// The identifier of a frame: base or extended format.
class CanId {
 public:
  constexpr CanId(CanBaseId id) noexcept : raw_(id.raw()), extended_(false) {}
  constexpr CanId(CanExtendedId id) noexcept : raw_(id.raw()), extended_(true) {}

  constexpr bool is_extended() const noexcept { return extended_; }
  // The identifier's value, without any format flag.
  constexpr std::uint32_t raw() const noexcept { return raw_; }
  constexpr std::optional<CanBaseId> base() const noexcept {
    if (extended_) return std::nullopt;
    return CanBaseId::masked(raw_);
  }
  constexpr std::optional<CanExtendedId> extended() const noexcept {
    if (!extended_) return std::nullopt;
    return CanExtendedId::masked(raw_);
  }

  friend constexpr bool operator==(CanId, CanId) = default;

 private:
  std::uint32_t raw_;
  bool extended_;
};

// Why a frame could not be built or decoded. message() gives the texts users see.
enum class CanFrameError {
  DataTooLong = 1,           // more than 8 data bytes
  DataLengthCodeOutOfRange,  // a data length code above 8
  BadFrame,                  // raw bytes that are not one 16-byte frame of at most 8 data bytes
};

const std::error_category& can_frame_category() noexcept;

inline std::error_code make_error_code(CanFrameError error) noexcept {
  return {static_cast<int>(error), can_frame_category()};
}

class CanFrame {
 public:
  static constexpr std::size_t raw_size = 16;
  static constexpr std::size_t max_data = 8;
  static constexpr std::uint32_t error_flag = 0x20000000;
  static constexpr std::uint32_t remote_flag = 0x40000000;
  static constexpr std::uint32_t extended_flag = 0x80000000;

  using Raw = std::array<std::uint8_t, raw_size>;

  // Base identifier 0, no data.
  CanFrame() = default;

  // A data frame: CanFrameError::DataTooLong for more than 8 bytes,
  // CanFrameError::DataLengthCodeOutOfRange for a data length code above 8.
  static Result<CanFrame, std::error_code> make(
      CanId id, std::span<const std::uint8_t> data,
      std::optional<std::uint8_t> data_length_code = std::nullopt);

  // A frame as the socket delivered it: exactly 16 bytes with len at most 8, else
  // CanFrameError::BadFrame. Data bytes past len, the padding and the reserved byte read as 0.
  static Result<CanFrame, std::error_code> from_raw(std::span<const std::uint8_t> bytes);

  // Extended identifier when bit 31 is set (bits 0 to 28), else base (bits 0 to 10).
  CanId id() const noexcept;
  bool is_rtr() const noexcept { return (can_id_ & remote_flag) != 0; }
  bool is_error_frame() const noexcept { return (can_id_ & error_flag) != 0; }
  std::optional<std::uint8_t> data_length_code() const noexcept {
    if (len8_dlc_ == 0) return std::nullopt;
    return len8_dlc_;
  }
  std::span<const std::uint8_t> data() const noexcept { return {data_.data(), len_}; }
  // The can_id word with its flags.
  std::uint32_t can_id_word() const noexcept { return can_id_; }

  // The 16 bytes written to the socket (can_id in host byte order, as the kernel expects).
  Raw raw() const noexcept;

  // "CanFrame { id: CanBaseId(0x705), is_rtr: false, data_length_code: None, data: [05] }"
  std::string debug_text() const;

  friend bool operator==(const CanFrame&, const CanFrame&) = default;

 private:
  std::uint32_t can_id_ = 0;
  std::uint8_t len_ = 0;
  std::uint8_t len8_dlc_ = 0;
  std::array<std::uint8_t, max_data> data_{};
};

}  // namespace canopen

template <>
struct std::is_error_code_enum<canopen::CanFrameError> : std::true_type {};

// "{}" writes the debug text.
template <>
struct fmt::formatter<canopen::CanFrame> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const canopen::CanFrame& frame, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(frame.debug_text(), ctx);
  }
};
