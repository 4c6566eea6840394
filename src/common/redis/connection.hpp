// The daemons' Redis client: one connection over a Unix socket shared by every task of a
// program. Commands from any thread are written in order and pipelined; replies are matched to
// them first in, first out. When the link drops, everything in flight fails; the next command
// connects again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "odstore/result.hpp"

namespace redis {

// One decoded reply.
struct Reply {
  enum class Type : std::uint8_t { String, Status, Error, Integer, Nil, Array };
  Type type = Type::Nil;
  std::string str;              // String, Status and Error
  long long integer = 0;        // Integer
  std::vector<Reply> elements;  // Array

  bool operator==(const Reply&) const = default;
};

// A failure of the client itself (not an error reply): its text.
struct Error {
  std::string message;
};

// "redis+unix://" followed by a socket path (also "unix://"); anything else is refused with a
// text saying why.
odstore::Result<std::string, Error> parse_url(std::string_view url);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection to the Unix socket at `path`; nothing happens until connect() or a command.
  static std::shared_ptr<Connection> create(boost::asio::any_io_executor executor,
                                            std::string path);
  virtual ~Connection() = default;

  // Connects now (when not connected yet); fails with the reason.
  virtual boost::asio::awaitable<odstore::Result<void, Error>> connect() = 0;

  // Sends one command (binary-safe arguments) and waits for its reply. An error reply is a
  // Reply of type Error; a transport failure is an Error.
  virtual boost::asio::awaitable<odstore::Result<Reply, Error>> command(
      std::vector<std::string_view> args) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace redis
