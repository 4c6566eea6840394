// The CAN hub for tests: a canhub process serving buses in a directory, a member of a bus that
// sends and receives 16-byte frames (a peer on the wire or the device's own socket), and the
// hub's admin channel.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/stand_in.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// One Linux can_frame as the hub carries it.
struct RawCanFrame {
  std::uint32_t can_id = 0;  // the identifier with the EFF (bit 31), RTR (30) and ERR (29) flags
  std::uint8_t len = 0;
  std::uint8_t len8_dlc = 0;
  std::array<std::uint8_t, 8> data{};

  // A data frame with `bytes` (at most 8) and the flags already in `can_id`.
  static RawCanFrame make(std::uint32_t can_id, std::initializer_list<std::uint8_t> bytes);
  std::string encode() const;  // 16 bytes, can_id little-endian
  static std::optional<RawCanFrame> decode(std::string_view bytes);  // nullopt unless 16 bytes

  bool operator==(const RawCanFrame&) const = default;
};
std::ostream& operator<<(std::ostream& out, const RawCanFrame& frame);

// A packet and when the hub sent it: the kernel's stamp on the receiving socket, brought onto
// the steady clock. Unlike the time it is read, it leaves out how long the reader took to get to
// it.
struct TimedPacket {
  std::string bytes;
  std::chrono::steady_clock::time_point sent;
};

// A connected Unix SOCK_SEQPACKET socket: one packet per send, one per receive. Every packet
// received carries the time it was sent.
class SeqPacketSocket {
 public:
  explicit SeqPacketSocket(const std::string& path);  // throws std::runtime_error
  ~SeqPacketSocket();
  SeqPacketSocket(SeqPacketSocket&& other) noexcept;
  SeqPacketSocket& operator=(SeqPacketSocket&& other) noexcept;

  void send_raw(std::string_view bytes);  // throws std::runtime_error
  // The next packet (up to 64 KiB), or nullopt when none arrives within `timeout`.
  std::optional<std::string> recv_raw(std::chrono::milliseconds timeout = 10s);
  std::optional<TimedPacket> recv_raw_timed(std::chrono::milliseconds timeout = 10s);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A frame and when the hub sent it (TimedPacket).
struct TimedFrame {
  RawCanFrame frame;
  std::chrono::steady_clock::time_point sent;
};

// A member of a bus: DIR/<bus>.peer for another node on the wire, DIR/<bus> for the device.
class CanPeer : public SeqPacketSocket {
 public:
  using SeqPacketSocket::SeqPacketSocket;
  void send(const RawCanFrame& frame) { send_raw(frame.encode()); }
  // The next frame; nullopt on timeout (or a packet that is not 16 bytes).
  std::optional<RawCanFrame> recv(std::chrono::milliseconds timeout = 10s);
  std::optional<TimedFrame> recv_timed(std::chrono::milliseconds timeout = 10s);
};

// Path of the canhub program of this build.
std::string canhub_path();

struct CanHubOptions {
  std::string dir;                         // created when missing
  std::vector<std::string> buses{"can0"};  // interface indexes 1, 2, ... in this order
  std::string executable = canhub_path();
  std::chrono::milliseconds start_timeout{5000};  // until it prints "ready"
};

// The hub's process: stop(), pid() and output() as StandIn has them.
class CanHub : public StandIn {
 public:
  using Options = CanHubOptions;

  // Starts the hub and waits for "ready"; throws std::runtime_error with its output on failure.
  explicit CanHub(Options options);

  const std::string& dir() const { return options_.dir; }
  std::string device_path(std::string_view bus) const { return dir() + "/" + std::string(bus); }
  std::string peer_path(std::string_view bus) const { return device_path(bus) + ".peer"; }
  std::string netlink_path() const { return dir() + "/netlink"; }
  std::string admin_path() const { return dir() + "/admin"; }

  CanPeer device(std::string_view bus) const { return CanPeer(device_path(bus)); }
  CanPeer peer(std::string_view bus) const { return CanPeer(peer_path(bus)); }
  // One admin command: the reply lines, the last one "ok" or "error ...".
  std::vector<std::string> admin(std::string_view line) const;
  // `state BUS` as key -> value; throws std::runtime_error when the hub answers an error.
  std::map<std::string, std::string> state(std::string_view bus) const;

 private:
  Options options_;
};

// Sends `line` to the admin socket at `path`; returns the reply lines up to and including the
// final "ok" or "error ...". Throws std::runtime_error on a socket failure or timeout.
std::vector<std::string> canhub_admin(const std::string& path, std::string_view line,
                                      std::chrono::milliseconds timeout = 5000ms);

// Runs canhub with `args` to its end: exit status and everything it printed. For start-up
// failures; a hub that starts is ended after `timeout` (status 128 + SIGKILL).
std::pair<int, std::string> run_canhub(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = 5000ms);

}  // namespace testsupport
