/*
 * Routes CAN socket opening and netlink exchanges to the SocketCAN or hub system-call layer by the
 * stored kind. from_environment picks the hub only when CANHUB_DIR names an existing directory,
 * and selected_can_backend keeps that choice in a function-local static, so the first call fixes
 * it for the process.
 */
#include "canopen-core/can-socket/can_backend.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "canopen-core/can-socket/socket_error.hpp"
#include "canopen-core/can-socket/syscalls.hpp"

namespace canopen {

CanBackend CanBackend::from_environment() {
  const char* dir = std::getenv("CANHUB_DIR");
  // Unset or empty gives SocketCAN with no note, so description adds nothing in parentheses.
  if (dir == nullptr || *dir == '\0') return socketcan();
  struct stat st {};
  if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return hub(dir);
  // A path that stat cannot read, or a non-directory, falls back to SocketCAN but keeps the reason
  // as the note.
  return CanBackend(Kind::SocketCan, {}, std::string("CANHUB_DIR=") + dir + " is not a directory");
}

std::string CanBackend::description() const {
  if (kind_ == Kind::Hub) return "CAN backend: hub at " + hub_dir_;
  if (!note_.empty()) return "CAN backend: SocketCAN (" + note_ + ")";
  return "CAN backend: SocketCAN";
}

Result<CanInterfaceSocket, std::error_code> CanBackend::open_can_socket(
    std::string_view name) const {
  // Checked before dispatch, so both modes refuse the same names.
  if (const auto error = check_interface_name(name)) return fail(error);
  if (kind_ == Kind::Hub) return detail::hub_open(hub_dir_, name);
  return detail::socketcan_open(name);
}

Result<void, CanNetlinkError> CanBackend::exchange_netlink(
    std::span<const std::uint8_t> request) const {
  if (kind_ == Kind::Hub) return detail::hub_exchange(hub_dir_, request);
  return detail::socketcan_exchange(request);
}

const CanBackend& selected_can_backend() {
  // Initialized once, thread-safely, on first use.
  static const CanBackend backend = CanBackend::from_environment();
  return backend;
}

std::string select_can_backend() {
  return selected_can_backend().description();
}

}  // namespace canopen
