// Failures of the daemons' Redis client itself. An error reply of the server is no Error: it is a
// Reply of type Error, and the caller decides what it means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace redis {

enum class ErrorKind : std::uint8_t {
  IoError,              // cannot connect, link lost, a read or write failed
  ProtocolError,        // the server's bytes are not RESP, or a reply no command asked for
  InvalidClientConfig,  // an address the client cannot use
  InvalidCommand,       // a command the client will not send (no arguments)
  ClientClosed,         // the connection's owner closed it
  Cancelled,            // the caller gave up waiting
};

// The kind's name as messages show it ("IoError", ...).
std::string_view kind_name(ErrorKind kind);

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::IoError;
};

}  // namespace redis
