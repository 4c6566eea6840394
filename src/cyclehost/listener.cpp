#include "listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "erpc/server.hpp"
#include "ide_service.hpp"

namespace cyclehost {

namespace {

constexpr logging::Target kLog{"cyclehost"};

}  // namespace

odstore::Result<int, std::string> bind_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return odstore::fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return odstore::fail(fmt::format("{} (os error {})", std::strerror(error), error));
  }
  return fd;
}

bool start_ide_thread(int listener, PlcService& service) noexcept {
  try {
    // Never destroyed: the thread serves it for the life of the process.
    const auto* table = new erpc::Service(make_ide_service(service));
    std::thread([listener, table] { erpc::run_erpc_server(listener, *table); }).detach();
    return true;
  } catch (...) {
    kLog.error("Could not start the IDE thread",
               logging::field("error", logging::current_exception_text()));
    return false;
  }
}

}  // namespace cyclehost
