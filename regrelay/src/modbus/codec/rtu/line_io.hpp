// Reading a byte stream under a deadline, and the byte lists of the codecs' log lines. Shared by
// the two RTU codecs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serial_port/byte_stream.hpp"

namespace modbus::rtu::detail {

struct TimedRead {
  std::size_t count = 0;
  std::error_code error;   // a read failure or the end of the stream
  bool timed_out = false;  // the deadline came first: nothing was read
};

// Reads what the stream has (at least one byte) into `buffer`, unless `deadline` comes first.
boost::asio::awaitable<TimedRead> read_before(regrelay::ByteStream& stream,
                                              std::span<std::uint8_t> buffer,
                                              boost::asio::steady_timer& timer,
                                              std::chrono::steady_clock::time_point deadline);

// "[01, 0A, FF]"
std::string hex_list(std::span<const std::uint8_t> bytes);

}  // namespace modbus::rtu::detail
