/*
 * Wraps a TCP socket with a 1024-byte read buffer whose unread bytes lie between begin_ and end_.
 * read_exact and skip drain the buffer first and refill it with one socket read only once it is
 * empty, each refill racing a steady timer when a deadline is given. take copies from the buffer
 * alone and never waits. Failures come back as error codes, not exceptions, and close() empties
 * the buffer along with ending the socket.
 */
#include "modbus/codec/tcp/frame_stream.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace modbus::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Completions yield (error, result) tuples instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

FrameStream::FrameStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

asio::awaitable<std::error_code> FrameStream::fill(Deadline deadline) {
  // Only called once every buffered byte has been taken, so resetting both indices drops nothing
  // unread.
  begin_ = 0;
  end_ = 0;
  const auto space = asio::buffer(buffer_);
  if (!deadline) {
    auto [error, n] = co_await socket_.async_read_some(space, kNoThrow);
    if (error) co_return error;
    end_ = n;
    co_return std::error_code{};
  }
  timer_.expires_at(*deadline);
  auto first = co_await (socket_.async_read_some(space, kNoThrow) || timer_.async_wait(kNoThrow));
  // The timer finishing first cancels the read, and the call reports timed_out whatever the
  // timer's own result was.
  if (first.index() == 1) co_return std::make_error_code(std::errc::timed_out);
  auto [error, n] = std::get<0>(first);
  if (error) co_return error;
  end_ = n;
  co_return std::error_code{};
}

bool FrameStream::take(std::span<std::uint8_t> out) noexcept {
  // begin_ only advances up to end_, so the difference never underflows.
  if (end_ - begin_ < out.size()) return false;
  std::copy_n(buffer_.begin() + begin_, out.size(), out.begin());
  begin_ += out.size();
  return true;
}

asio::awaitable<std::error_code> FrameStream::read_exact(std::span<std::uint8_t> out,
                                                         Deadline deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      // The deadline is a time point, not a duration, so all the refills of one call together end
      // by it.
      if (auto error = co_await fill(deadline)) co_return error;
    }
    const std::size_t n = std::min(out.size() - done, end_ - begin_);
    std::copy_n(buffer_.begin() + begin_, n, out.begin() + done);
    begin_ += n;
    done += n;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> FrameStream::skip(std::size_t count, Deadline deadline) {
  while (count > 0) {
    if (begin_ == end_) {
      if (auto error = co_await fill(deadline)) co_return error;
    }
    const std::size_t n = std::min(count, end_ - begin_);
    begin_ += n;
    count -= n;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> FrameStream::write_all(std::span<const std::uint8_t> bytes) {
  // async_write keeps writing until every byte is taken, failing a write that takes none.
  auto [error, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  // A short count with no error is reported as end of file.
  if (!error && n != bytes.size()) co_return asio::error::make_error_code(asio::error::eof);
  co_return error;
}

void FrameStream::close() noexcept {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  begin_ = 0;
  end_ = 0;
}

CodecError io_failure(std::error_code error) {
  // Only timeouts get the "TimedOut" text; any other error carries an empty one.
  if (error == std::errc::timed_out) return CodecError::IOError{error, "TimedOut"};
  return CodecError::IOError{error, {}};
}

}  // namespace modbus::tcp
