/*
 * Races one read of the byte stream against a steady timer set to an absolute deadline, reporting
 * the byte count, the read's error or a timeout, and formats bytes for log lines as uppercase
 * two-digit hex in a bracketed, comma-separated list.
 */
#include "modbus/codec/rtu/line_io.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace modbus::rtu::detail {

boost::asio::awaitable<TimedRead> read_before(regrelay::ByteStream& stream,
                                              std::span<std::uint8_t> buffer,
                                              boost::asio::steady_timer& timer,
                                              std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  timer.expires_at(deadline);
  boost::system::error_code timer_error;
  // The losing side is cancelled: a cancelled read takes nothing off the line.
  auto first = co_await (stream.read_some(buffer) || timer.async_wait(boost::asio::redirect_error(
                                                         boost::asio::use_awaitable, timer_error)));
  TimedRead result;
  // Index 1 means the timer finished first, so count stays 0 and error stays empty.
  if (first.index() == 1) {
    result.timed_out = true;
    co_return result;
  }
  auto& read = std::get<0>(first);
  if (read) {
    result.count = *read;
  } else {
    result.error = read.error();
  }
  co_return result;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte takes at most four characters (two digits and ", ") plus the two brackets, so three
  // bytes reserve 14.
  out.reserve(2 + bytes.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.append(", ");
    // High nibble first: 0x0A gives "0A".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

}  // namespace modbus::rtu::detail
