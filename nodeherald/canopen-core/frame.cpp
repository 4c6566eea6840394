/*
 * Implements CanFrame: building a data frame from an identifier and bytes with range checks,
 * parsing and producing the 16-byte socket layout, reading the identifier back by its extended
 * flag, and the debug text. Frames are compared with a defaulted operator==, so bytes past len are
 * kept at 0 by every constructor path. The error category maps each CanFrameError to its message
 * and to a generic condition.
 */
#include "canopen-core/frame.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace canopen {

namespace {

class CanFrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "can-frame"; }
  std::string message(int code) const override {
    switch (static_cast<CanFrameError>(code)) {
      case CanFrameError::DataTooLong:
        return "maximum CAN data length is 8 bytes";
      case CanFrameError::DataLengthCodeOutOfRange:
        return "data_length_code must be in the range 0 to 8 (inclusive)";
      case CanFrameError::BadFrame:
        return "malformed CAN frame";
    }
    return "unknown CAN frame error";
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<CanFrameError>(code)) {
      case CanFrameError::DataTooLong:
      case CanFrameError::DataLengthCodeOutOfRange:
        return std::errc::invalid_argument;
      case CanFrameError::BadFrame:
        return std::errc::bad_message;
    }
    // A code outside the enum maps to a condition in this same category.
    return {code, *this};
  }
};

}  // namespace

// One function-local static, so every error_code of this enum refers to the same category object
// and compares equal by category.
const std::error_category& can_frame_category() noexcept {
  static const CanFrameCategory category;
  return category;
}

Result<CanFrame, std::error_code> CanFrame::make(CanId id, std::span<const std::uint8_t> data,
                                                 std::optional<std::uint8_t> data_length_code) {
  if (data.size() > max_data) return fail(make_error_code(CanFrameError::DataTooLong));
  if (data_length_code && *data_length_code > max_data) {
    return fail(make_error_code(CanFrameError::DataLengthCodeOutOfRange));
  }
  CanFrame frame;
  // Only the extended flag is set here; make() never sets the remote or error flags, so it builds
  // data frames only.
  frame.can_id_ = id.raw() | (id.is_extended() ? extended_flag : 0);
  frame.len_ = static_cast<std::uint8_t>(data.size());
  // A given code of 0 is stored like no code; data_length_code() reports both as nothing.
  frame.len8_dlc_ = data_length_code.value_or(0);
  std::copy(data.begin(), data.end(), frame.data_.begin());
  return frame;
}

Result<CanFrame, std::error_code> CanFrame::from_raw(std::span<const std::uint8_t> bytes) {
  // Byte 4 is len; bytes 5 and 6 are padding and are not read.
  if (bytes.size() != raw_size || bytes[4] > max_data) {
    return fail(make_error_code(CanFrameError::BadFrame));
  }
  CanFrame frame;
  // can_id arrives in host byte order, so it is copied bytewise, not assembled.
  std::memcpy(&frame.can_id_, bytes.data(), sizeof frame.can_id_);
  frame.len_ = bytes[4];
  frame.len8_dlc_ = bytes[7];
  // Only len bytes are copied; the rest of data_ stays 0.
  std::copy_n(bytes.begin() + 8, frame.len_, frame.data_.begin());
  return frame;
}

CanId CanFrame::id() const noexcept {
  // masked() drops the flag bits: 0x80000123 gives extended 0x123, and 0x40000705 (remote) gives
  // base 0x705.
  if ((can_id_ & extended_flag) != 0) return CanExtendedId::masked(can_id_);
  return CanBaseId::masked(can_id_);
}

CanFrame::Raw CanFrame::raw() const noexcept {
  Raw bytes{};
  std::memcpy(bytes.data(), &can_id_, sizeof can_id_);
  bytes[4] = len_;
  bytes[7] = len8_dlc_;
  std::copy(data_.begin(), data_.end(), bytes.begin() + 8);
  return bytes;
}

std::string CanFrame::debug_text() const {
  std::string text = "CanFrame { id: ";
  auto out = std::back_inserter(text);
  const CanId identifier = id();
  if (identifier.is_extended()) {
    fmt::format_to(out, "CanExtendedId(0x{:08X})", identifier.raw());
  } else {
    fmt::format_to(out, "CanBaseId(0x{:03X})", identifier.raw());
  }
  text += is_rtr() ? ", is_rtr: true" : ", is_rtr: false";
  // 0 means no data length code, matching data_length_code().
  if (len8_dlc_ == 0) {
    text += ", data_length_code: None";
  } else {
    fmt::format_to(out, ", data_length_code: Some({})", len8_dlc_);
  }
  // Remote frames print no data list.
  if (!is_rtr()) {
    text += ", data: [";
    for (std::size_t i = 0; i < len_; ++i) {
      if (i != 0) text += ", ";
      fmt::format_to(out, "{:02X}", data_[i]);
    }
    text += ']';
  }
  text += " }";
  return text;
}

}  // namespace canopen
