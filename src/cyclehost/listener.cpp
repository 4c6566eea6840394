/*
 * Opens the IDE's listening TCP socket on every IPv4 address and builds the server that answers
 * the PLC service's calls on it; the descriptor from bind_listener is handed to IdeServer.
 */
#include "listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "erpc/server.hpp"
#include "ide_service.hpp"

namespace cyclehost {

common::Result<int, std::string> bind_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    // errno is saved first because close may overwrite it before the text is built.
    const int error = errno;
    ::close(fd);
    return common::fail(fmt::format("{} (os error {})", std::strerror(error), error));
  }
  return fd;
}

// table_ is declared before server_, so the method table is fully built before the server is
// constructed over it.
IdeServer::IdeServer(int listener, PlcService& service, erpc::ConnectionLimits limits)
    : table_(make_ide_service(service)), server_(listener, table_, limits) {}

}  // namespace cyclehost
