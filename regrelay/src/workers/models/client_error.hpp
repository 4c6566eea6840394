// How a Modbus exchange failed, as the senders of client requests see it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "modbus/pdu.hpp"
#include "modbus/transport.hpp"

namespace regrelay {

struct ClientError {
  // Sending failed, or receiving failed on the line or connection for another reason than a
  // timeout: the platform's error, with its kind.
  using IOError = modbus::CodecError::IOError;
  // No complete response within the codec's time limits.
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  // A response arrived but was unusable: CRC error, invalid or malformed frame, wrong or
  // unexpected unit id.
  struct InvalidResponse {
    bool operator==(const InvalidResponse&) const = default;
  };
  using Kind = std::variant<IOError, Timeout, InvalidResponse>;

  template <class T>
  requires modbus::detail::is_alternative<std::remove_cvref_t<T>, Kind> ClientError(T&& error)
      : kind(std::forward<T>(error)) {}

  bool operator==(const ClientError&) const = default;

  Kind kind;
};

// The outcome of one request: the response (an exception response included) or the failure.
using ClientResult = common::Result<modbus::ModbusResponse, ClientError>;

}  // namespace regrelay
