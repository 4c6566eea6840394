// A byte stream as the RTU codecs use it: a serial line, or a pseudo-terminal in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace regrelay {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // Reads what is there (at least one byte); an error or the end of the stream otherwise.
  virtual boost::asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  // Writes all of `bytes`.
  virtual boost::asio::awaitable<common::Result<void, std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  // Discards what was received and not read yet.
  virtual common::Result<void, std::error_code> clear_input() = 0;
};

}  // namespace regrelay
