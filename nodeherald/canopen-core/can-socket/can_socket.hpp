// A raw CAN socket bound to one interface, registered with an Asio executor. Readiness for
// reading and for writing is waited for separately, so one task may sit in recv() while another
// runs send_frames() on the same socket (both on the socket's executor, one at a time each).
// The broker shares one per interface between its receive and transmit loops (hold it in a
// std::shared_ptr); dropping it closes the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/socket_error.hpp"
#include "canopen-core/frame.hpp"

namespace canopen {

class CanSocket {
 public:
  // Opens interface `name` through the process's CAN backend (see CanBackend::open_can_socket
  // for the steps and their errors) and registers the socket with `executor`. Any failure
  // closes the socket.
  static Result<CanSocket, std::error_code> open(boost::asio::any_io_executor executor,
                                                 std::string_view name);
  // The same through a given backend.
  static Result<CanSocket, std::error_code> open(boost::asio::any_io_executor executor,
                                                 std::string_view name, const CanBackend& backend);

  CanSocket(CanSocket&&) noexcept = default;
  CanSocket& operator=(CanSocket&&) noexcept = default;

  // One frame, waiting until one arrives. A packet that is not exactly one 16-byte frame with at
  // most 8 data bytes is CanFrameError::BadFrame (nothing of it is used; the next call reads
  // the next packet). A hub that went away is std::errc::connection_reset; cancellation is
  // boost::asio::error::operation_aborted.
  boost::asio::awaitable<Result<CanFrame, std::error_code>> recv();

  // Writes the frames in order, one packet each, waiting for room as needed; returns the number
  // of bytes written (16 per frame). The first failed send ends the call with its error (frames
  // before it have gone out). `frames` must stay alive until the call completes.
  boost::asio::awaitable<Result<std::size_t, std::error_code>> send_frames(
      std::span<const CanFrame> frames);

  std::uint32_t interface_index() const noexcept { return index_; }
  const std::string& interface_name() const noexcept { return name_; }
  int native_handle() noexcept { return descriptor_.native_handle(); }
  // Ends any recv() or send_frames() waiting on this socket with operation_aborted.
  void cancel() noexcept;

 private:
  CanSocket(boost::asio::posix::stream_descriptor descriptor, std::uint32_t index, std::string name)
      : descriptor_(std::move(descriptor)), index_(index), name_(std::move(name)) {}

  boost::asio::posix::stream_descriptor descriptor_;
  std::uint32_t index_ = 0;
  std::string name_;
};

}  // namespace canopen
