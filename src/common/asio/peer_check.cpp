/*
 * Reads the peer's credentials from a connected Unix socket with SO_PEERCRED and accepts the peer
 * only when it runs as root or as this process's effective user.
 */
#include "common/asio/peer_check.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace common {

common::Result<void, Error> check_socket_peer(int socket, std::string_view path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return common::fail(
        Error("Cannot check who serves " + std::string(path), Error(std::strerror(errno))));
  // Compares with the effective uid, not the real one; uid 0 always passes.
  if (peer.uid != 0 && peer.uid != geteuid())
    return common::fail(Error("Refusing the change notification socket " + std::string(path) +
                              ": its server runs as user " + std::to_string(peer.uid) +
                              ", neither root nor this daemon's user"));
  return {};
}

}  // namespace common
