/*
 * Maps each ErrorKind to its enumerator's spelling, for use in messages.
 */
#include "common/redis/error.hpp"

namespace redis {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::IoError:
      return "IoError";
    case ErrorKind::ProtocolError:
      return "ProtocolError";
    case ErrorKind::InvalidClientConfig:
      return "InvalidClientConfig";
    case ErrorKind::InvalidCommand:
      return "InvalidCommand";
    case ErrorKind::ClientClosed:
      return "ClientClosed";
    case ErrorKind::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray integer.
  return "UnknownError";
}

}  // namespace redis
