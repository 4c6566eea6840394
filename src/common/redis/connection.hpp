// The daemons' Redis client: one connection, over a Unix socket or TCP, shared by every task of
// a program. Commands from any thread are written in order and pipelined; replies are matched to
// them first in, first out. When the link drops, everything in flight fails; what happens next
// is the connection's ConnectPolicy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/redis/address.hpp"
#include "common/redis/error.hpp"
#include "common/result.hpp"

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

// How the connection is made and made again. Neither connecting nor a reply has a time limit.
// The default makes one attempt and connects again only when the next command comes.
struct ConnectPolicy {
  // Further attempts after a failed one. Before retry k (1 ... retries) the connection waits a
  // random fraction, uniform between 0 and 1, of base_delay × 2^k; when every attempt failed,
  // the last attempt's error is the failure.
  unsigned retries = 0;
  std::chrono::milliseconds base_delay{100};
  // When the link is lost or broken, the commands on it fail and a new connection (with the same
  // retries) starts at once rather than on the next command. Commands issued meanwhile wait for
  // it, and fail with its error if it cannot be made; the next command then tries again.
  bool reconnect_in_background = false;
  // Callers on another io_context than the connection's own get a link of their own, one per
  // io_context, made when its first command comes: a program that runs a loop per thread then
  // never hands a command or a reply from one thread to another. Commands of one loop keep
  // their order; commands of different loops are not ordered against each other until one's
  // reply is in.
  bool link_per_loop = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection to `address`; nothing happens until connect() or a command.
  static std::shared_ptr<Connection> create(boost::asio::any_io_executor executor, Address address,
                                            ConnectPolicy policy = {});
  // The same for the Unix socket at `path`.
  static std::shared_ptr<Connection> create(boost::asio::any_io_executor executor, std::string path,
                                            ConnectPolicy policy = {});
  virtual ~Connection() = default;

  // Connects now (when not connected yet), with the policy's retries; fails with the reason.
  virtual boost::asio::awaitable<common::Result<void, Error>> connect() = 0;

  // Sends one command (binary-safe arguments) and waits for its reply. An error reply is a
  // Reply of type Error; a failure of the client or the link is an Error. A failed command is
  // never sent again. The command is formatted when it is awaited: `args`, and what it views,
  // must stay valid until then (a vector or array of the awaiting coroutine will do).
  virtual boost::asio::awaitable<common::Result<Reply, Error>> command(
      std::span<const std::string_view> args) = 0;

  // What the reply of a command sent without waiting goes to.
  using ReplyCallback = std::function<void(common::Result<Reply, Error>)>;
  // Sends one command without waiting for its reply: it goes out after every command the caller
  // (running on `executor`) sent or awaited before, and before every one it sends or awaits
  // after, as if awaited. `on_reply` gets the reply, or the failure, later (never inside this
  // call), through `executor`. `args` need only stay valid during the call.
  virtual void send(std::span<const std::string_view> args, boost::asio::any_io_executor executor,
                    ReplyCallback on_reply) = 0;

  // Sends several commands in one write, with no other caller's command between them, and waits
  // for all their replies, in order (error replies among them). Any failure fails the whole
  // pipeline with one Error. No commands: nothing is sent and the result is empty.
  virtual boost::asio::awaitable<common::Result<std::vector<Reply>, Error>> pipeline(
      std::vector<std::vector<std::string_view>> commands) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace redis
