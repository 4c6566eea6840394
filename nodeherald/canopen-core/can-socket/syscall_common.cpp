/*
 * Waiting and reply reading shared by both backends. wait_readable polls a descriptor until a
 * fixed deadline, and receive_ack uses it to read one reply packet and hand it to
 * netlink::decode_ack.
 */
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "canopen-core/can-socket/syscalls.hpp"

namespace canopen::detail {

int wait_readable(int fd, Clock::time_point deadline) noexcept {
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than 0, which would end the wait
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

Result<void, CanNetlinkError> receive_ack(int fd, Clock::time_point deadline) {
  std::array<std::uint8_t, netlink::reply_buffer_size> buffer;
  for (;;) {
    const int ready = wait_readable(fd, deadline);
    if (ready == 0) return fail(CanNetlinkError::no_ack());
    if (ready < 0) return fail(CanNetlinkError::io(errno));
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_TRUNC: the packet's whole size comes back even when the buffer took less of it.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      // When readiness no longer holds, the loop retries against the same deadline, so the total
      // wait never passes it.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(CanNetlinkError::io(errno));
    }
    // Nothing at all: the other end went away without answering.
    if (n == 0) return fail(CanNetlinkError::no_ack());
    auto packet_size = static_cast<std::size_t>(n);
    const std::size_t taken = packet_size < buffer.size() ? packet_size : buffer.size();
    // If the socket did not report the full length, the size is raised past what was taken, so
    // decode_ack still sees the truncation.
    if ((msg.msg_flags & MSG_TRUNC) != 0 && packet_size <= taken) packet_size = taken + 1;
    return netlink::decode_ack(std::span(buffer.data(), taken), packet_size);
  }
}

}  // namespace canopen::detail
