// The CAN socket's own failures, as std::error_code values beside the operating system's.
#pragma once

#include <string_view>
#include <system_error>

#include "odstore/codec.hpp"

namespace canopen {

enum class CanSocketError {
  NameTooLong = 1,  // an interface name of 16 bytes or more (invalid input)
  NameContainsNul,  // an interface name with a zero byte (invalid input)
  NameInvalidUtf8,  // the interface's name is not UTF-8 (invalid data)
  HubProtocol,      // the hub's admin socket answered something unexpected
};

const std::error_category& can_socket_category() noexcept;

inline std::error_code make_error_code(CanSocketError error) noexcept {
  return {static_cast<int>(error), can_socket_category()};
}

// The checks every interface name passes before it reaches the system: shorter than 16 bytes
// (IFNAMSIZ with its terminating zero) and no zero byte.
std::error_code check_interface_name(std::string_view name) noexcept;

using odstore::is_valid_utf8;

}  // namespace canopen

template <>
struct std::is_error_code_enum<canopen::CanSocketError> : std::true_type {};
