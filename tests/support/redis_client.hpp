// Synchronous Redis client for integration tests, plus small helpers for assertions on raw bytes
// and on the append-only file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait_until.hpp"

struct redisContext;

namespace testsupport {

// A reply copied out of hiredis, so it outlives the connection. RESP2 only (hiredis 0.14).
struct Reply {
  // Same values as hiredis' REDIS_REPLY_* constants.
  static constexpr int kString = 1;
  static constexpr int kArray = 2;
  static constexpr int kInteger = 3;
  static constexpr int kNil = 4;
  static constexpr int kStatus = 5;
  static constexpr int kError = 6;

  int type = kNil;
  std::string str;  // bulk string, status text or error text
  long long integer = 0;
  std::vector<Reply> elements;

  bool is_string() const { return type == kString; }
  bool is_array() const { return type == kArray; }
  bool is_integer() const { return type == kInteger; }
  bool is_nil() const { return type == kNil; }
  bool is_status() const { return type == kStatus; }
  bool is_error() const { return type == kError; }
  // Status reply "OK".
  bool is_ok() const { return type == kStatus && str == "OK"; }
  // Error whose text starts with `prefix` (e.g. "WRONGTYPE", "ERR unknown").
  bool is_error(std::string_view prefix) const {
    return is_error() && std::string_view(str).starts_with(prefix);
  }

  const Reply& operator[](std::size_t i) const { return elements.at(i); }
  std::size_t size() const { return elements.size(); }

  // Readable form for failure messages: "bytes" with \xNN escapes, +status, -error, (integer) n,
  // (nil), [a, b, ...].
  std::string to_string() const;

  bool operator==(const Reply&) const = default;

  static Reply error(std::string text);
  static Reply status(std::string text);
  static Reply bulk(std::string bytes);
  static Reply number(long long value);
  static Reply nil();
  static Reply array(std::vector<Reply> elements);
};

std::ostream& operator<<(std::ostream& os, const Reply& reply);

class RedisClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kDefaultCommandTimeout{10000};

  // Connects to a unix socket, retrying until `connect_timeout` passes; throws std::runtime_error.
  explicit RedisClient(std::string unix_socket_path,
                       std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout);
  // Connects over TCP, retrying until `connect_timeout` passes; throws std::runtime_error.
  RedisClient(std::string host, int port,
              std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout);
  ~RedisClient();

  RedisClient(RedisClient&& other) noexcept;
  RedisClient& operator=(RedisClient&& other) noexcept;
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command (binary safe) and waits for its reply. A broken or timed-out connection
  // gives an error reply "connection lost: ..."; the client then stays broken until reconnect().
  Reply command(std::initializer_list<std::string_view> args);
  Reply command(const std::vector<std::string>& args);

  // Pipelining: queue commands with append(), then read one reply per get_reply() call. get_reply()
  // also reads pushed messages after SUBSCRIBE.
  void append(std::initializer_list<std::string_view> args);
  void append(const std::vector<std::string>& args);
  Reply get_reply();

  // Drops the connection and connects again to the same endpoint; throws std::runtime_error.
  void reconnect(std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout);
  // Closes the connection; later commands report "connection lost".
  void close();
  bool connected() const;

  // Bound on each blocking read/write of a command (also applies to get_reply()).
  void set_command_timeout(std::chrono::milliseconds timeout);

  const std::string& endpoint() const { return endpoint_; }

 private:
  void connect(std::chrono::milliseconds connect_timeout);
  Reply lost() const;
  void append_argv(std::vector<const char*>& argv, const std::vector<std::size_t>& lens);

  std::string unix_path_;
  std::string host_;
  int port_ = 0;
  std::string endpoint_;
  std::chrono::milliseconds command_timeout_ = kDefaultCommandTimeout;
  redisContext* ctx_ = nullptr;
};

// "01 04 ff"-style text of raw bytes (lowercase, one space between bytes).
std::string hex(std::string_view bytes);
// Inverse of hex(): pairs of hex digits, optionally separated by whitespace; throws
// std::invalid_argument on anything else.
std::string unhex(std::string_view text);

// Splits append-only file text into its commands (each a list of binary arguments), honouring the
// bulk lengths. Annotation lines starting with '#' are skipped. Throws std::runtime_error on
// malformed or truncated input.
std::vector<std::vector<std::string>> parse_aof_commands(std::string_view aof);

}  // namespace testsupport
