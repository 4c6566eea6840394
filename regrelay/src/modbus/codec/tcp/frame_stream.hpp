// A connected TCP stream read through a 1024-byte buffer, with optional deadlines, as both TCP
// codecs read and write it. Failures are the system errors of the socket; a passed deadline is
// std::errc::timed_out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "modbus/transport.hpp"

namespace modbus::tcp {

class FrameStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  explicit FrameStream(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // Fills `out` from the buffer alone when it holds that much; false, taking nothing, otherwise.
  // A request that arrived whole is then read without waiting at all.
  bool take(std::span<std::uint8_t> out) noexcept;
  // Fills `out` completely, from the buffer first and then from the socket.
  boost::asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out,
                                                     Deadline deadline);
  // Reads and drops `count` bytes.
  boost::asio::awaitable<std::error_code> skip(std::size_t count, Deadline deadline);
  // Writes every byte; a write that accepts none is an error.
  boost::asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Ends the connection both ways; later reads and writes fail.
  void close() noexcept;
  bool is_open() const noexcept { return socket_.is_open(); }

 private:
  // Refills the empty buffer with whatever one read gives.
  boost::asio::awaitable<std::error_code> fill(Deadline deadline);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::array<std::uint8_t, 1024> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The CodecError of a failed read or write: an I/O error, "TimedOut" when the deadline passed.
CodecError io_failure(std::error_code error);

}  // namespace modbus::tcp
