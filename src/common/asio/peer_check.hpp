// Who serves a Unix socket. The change-notification socket lives in a world-writable directory
// (/tmp), where any user may bind a name first: a daemon believes only a server running as root
// or as its own user.
#pragma once

#include <string_view>

#include "common/error/error.hpp"
#include "common/result.hpp"

namespace common {

// Checks the credentials of the process at the other end of the connected Unix socket `socket`
// (a native handle). Fails, naming `path`, when they cannot be read or belong to a user that is
// neither root nor this process's effective user.
common::Result<void, Error> check_socket_peer(int socket, std::string_view path);

}  // namespace common
