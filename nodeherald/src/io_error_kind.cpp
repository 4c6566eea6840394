/*
 * Turns a std::error_code into a short phrase naming its kind. Errors of the system or generic
 * category go through errno_kind, which maps errno values to phrases, with several values
 * sometimes sharing one phrase. For the CAN socket category, only three name checks get a phrase.
 * Every other error, and any errno value without a case, yields "uncategorized error". Every
 * phrase is a string literal, so the returned view stays valid for the whole run of the program.
 */
#include "io_error_kind.hpp"

#include <cerrno>

#include "canopen-core/can-socket/socket_error.hpp"

namespace nodeherald {

namespace {

// EPERM and EACCES both give "permission denied", and ENAMETOOLONG is reported as "invalid
// filename". Any value without a case, including a negative or unknown one, reaches the default.
std::string_view errno_kind(int code) noexcept {
  switch (code) {
    case ENOENT:
      return "entity not found";
    case EPERM:
    case EACCES:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ENOTCONN:
      return "not connected";
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    case EPIPE:
      return "broken pipe";
    case EEXIST:
      return "entity already exists";
    case EAGAIN:
      return "operation would block";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE:
      return "stale network file handle";
    case EINVAL:
      return "invalid input parameter";
    case ETIMEDOUT:
      return "timed out";
    case ENOSPC:
      return "no storage space";
    case ESPIPE:
      return "seek on unseekable file";
    case EFBIG:
      return "file too large";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case EDEADLK:
      return "deadlock";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case ENAMETOOLONG:
      return "invalid filename";
    case E2BIG:
      return "argument list too long";
    case EINTR:
      return "operation interrupted";
    case ENOSYS:
      return "unsupported";
    case ENOMEM:
      return "out of memory";
    default:
      return "uncategorized error";
  }
}

}  // namespace

std::string_view io_error_kind_description(const std::error_code& error) noexcept {
  // Both categories carry errno values, so one table serves an error from a system call and one
  // built from std::errc. Category comparison is by the category object's identity.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return errno_kind(error.value());
  // Only the CAN layer's name checks get a kind of their own. Every other error of this category
  // leaves the switch and ends on the fallback below.
  if (error.category() == canopen::can_socket_category()) {
    switch (static_cast<canopen::CanSocketError>(error.value())) {
      case canopen::CanSocketError::NameTooLong:
      case canopen::CanSocketError::NameContainsNul:
        return "invalid input parameter";
      case canopen::CanSocketError::NameInvalidUtf8:
        return "invalid data";
      default:
        break;
    }
  }
  return "uncategorized error";
}

}  // namespace nodeherald
