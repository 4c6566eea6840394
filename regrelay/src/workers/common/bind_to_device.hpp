// Binds a socket to one network interface, so that it sends and receives through that interface
// only.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace regrelay {

// The operating system's error when the binding fails.
inline std::error_code bind_to_device(int socket, const std::string& interface) noexcept {
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, interface.data(),
                   static_cast<socklen_t>(interface.size())) == 0)
    return {};
  return std::error_code(errno, std::generic_category());
}

}  // namespace regrelay
