/*
 * Simulates CAN buses over Unix sockets in one ppoll loop. Each bus has a device listener and a
 * peer listener, and the netlink and admin listeners are shared by all buses. A frame read from a
 * member is checked and gated, then either delivered at once to the bus's other members or, on a
 * paced bus, put on the bus's wire with a delivery time derived from the bitrate. run_timers
 * delivers due wire frames and ends timed bus-off states. Connections are only marked closed
 * during a turn and are erased at its end, so references and ids stay usable while handlers run.
 */
#include "hub.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame.hpp"

namespace canhub {

namespace {

// Beyond this limit, queue_packet drops the packet and counts it in the bus's overflow.
constexpr std::size_t kMaxQueuedPackets = 4096;  // per member; beyond it frames are lost
// Once a paced bus holds this many frames on its wire, its members are not read until run_timers
// drains some.
constexpr std::size_t kMaxWireFrames = 256;      // paced frames per bus before reading pauses
// At most this many packets are read from one connection per turn, so one busy member cannot hold
// up the others.
constexpr std::size_t kMaxPacketsPerTurn = 64;   // fairness between members
constexpr std::size_t kMaxAdminLine = 64 * 1024;
constexpr std::size_t kMaxPacket = 64 * 1024;
// How long a paced bus keeps the loop polling after its last frame came in.
constexpr auto kPacedPolling = std::chrono::milliseconds(2);

// Whether the other end of `fd` has gone: a zero-length read is either that or an empty packet.
bool peer_hung_up(int fd) {
  // A zero timeout only checks; POLLRDHUP must be asked for to be reported.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Hub::~Hub() {
  for (auto& [id, conn] : connections_) {
    if (conn.fd >= 0) ::close(conn.fd);
  }
  for (const auto& listener : listeners_) {
    ::close(listener.fd);
    ::unlink(listener.path.c_str());
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

std::optional<std::string> Hub::listen_on(const std::string& path, int type, Role role,
                                          std::size_t bus) {
  int fd = -1;
  if (auto err = platform::bind_unix(path, type, "socket path", fd)) return err;
  // Recorded before listen, so the destructor unlinks the path even if listen fails.
  listeners_.push_back({fd, role, bus, path});  // from here on removed by the destructor
  return platform::listen_unix(fd, path, 64);
}

std::optional<std::string> Hub::open(const Options& options) {
  for (std::size_t i = 0; i < options.buses.size(); ++i) {
    Bus bus;
    bus.name = options.buses[i];
    // Indices start at 1, matching the indices of link requests in answer_link_request.
    bus.index = static_cast<std::uint32_t>(i + 1);
    buses_.push_back(std::move(bus));
  }
  for (std::size_t i = 0; i < buses_.size(); ++i) {
    const std::string base = options.dir + "/" + buses_[i].name;
    if (auto err = listen_on(base, SOCK_SEQPACKET, Role::device, i)) return err;
    if (auto err = listen_on(base + ".peer", SOCK_SEQPACKET, Role::peer, i)) return err;
  }
  if (auto err = listen_on(options.dir + "/netlink", SOCK_SEQPACKET, Role::netlink, 0)) return err;
  if (auto err = listen_on(options.dir + "/admin", SOCK_STREAM, Role::admin, 0)) return err;

  return platform::open_stop_signals(signal_fd_);
}

int Hub::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;  // connection id per entry of fds; 0 for the others
  for (;;) {
    fds.clear();
    ids.clear();
    // The layout is the signal descriptor at 0, then one entry per listener, then the connections;
    // the handling after ppoll relies on this order.
    fds.push_back({signal_fd_, POLLIN, 0});
    ids.push_back(0);
    for (const auto& listener : listeners_) {
      fds.push_back({listener.fd, POLLIN, 0});
      ids.push_back(0);
    }
    for (const auto& [id, conn] : connections_) {
      short events = 0;
      switch (conn.role) {
        case Role::device:
        case Role::peer: {
          const Bus& bus = buses_[conn.bus];
          // A device or peer is read whatever its own queue holds; a netlink connection stops
          // being read while its reply queue is full, since each request makes one reply.
          if (!(bus.paced && bus.wire.size() >= kMaxWireFrames)) events |= POLLIN;
          if (!conn.packets.empty()) events |= POLLOUT;
          break;
        }
        case Role::netlink:
          if (conn.packets.size() < kMaxQueuedPackets) events |= POLLIN;
          if (!conn.packets.empty()) events |= POLLOUT;
          break;
        case Role::admin:
          events = platform::poll_events(conn, kMaxAdminLine);
          break;
      }
      // A member with nothing to wait for is left out of this turn (poll ignores a negative
      // descriptor): its hang-up would otherwise wake the loop again and again while its bus's
      // wire is full.
      fds.push_back({events == 0 ? -1 : conn.fd, events, 0});
      ids.push_back(id);
    }

    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    // Zero timeout while a paced bus is busy, so wire frames go out close to their time; otherwise
    // the wait lasts until the next deadline, and a null timeout waits without limit.
    if (busy_paced(Clock::now())) {
      timeout_ptr = &timeout;  // zero
    } else if (const auto deadline = next_deadline()) {
      // A past deadline counts as zero; a wait of 1.5 ms becomes tv_sec 0 and tv_nsec 1500000.
      const auto wait = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout_ptr = &timeout;
    }
    if (::ppoll(fds.data(), fds.size(), timeout_ptr, nullptr) < 0) {
      // An interrupted poll just starts the turn again with fresh descriptors.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "canhub: poll: %s\n", std::strerror(errno));
      return 1;
    }

    if (fds[0].revents != 0 && platform::stop_signal_read(signal_fd_)) return 0;
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (fds[1 + i].revents != 0) accept_from(listeners_[i]);
    }
    for (std::size_t i = 1 + listeners_.size(); i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up by id and checked for closed, since handlers earlier in this turn, e.g. a failed
      // send in deliver, may have closed it.
      const auto it = connections_.find(ids[i]);
      if (it == connections_.end() || it->second.closed) continue;
      Connection& conn = it->second;
      // Pending output is written before new input is read, so queued packets drain first.
      if ((fds[i].revents & POLLOUT) != 0) write_pending(conn);
      if (conn.closed) continue;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        switch (conn.role) {
          case Role::device:
          case Role::peer:
            read_member(it->first, conn);
            break;
          case Role::netlink:
            read_netlink(conn);
            break;
          case Role::admin:
            read_admin(conn);
            break;
        }
      }
    }
    // Timers run after the I/O with a fresh time, then closed connections are erased.
    run_timers(Clock::now());
    platform::erase_closed(connections_);
  }
}

void Hub::accept_from(const Listener& listener) {
  for (;;) {
    // Accepts until the queue is empty; each connection takes its listener's role and bus.
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a client that gave up before we got to it
    Connection conn;
    conn.fd = fd;
    conn.role = listener.role;
    conn.bus = listener.bus;
    connections_.emplace(next_id_++, std::move(conn));
  }
}

void Hub::close_connection(Connection& conn) {
  conn.closed = true;  // the descriptor goes when the loop turn ends
  conn.packets.clear();
  conn.output.clear();
}

void Hub::read_member(std::uint64_t id, Connection& member) {
  for (std::size_t turn = 0; turn < kMaxPacketsPerTurn && !member.closed; ++turn) {
    Bus& bus = buses_[member.bus];
    if (bus.paced && bus.wire.size() >= kMaxWireFrames) return;
    // MSG_TRUNC reports a packet's real size, so one frame's room is enough to judge any packet.
    char frame[kFrameSize];
    // Asking for one frame's room with MSG_TRUNC still returns the packet's full length, so a
    // 20-byte packet yields n = 20 and is counted as dropped.
    const ssize_t n = ::recv(member.fd, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) close_connection(member);
      return;
    }
    // A zero-length read that is not a hang-up is an empty packet and is counted as dropped below.
    if (n == 0 && peer_hung_up(member.fd)) {
      close_connection(member);
      return;
    }
    if (static_cast<std::size_t>(n) != kFrameSize) {
      ++bus.dropped;
      continue;
    }
    receive_frame(member.bus, id, std::string(frame, kFrameSize));
  }
}

void Hub::receive_frame(std::size_t bus_index, std::uint64_t sender, std::string bytes) {
  Bus& bus = buses_[bus_index];
  // Invalid frames are counted in dropped, and frames from a device while host_traffic() is false
  // are counted in gated; neither reaches anyone.
  if (!is_valid_frame(bytes)) {
    ++bus.dropped;
    return;
  }
  const auto from = connections_.find(sender);
  if (from != connections_.end() && from->second.role == Role::device && !bus.host_traffic()) {
    ++bus.gated;
    return;
  }
  if (!bus.paced || bus.bitrate == 0) {
    deliver(bus, sender, bytes);
    return;
  }
  // The wire carries one frame at a time: each one starts when the one before has left.
  const auto bit_time = std::chrono::nanoseconds(static_cast<std::int64_t>(frame_bits(bytes)) *
                                                 1'000'000'000 / bus.bitrate);
  const auto now = Clock::now();
  bus.last_paced_frame = now;
  // Frames queue back to back, each one's deliver_at being the end of its own transmission, so
  // deliver_at never decreases along a wire.
  const auto start = std::max(now, bus.wire_free_at);
  bus.wire_free_at = start + std::chrono::duration_cast<Clock::duration>(bit_time);
  bus.wire.push_back({bus.wire_free_at, sender, std::move(bytes)});
}

// Reaches every open connection of the bus except the sender: peers always, devices only while
// host_traffic() holds.
void Hub::deliver(Bus& bus, std::uint64_t sender, const std::string& bytes) {
  const auto bus_index = static_cast<std::size_t>(&bus - buses_.data());
  for (auto& [id, conn] : connections_) {
    if (id == sender || conn.closed || conn.bus != bus_index) continue;
    if (conn.role == Role::peer || (conn.role == Role::device && bus.host_traffic())) {
      queue_packet(conn, bytes, &bus);
    }
  }
}

// Sends at once only when nothing is queued, so packets keep their order. A hard send error closes
// the connection, and a full queue drops the packet, counted only when a bus is given, which
// netlink replies do not give.
void Hub::queue_packet(Connection& conn, std::string bytes, Bus* bus) {
  if (conn.packets.empty()) {
    const ssize_t n = ::send(conn.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close_connection(conn);
      return;
    }
  }
  if (conn.packets.size() >= kMaxQueuedPackets) {
    if (bus != nullptr) ++bus->overflow;
    return;
  }
  conn.packets.push_back(std::move(bytes));
}

// Sends queued packets in order until the socket would block; the rest waits for the next POLLOUT.
void Hub::write_pending(Connection& conn) {
  if (conn.role == Role::admin) {
    platform::write_replies(conn);
    return;
  }
  while (!conn.packets.empty()) {
    const std::string& packet = conn.packets.front();
    const ssize_t n = ::send(conn.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection(conn);
      return;
    }
    conn.packets.pop_front();
  }
}

// Each request is parsed, applied through answer_link_request and answered with one reply queued
// on the same connection; the receive buffer is a member reused by every call.
void Hub::read_netlink(Connection& conn) {
  std::vector<char>& buffer = packet_buffer_;
  buffer.resize(kMaxPacket);
  for (std::size_t turn = 0; turn < kMaxPacketsPerTurn && !conn.closed; ++turn) {
    const ssize_t n = ::recv(conn.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) close_connection(conn);
      return;
    }
    if (n == 0 && peer_hung_up(conn.fd)) {
      close_connection(conn);
      return;
    }
    const std::span<const std::uint8_t> packet(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                               static_cast<std::size_t>(n));
    const int result = answer_link_request(parse_link_request(packet));
    const auto reply = encode_link_reply(packet, result);
    queue_packet(conn, std::string(reply.begin(), reply.end()), nullptr);
  }
}

void Hub::read_admin(Connection& conn) {
  platform::read_lines(conn, kMaxAdminLine,
                       [this](std::string_view line) { return execute(line); });
}

// True while a paced bus has frames on its wire or had one arrive within kPacedPolling, which
// keeps the loop polling with zero timeout.
bool Hub::busy_paced(Clock::time_point now) const {
  return std::any_of(buses_.begin(), buses_.end(), [now](const Bus& bus) {
    return bus.paced && (!bus.wire.empty() || now - bus.last_paced_frame < kPacedPolling);
  });
}

// The earliest bus-off restart or wire-head delivery time; the head is each wire's earliest frame
// because deliver_at never decreases along it.
std::optional<Clock::time_point> Hub::next_deadline() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& bus : buses_) {
    if (bus.restart_at) consider(*bus.restart_at);
    if (!bus.wire.empty()) consider(bus.wire.front().deliver_at);
  }
  return next;
}

void Hub::run_timers(Clock::time_point now) {
  for (auto& bus : buses_) {
    // A due restart ends the bus-off state; due wire frames are delivered in wire order.
    if (bus.restart_at && *bus.restart_at <= now) {
      bus.bus_off = false;
      bus.restart_at.reset();
    }
    while (!bus.wire.empty() && bus.wire.front().deliver_at <= now) {
      const WireFrame frame = std::move(bus.wire.front());
      bus.wire.pop_front();
      deliver(bus, frame.sender, frame.bytes);
    }
  }
}

// Delivers every wire frame regardless of its time; clearing wire_free_at lets the next paced
// frame start from the current time.
void Hub::flush_wire(Bus& bus) {
  while (!bus.wire.empty()) {
    const WireFrame frame = std::move(bus.wire.front());
    bus.wire.pop_front();
    deliver(bus, frame.sender, frame.bytes);
  }
  bus.wire_free_at = {};
}

}  // namespace canhub
