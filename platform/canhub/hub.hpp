// The hub: the CAN buses of one device and their link state, served over Unix sockets in one
// directory from a single-threaded poll loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_socket.hpp"
#include "link_request.hpp"
#include "options.hpp"

namespace canhub {

using Clock = std::chrono::steady_clock;

// A packet on its way to a member once the wire has carried it (only while pacing).
struct WireFrame {
  Clock::time_point deliver_at;
  std::uint64_t sender = 0;
  std::string bytes;
};

struct Bus {
  std::string name;
  std::uint32_t index = 0;  // interface index, from 1 in --bus order
  bool up = false;
  std::uint32_t bitrate = 0;
  std::uint32_t sample_point = 0;
  std::uint32_t restart_ms = 0;
  bool bus_off = false;
  std::optional<Clock::time_point> restart_at;  // bus-off with a restart delay
  bool paced = false;
  std::deque<WireFrame> wire;  // paced frames, in delivery order
  Clock::time_point wire_free_at{};
  Clock::time_point last_paced_frame{};  // when a paced frame last came in
  std::uint64_t dropped = 0;   // invalid packets from members
  std::uint64_t gated = 0;     // host frames discarded while the link was down or bus-off
  std::uint64_t overflow = 0;  // frames lost to a member that did not read

  // Whether frames reach and leave the device's own sockets.
  bool host_traffic() const { return up && !bus_off; }
};

enum class Role { device, peer, netlink, admin };

// A member, a netlink client or an admin client; input, output and input_closed are the admin
// client's.
struct Connection : platform::LineConnection {
  Role role = Role::device;
  std::size_t bus = 0;              // device and peer members
  std::deque<std::string> packets;  // packet sockets: replies or frames not yet sent
};

struct Listener {
  int fd = -1;
  Role role = Role::device;
  std::size_t bus = 0;
  std::string path;
};

class Hub {
 public:
  Hub() = default;
  ~Hub();  // closes every socket and removes the socket files
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Creates the buses and binds every socket; on failure, what went wrong.
  std::optional<std::string> open(const Options& options);

  // Serves until SIGTERM or SIGINT; the caller blocks both beforehand. Returns the exit status.
  int run();

 private:
  std::optional<std::string> listen_on(const std::string& path, int type, Role role,
                                       std::size_t bus);
  void accept_from(const Listener& listener);
  void read_member(std::uint64_t id, Connection& member);
  void read_netlink(Connection& conn);
  void read_admin(Connection& conn);
  void write_pending(Connection& conn);
  void queue_packet(Connection& conn, std::string bytes, Bus* bus);
  void receive_frame(std::size_t bus_index, std::uint64_t sender, std::string bytes);
  void deliver(Bus& bus, std::uint64_t sender, const std::string& bytes);
  void run_timers(Clock::time_point now);
  // Whether the loop polls without sleeping: while a paced bus (for benchmarks) has frames on its
  // wire or took one in the last few milliseconds. Waking from a sleep takes longer here than a
  // frame lasts at 1 Mbit/s, so a sleeping hub would make the wire slower than its bit rate and
  // add its wake-ups to every exchange; a paced bus gone quiet sleeps again.
  bool busy_paced(Clock::time_point now) const;
  std::optional<Clock::time_point> next_deadline() const;
  void close_connection(Connection& conn);

  int answer_link_request(const LinkRequest& request);
  std::string execute(std::string_view line);
  Bus* find_bus(std::string_view name);
  void set_link(Bus& bus, bool up);
  void enter_bus_off(Bus& bus);
  void flush_wire(Bus& bus);

  std::vector<Bus> buses_;
  std::vector<Listener> listeners_;
  std::map<std::uint64_t, Connection> connections_;  // by join order
  std::uint64_t next_id_ = 1;
  std::vector<std::string> log_;
  std::vector<char> packet_buffer_;
  int signal_fd_ = -1;
};

}  // namespace canhub
