#include "canopen-core/can-socket/can_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"

namespace canopen {

namespace {

constexpr logging::Target log_target("canopen::can_socket");

using boost::asio::posix::stream_descriptor;

// A zero-length read on a connected packet socket: either an empty packet or the other end
// closing. Only the latter leaves the socket hung up.
bool peer_closed(int fd) noexcept {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace

Result<CanSocket, std::error_code> CanSocket::open(boost::asio::any_io_executor executor,
                                                   std::string_view name) {
  return open(std::move(executor), name, selected_can_backend());
}

Result<CanSocket, std::error_code> CanSocket::open(boost::asio::any_io_executor executor,
                                                   std::string_view name,
                                                   const CanBackend& backend) {
  auto opened = backend.open_can_socket(name);
  if (!opened) return fail(opened.error());
  stream_descriptor descriptor(std::move(executor));
  boost::system::error_code ec;
  descriptor.assign(opened->fd.get(), ec);
  if (ec) return fail(std::error_code(ec));  // the UniqueFd still owns and closes it
  opened->fd.release();
  log_target.debug("CAN socket open", logging::field("interface", opened->name),
                   logging::field("index", opened->index));
  return CanSocket(std::move(descriptor), opened->index, std::move(opened->name));
}

void CanSocket::cancel() noexcept {
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
}

boost::asio::awaitable<Result<CanFrame, std::error_code>> CanSocket::recv() {
  // Asio's read tries the socket first only while it may hold data (after a readiness event, until
  // a read would block) and otherwise waits for the next event without re-arming the descriptor:
  // a frame costs the wake-up, its read and one read that would block. One byte more than a
  // frame, so that a longer packet (read(2) drops the rest of it) reads as the wrong size.
  std::array<std::uint8_t, CanFrame::raw_size + 1> buffer{};
  auto [error, n] = co_await descriptor_.async_read_some(
      boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error == boost::asio::error::eof) {
    // A zero-length read: an empty packet, or the other end gone.
    if (peer_closed(descriptor_.native_handle()))
      co_return fail(std::make_error_code(std::errc::connection_reset));
    co_return fail(make_error_code(CanFrameError::BadFrame));
  }
  if (error) co_return fail(std::error_code(error));
  if (n != CanFrame::raw_size) co_return fail(make_error_code(CanFrameError::BadFrame));
  CanFrame::Raw raw;
  std::copy_n(buffer.begin(), raw.size(), raw.begin());
  co_return CanFrame::from_raw(raw);
}

boost::asio::awaitable<Result<std::size_t, std::error_code>> CanSocket::send_frames(
    std::span<const CanFrame> frames) {
  std::size_t written = 0;
  for (const CanFrame& frame : frames) {
    const CanFrame::Raw bytes = frame.raw();
    for (;;) {
      const ssize_t n = ::send(descriptor_.native_handle(), bytes.data(), bytes.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        // A packet socket takes the whole frame or nothing.
        if (static_cast<std::size_t>(n) != bytes.size()) {
          co_return fail(std::make_error_code(std::errc::io_error));
        }
        written += bytes.size();
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return fail(std::error_code(errno, std::system_category()));
      }
      boost::system::error_code ec;
      co_await descriptor_.async_wait(stream_descriptor::wait_write,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return fail(std::error_code(ec));
    }
  }
  co_return written;
}

}  // namespace canopen
