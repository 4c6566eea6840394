// The device's own backend: SocketCAN raw sockets and rtnetlink.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "canopen-core/can-socket/socket_error.hpp"
#include "canopen-core/can-socket/syscalls.hpp"

namespace canopen::detail {

Result<CanInterfaceSocket, std::error_code> socketcan_open(std::string_view name) {
  // No socket options: no filters (every frame of the interface) and, by default, not the
  // socket's own transmissions.
  UniqueFd fd(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
  if (!fd) return fail(os_error(errno));

  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), SIOCGIFINDEX, &request) < 0) return fail(os_error(errno));
  const auto index = static_cast<std::uint32_t>(request.ifr_ifindex);

  char buffer[IF_NAMESIZE] = {};
  if (::if_indextoname(index, buffer) == nullptr) return fail(os_error(errno));
  std::string actual_name(buffer);
  if (!is_valid_utf8(actual_name)) return fail(make_error_code(CanSocketError::NameInvalidUtf8));

  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return fail(os_error(errno));
  }
  return CanInterfaceSocket{std::move(fd), index, std::move(actual_name)};
}

Result<void, CanNetlinkError> socketcan_exchange(std::span<const std::uint8_t> request) {
  const auto deadline = Clock::now() + CanBackend::reply_timeout;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fail(CanNetlinkError::io(errno));
  // Port id 0: the kernel picks a free one, so requests running at the same time never collide.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    return fail(CanNetlinkError::io(errno));
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd.get(), request.data(), request.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) break;
    if (errno != EINTR) return fail(CanNetlinkError::io(errno));
  }
  return receive_ack(fd.get(), deadline);
}

}  // namespace canopen::detail
