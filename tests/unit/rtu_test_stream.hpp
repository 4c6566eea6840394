// A pseudo-terminal pair standing in for a serial line in RTU codec tests: the codec gets a
// ByteStream over the slave side (raw mode, as a serial port is set up), the test plays the other
// device on the master side.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "serial_port/byte_stream.hpp"

namespace rtu_test {

namespace asio = boost::asio;

class PtyStream final : public regrelay::ByteStream {
 public:
  PtyStream(asio::any_io_executor executor, int fd)
      : fd_(fd), executor_(executor), descriptor_(executor, fd) {}

  asio::any_io_executor executor() const override { return executor_; }

  asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    const std::size_t n = co_await descriptor_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(std::error_code(ec));
    co_return n;
  }

  asio::awaitable<common::Result<void, std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(descriptor_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(std::error_code(ec));
    co_return common::Result<void, std::error_code>{};
  }

  common::Result<void, std::error_code> clear_input() override {
    if (::tcflush(fd_, TCIFLUSH) != 0)
      return common::fail(std::error_code(errno, std::system_category()));
    return {};
  }

 private:
  int fd_;
  asio::any_io_executor executor_;
  asio::posix::stream_descriptor descriptor_;
};

// The far end of the line.
class PtyPeer {
 public:
  PtyPeer(asio::any_io_executor executor, int fd) : descriptor_(executor, fd) {}

  void write(const std::vector<std::uint8_t>& bytes) {
    boost::system::error_code ec;
    asio::write(descriptor_, asio::buffer(bytes), ec);
    if (ec) throw std::runtime_error("peer write: " + ec.message());
  }
  // Exactly `count` bytes, or what came before `timeout`.
  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t count,
                                                  std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out(count);
    std::size_t got = 0;
    asio::steady_timer timer(descriptor_.get_executor());
    timer.expires_after(timeout);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) descriptor_.cancel();
    });
    boost::system::error_code ec;
    got = co_await asio::async_read(descriptor_, asio::buffer(out),
                                    asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    out.resize(got);
    co_return out;
  }

 private:
  asio::posix::stream_descriptor descriptor_;
};

struct PtyPair {
  int master = -1;
  int slave = -1;

  PtyPair() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::system_error(errno, std::system_category(), "openpty");
    }
    for (int fd : {master, slave}) {
      termios tio{};
      ::tcgetattr(fd, &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(fd, TCSANOW, &tio);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
};

// The bytes that have arrived at `fd`'s side of the line and were not read yet.
inline int unread(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) throw std::system_error(errno, std::system_category());
  return count;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `body` on `io` for at most `limit`, rethrowing what it threw. False when it did not finish
// in time.
inline bool run_until_done(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                           std::chrono::steady_clock::duration limit) {
  bool finished = false;
  std::exception_ptr failure;
  auto task = [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  };
  asio::co_spawn(io, task(), [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return finished;
}

}  // namespace rtu_test
