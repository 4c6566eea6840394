#include "canopen-core/can-socket/socket_error.hpp"

#include <net/if.h>

#include <cstdint>
#include <string>

namespace canopen {

namespace {

class CanSocketCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "can-socket"; }
  std::string message(int code) const override {
    switch (static_cast<CanSocketError>(code)) {
      case CanSocketError::NameTooLong:
        return "interface name too long";
      case CanSocketError::NameContainsNul:
        return "interface name contain a null byte";
      case CanSocketError::NameInvalidUtf8:
        return "interface name contains invalid UTF-8";
      case CanSocketError::HubProtocol:
        return "unexpected answer from the CAN hub";
    }
    return "unknown CAN socket error";
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<CanSocketError>(code)) {
      case CanSocketError::NameTooLong:
      case CanSocketError::NameContainsNul:
        return std::errc::invalid_argument;
      case CanSocketError::NameInvalidUtf8:
        return std::errc::illegal_byte_sequence;
      case CanSocketError::HubProtocol:
        return std::errc::protocol_error;
    }
    return {code, *this};
  }
};

}  // namespace

const std::error_category& can_socket_category() noexcept {
  static const CanSocketCategory category;
  return category;
}

std::error_code check_interface_name(std::string_view name) noexcept {
  if (name.size() >= IFNAMSIZ) return CanSocketError::NameTooLong;
  if (name.find('\0') != std::string_view::npos) return CanSocketError::NameContainsNul;
  return {};
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence's length, the smallest code point of that length, and the lead's bits.
    std::size_t extra = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and anything past U+10FFFF are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace canopen
