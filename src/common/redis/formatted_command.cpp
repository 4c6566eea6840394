/*
 * Checks a command and appends it in RESP form: an array header with the argument count, then each
 * argument as a length-prefixed bulk string.
 */
#include "common/redis/formatted_command.hpp"

#include <charconv>
#include <cstddef>

namespace redis {

namespace {

// "<marker><n>\r\n".
void append_header(std::string& out, char marker, std::size_t n) {
  // Room for the marker, the at most 20 digits of a 64-bit count, and CRLF. to_chars stops two
  // bytes short so the CRLF always fits: 3 with '*' gives "*3\r\n".
  char header[24];
  header[0] = marker;
  char* end = std::to_chars(header + 1, header + sizeof header - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(header, static_cast<std::size_t>(end - header));
}

}  // namespace

common::Result<void, Error> check_command(std::span<const std::string_view> args) {
  if (args.empty()) return common::fail(Error{"empty command", ErrorKind::InvalidCommand});
  return {};
}

void append_command(std::string& out, std::span<const std::string_view> args) {
  append_header(out, '*', args.size());
  for (const std::string_view arg : args) {
    append_header(out, '$', arg.size());
    out.append(arg);
    out.append("\r\n", 2);
  }
}

}  // namespace redis
