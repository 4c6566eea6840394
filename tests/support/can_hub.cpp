/*
 * Builds and parses the 16-byte frames the hub carries, and wraps the sockets and processes that
 * tests use to reach the hub. SeqPacketSocket owns one connected Unix descriptor. It asks for
 * kernel send stamps before any traffic and turns each stamp into a steady-clock time. CanPeer
 * adds RawCanFrame encoding on top of it. CanHub builds the hub's command line from its options
 * and passes it to start. admin and state go through the admin socket in the hub's directory.
 * run_canhub instead runs the program to its end and returns its status and output.
 */
#include "support/can_hub.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "support/stand_in.hpp"

#ifndef CANHUB_PATH
#error "CANHUB_PATH must name the canhub program"
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The text comes from errno at the moment of the call, so this must be built before any other
// system call can overwrite errno.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

RawCanFrame RawCanFrame::make(std::uint32_t can_id, std::initializer_list<std::uint8_t> bytes) {
  // Eight bytes fill the data array, so a longer list is refused rather than cut; data bytes past
  // len stay zero.
  if (bytes.size() > 8) throw std::invalid_argument("more than 8 data bytes");
  RawCanFrame frame;
  frame.can_id = can_id;
  frame.len = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), frame.data.begin());
  return frame;
}

std::string RawCanFrame::encode() const {
  // Layout: bytes 0-3 hold can_id little-endian, byte 4 holds len, bytes 5 and 6 stay zero, byte 7
  // holds len8_dlc, and bytes 8-15 hold all eight data bytes whatever len says. For can_id 0x123
  // and bytes {1, 2}: 23 01 00 00 02 00 00 00 01 02 00 00 00 00 00 00.
  std::string out(16, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(can_id >> (8 * i));
  out[4] = static_cast<char>(len);
  out[7] = static_cast<char>(len8_dlc);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<char>(data[i]);
  return out;
}

std::optional<RawCanFrame> RawCanFrame::decode(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  RawCanFrame frame;
  // byte(3) is widened first because a uint8_t promotes to int, and shifting 0x80 or more left by
  // 24 would reach the int's sign bit.
  frame.can_id = byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
  frame.len = byte(4);
  frame.len8_dlc = byte(7);
  for (std::size_t i = 0; i < 8; ++i) frame.data[i] = byte(8 + i);
  return frame;
}

std::ostream& operator<<(std::ostream& out, const RawCanFrame& frame) {
  // The text is built in a private stream so the hex, uppercase and fill settings do not stick to
  // the caller's stream; all eight data bytes are printed, not only len of them.
  std::ostringstream text;
  text << "can_id=0x" << std::hex << std::uppercase << frame.can_id << std::dec
       << " len=" << int{frame.len} << " data=";
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    text << std::setw(2) << std::setfill('0') << std::hex << int{frame.data[i]};
  }
  return out << text.str();
}

SeqPacketSocket::SeqPacketSocket(const std::string& path)
    : fd_(connect_unix(path, SOCK_SEQPACKET)) {
  // Set before anything is sent to it: the kernel stamps a packet when it is sent, and only for
  // a receiver that asked for it then.
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    // The error is built before close so its text describes the setsockopt failure; the descriptor
    // is closed here because a throwing constructor never runs the destructor.
    const auto error = system_error("SO_TIMESTAMPNS");
    ::close(fd_);
    throw error;
  }
}

SeqPacketSocket::~SeqPacketSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object is left with -1, so only one destructor closes the descriptor.
SeqPacketSocket::SeqPacketSocket(SeqPacketSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SeqPacketSocket& SeqPacketSocket::operator=(SeqPacketSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SeqPacketSocket::send_raw(std::string_view bytes) {
  // MSG_NOSIGNAL makes a vanished receiver give an error return instead of SIGPIPE; a send of
  // fewer bytes than asked also throws.
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(bytes.size())) throw system_error("send");
}

std::optional<std::string> SeqPacketSocket::recv_raw(std::chrono::milliseconds timeout) {
  auto packet = recv_raw_timed(timeout);
  if (!packet) return std::nullopt;
  return std::move(packet->bytes);
}

std::optional<TimedPacket> SeqPacketSocket::recv_raw_timed(std::chrono::milliseconds timeout) {
  if (!wait_readable(fd_, Clock::now() + timeout)) return std::nullopt;
  TimedPacket packet{std::string(64 * 1024, '\0'), {}};
  iovec data{packet.bytes.data(), packet.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &message, 0);
  if (n < 0) throw system_error("recvmsg");
  packet.bytes.resize(static_cast<std::size_t>(n));
  // The stamp is on the real-time clock: how long ago that was, taken from now on the steady
  // clock. Without a stamp, now.
  const auto now = Clock::now();
  const auto real_now = std::chrono::system_clock::now();
  packet.sent = now;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const auto real_sent = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    // Example: a stamp 3 ms before real_now gives sent = steady now minus 3 ms. A stamp later than
    // real_now, as after the real-time clock steps back, is clamped so sent never falls after now.
    packet.sent = now - std::max(real_now - real_sent, std::chrono::system_clock::duration{0});
  }
  return packet;
}

std::optional<RawCanFrame> CanPeer::recv(std::chrono::milliseconds timeout) {
  const auto packet = recv_raw(timeout);
  if (!packet) return std::nullopt;
  // A packet of any length other than 16 gives nullopt, the same result a timeout gives.
  return RawCanFrame::decode(*packet);
}

std::optional<TimedFrame> CanPeer::recv_timed(std::chrono::milliseconds timeout) {
  const auto packet = recv_raw_timed(timeout);
  if (!packet) return std::nullopt;
  const auto frame = RawCanFrame::decode(packet->bytes);
  if (!frame) return std::nullopt;
  return TimedFrame{*frame, packet->sent};
}

std::string canhub_path() {
  return CANHUB_PATH;
}

CanHub::CanHub(Options options) : options_(std::move(options)) {
  // An empty directory is refused before any directory is created or any process started.
  if (options_.dir.empty()) throw std::invalid_argument("CanHub: empty directory");
  std::filesystem::create_directories(options_.dir);
  // Example: dir "/tmp/h" with buses {"can0", "can1"} gives executable --dir /tmp/h --bus can0
  // --bus can1.
  std::vector<std::string> args{options_.executable, "--dir", options_.dir};
  for (const auto& bus : options_.buses) {
    args.emplace_back("--bus");
    args.push_back(bus);
  }
  start(args, "canhub", options_.start_timeout);
}

std::vector<std::string> CanHub::admin(std::string_view line) const {
  return canhub_admin(admin_path(), line);
}

std::map<std::string, std::string> CanHub::state(std::string_view bus) const {
  const auto reply = admin("state " + std::string(bus));
  // A good reply is exactly two lines, the key-value line and then "ok"; anything else throws with
  // the last line as its message.
  if (reply.size() != 2 || reply.back() != "ok") {
    throw std::runtime_error("state " + std::string(bus) + ": " + reply.back());
  }
  return key_values(reply.front());
}

std::vector<std::string> canhub_admin(const std::string& path, std::string_view line,
                                      std::chrono::milliseconds timeout) {
  return control_request(path, line, timeout);
}

std::pair<int, std::string> run_canhub(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{canhub_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto [pid, fd] = spawn_with_output(argv, "canhub");
  const auto deadline = Clock::now() + timeout;
  std::string output;
  char chunk[4096];
  bool ended = false;  // its output ended, so it is exiting
  // Reading stops at end of output or an error (n <= 0), or when the deadline passes with nothing
  // readable.
  while (!ended && wait_readable(fd, deadline)) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) ended = true;
    if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
  }
  // A process whose output has ended gets up to five more seconds; one still running at the
  // deadline is reaped with a deadline of now. Output still left on the pipe is added before the
  // descriptor closes.
  const int status = reap(pid, ended ? Clock::now() + 5s : Clock::now());
  drain(fd, output);
  ::close(fd);
  return {status, output};
}

}  // namespace testsupport
