// What a Modbus codec reports when sending or receiving fails, and its text in log lines. Every
// codec (RTU and TCP, master and slave side) gives these through its transport.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "modbus/pdu.hpp"

namespace modbus {

struct CodecError {
  // The operating system or runtime failed the read or write.
  struct IOError {
    std::error_code error;
    // Replaces error.message() in the text when set, for failures that have no system error.
    std::string message;

    bool timed_out() const noexcept { return error == std::errc::timed_out; }
    std::string text() const { return message.empty() ? error.message() : message; }
    bool operator==(const IOError&) const = default;
  };
  // A frame for this unit that cannot be served: answered with `exception`.
  struct InvalidFrame {
    std::uint8_t unit = 0;
    ModbusException exception;
    bool operator==(const InvalidFrame&) const = default;
  };
  // A TCP frame whose header or length cannot be right.
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };
  // An RTU frame with a bad check, or bytes that never form a frame.
  struct CRCError {
    bool operator==(const CRCError&) const = default;
  };
  // A frame from or for another unit.
  struct WrongAddress {
    std::uint8_t unit = 0;
    bool operator==(const WrongAddress&) const = default;
  };
  using Kind = std::variant<IOError, InvalidFrame, Malformed, CRCError, WrongAddress>;

  template <class T>
  requires detail::is_alternative<std::remove_cvref_t<T>, Kind> CodecError(T&& error)
      : kind(std::forward<T>(error)) {}

  bool operator==(const CodecError&) const = default;

  Kind kind;
};

// "IOError - " and the error's text; a timed-out I/O error is "TimedOut" (only a client waits
// with a deadline). "InvalidFrame - " and the exception's debug form, "InvalidFrameTCP",
// "CRCError", "Wrong Address (" unit ")".
fmt::appender format_text(fmt::appender out, const CodecError& error);
std::string to_string(const CodecError& error);

class ClientTransport;
class ServerTransport;

}  // namespace modbus

template <>
struct fmt::formatter<modbus::CodecError> : modbus::detail::TextFormatter<modbus::CodecError> {};
