/*
 * Gives CanSocketError its own std::error_category, with messages and mappings onto the standard
 * errc conditions. It also checks interface names before they reach the system.
 */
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
  // Lets callers test against std::errc, so NameTooLong and NameContainsNul both compare equal to
  // std::errc::invalid_argument.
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
    // A value outside the enumeration maps to a condition in this same category.
    return {code, *this};
  }
};

}  // namespace

const std::error_category& can_socket_category() noexcept {
  // There is one static instance, so every code made by make_error_code shares the same category
  // object, and std::error_code compares categories by address.
  static const CanSocketCategory category;
  return category;
}

// Length is checked first, so a 20-byte name containing a zero byte reports NameTooLong. An empty
// name passes.
std::error_code check_interface_name(std::string_view name) noexcept {
  if (name.size() >= IFNAMSIZ) return CanSocketError::NameTooLong;
  if (name.find('\0') != std::string_view::npos) return CanSocketError::NameContainsNul;
  return {};
}

}  // namespace canopen
