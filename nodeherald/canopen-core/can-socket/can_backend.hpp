// Where CAN sockets and link requests go: the kernel's SocketCAN and rtnetlink, or the CAN hub
// that stands in for them on machines without CAN (the environment variable CANHUB_DIR names
// the hub's directory). Only the two system-call layers below differ between the two; the frame
// codec, the netlink messages and the reply decoding above them are the same. The process
// chooses once, at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "canopen-core/can-socket/unique_fd.hpp"
#include "canopen-core/netlink_codec.hpp"

namespace canopen {

// A CAN socket bound to one interface, not yet registered with any runtime. Non-blocking and
// close-on-exec.
struct CanInterfaceSocket {
  UniqueFd fd;
  std::uint32_t index = 0;
  std::string name;
};

class CanBackend {
 public:
  enum class Kind { SocketCan, Hub };

  // How long a link request waits for its acknowledgement, and the hub's admin socket for its
  // answer.
  static constexpr std::chrono::seconds reply_timeout{5};

  static CanBackend socketcan() { return CanBackend(Kind::SocketCan, {}, {}); }
  static CanBackend hub(std::string dir) { return CanBackend(Kind::Hub, std::move(dir), {}); }
  // The hub when CANHUB_DIR names a directory, else SocketCAN.
  static CanBackend from_environment();

  Kind kind() const noexcept { return kind_; }
  const std::string& hub_dir() const noexcept { return hub_dir_; }
  // The line start-up logs: "CAN backend: SocketCAN" or "CAN backend: hub at <dir>".
  std::string description() const;

  // Opens a raw CAN socket on interface `name` and binds it. The name is checked first (the
  // same in both modes): CanSocketError::NameTooLong for 16 bytes or more,
  // CanSocketError::NameContainsNul for a zero byte. SocketCAN: socket(PF_CAN, SOCK_RAW,
  // CAN_RAW), SIOCGIFINDEX, the name read back by index (CanSocketError::NameInvalidUtf8 when it
  // is not UTF-8), bind to a sockaddr_can. Hub: the index from the admin socket's `state`
  // (ENODEV for a bus it does not serve), then a SOCK_SEQPACKET connection to <dir>/<name>.
  Result<CanInterfaceSocket, std::error_code> open_can_socket(std::string_view name) const;

  // Sends one netlink request and decodes its reply: NETLINK_ROUTE on a socket whose port id the
  // kernel chooses, or a SOCK_SEQPACKET connection to <dir>/netlink. Waits at most
  // reply_timeout ("No ack received" after it); a fresh socket per call, so calls from several
  // threads at once are independent.
  Result<void, CanNetlinkError> exchange_netlink(std::span<const std::uint8_t> request) const;

 private:
  CanBackend(Kind kind, std::string hub_dir, std::string note)
      : kind_(kind), hub_dir_(std::move(hub_dir)), note_(std::move(note)) {}

  Kind kind_;
  std::string hub_dir_;
  std::string note_;  // why the environment did not select the hub, when it named something
};

// The backend of this process, chosen from the environment on the first call of either
// function; later changes to the environment do not change it.
const CanBackend& selected_can_backend();
// Makes the choice (when not made yet) and returns the line to log at INFO.
std::string select_can_backend();

}  // namespace canopen
