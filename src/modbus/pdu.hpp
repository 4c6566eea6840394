// The Modbus application layer: requests and responses of the nine function codes the daemon
// speaks, their PDU bytes (function code and data, without unit id, CRC or MBAP header), the
// checks that turn a malformed request into the exception a server answers with, and the
// one-line text forms used in log lines. Pure data handling: nothing here does I/O.
//
// All 16-bit fields of a PDU are big-endian; function codes, byte counts and exception codes are
// single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace modbus {

using Bytes = std::vector<std::uint8_t>;

// The largest PDU: an RTU frame of 256 bytes less unit id and CRC.
inline constexpr std::size_t kMaxPduSize = 253;

// Single-coil write values as they travel.
inline constexpr std::uint16_t kCoilOn = 0xFF00;
inline constexpr std::uint16_t kCoilOff = 0x0000;

// Quantity limits a request must keep.
inline constexpr std::uint16_t kMaxReadBits = 2000;                // functions 1, 2
inline constexpr std::uint16_t kMaxReadRegisters = 125;            // functions 3, 4, 23 (read)
inline constexpr std::uint16_t kMaxWriteCoils = 1968;              // function 15
inline constexpr std::uint16_t kMaxWriteRegisters = 123;           // function 16
inline constexpr std::uint16_t kMaxReadWriteWriteRegisters = 121;  // function 23 (write)

enum class ExceptionCode : std::uint8_t {
  IllegalFunction = 1,
  IllegalDataAddress = 2,
  IllegalDataValue = 3,
  ServerDeviceFailure = 4,
  Acknowledge = 5,
  ServerDeviceBusy = 6,
  MemoryParityError = 8,
  GatewayPathUnavailable = 10,
  GatewayTargetFailed = 11,
};

// The code a byte stands for; nothing for any other byte (7 and 9 are no codes).
std::optional<ExceptionCode> exception_code_from_byte(std::uint8_t byte) noexcept;

// The content of an exception response.
struct ModbusException {
  std::uint8_t function_code = 0;  // of the request answered, high bit clear
  ExceptionCode exception_code = ExceptionCode::IllegalFunction;

  bool operator==(const ModbusException&) const = default;
};

namespace detail {
template <class T, class Variant>
inline constexpr bool is_alternative = false;
template <class T, class... A>
inline constexpr bool is_alternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);
}  // namespace detail

// A request, one alternative per function code. The values of multiple writes are the bytes as
// they travel: coils packed eight to a byte with the lowest address in bit 0 of the first byte,
// registers as big-endian words.
struct ModbusRequest {
  struct ReadCoils {
    static constexpr std::uint8_t kFunctionCode = 1;
    static constexpr std::string_view kName = "ReadCoils";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadCoils&) const = default;
  };
  struct ReadDiscreteInputs {
    static constexpr std::uint8_t kFunctionCode = 2;
    static constexpr std::string_view kName = "ReadDiscreteInputs";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadDiscreteInputs&) const = default;
  };
  struct ReadHoldingRegisters {
    static constexpr std::uint8_t kFunctionCode = 3;
    static constexpr std::string_view kName = "ReadHoldingRegisters";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadHoldingRegisters&) const = default;
  };
  struct ReadInputRegisters {
    static constexpr std::uint8_t kFunctionCode = 4;
    static constexpr std::string_view kName = "ReadInputRegisters";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadInputRegisters&) const = default;
  };
  struct WriteSingleCoil {
    static constexpr std::uint8_t kFunctionCode = 5;
    static constexpr std::string_view kName = "WriteSingleCoil";
    std::uint16_t address = 0;
    std::uint16_t value = kCoilOff;  // kCoilOn or kCoilOff
    bool operator==(const WriteSingleCoil&) const = default;
  };
  struct WriteSingleRegister {
    static constexpr std::uint8_t kFunctionCode = 6;
    static constexpr std::string_view kName = "WriteSingleRegister";
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteSingleRegister&) const = default;
  };
  struct WriteMultipleCoils {
    static constexpr std::uint8_t kFunctionCode = 15;
    static constexpr std::string_view kName = "WriteMultipleCoils";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    Bytes values;
    bool operator==(const WriteMultipleCoils&) const = default;
  };
  struct WriteMultipleRegisters {
    static constexpr std::uint8_t kFunctionCode = 16;
    static constexpr std::string_view kName = "WriteMultipleRegisters";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    Bytes values;
    bool operator==(const WriteMultipleRegisters&) const = default;
  };
  struct ReadWriteMultipleRegisters {
    static constexpr std::uint8_t kFunctionCode = 23;
    static constexpr std::string_view kName = "ReadWriteMultipleRegisters";
    std::uint16_t read_address = 0;
    std::uint16_t read_quantity = 0;
    std::uint16_t write_address = 0;
    std::uint16_t write_quantity = 0;
    Bytes values;
    bool operator==(const ReadWriteMultipleRegisters&) const = default;
  };
  using Kind = std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                            WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils,
                            WriteMultipleRegisters, ReadWriteMultipleRegisters>;

  template <class T>
  requires detail::is_alternative<std::remove_cvref_t<T>, Kind> ModbusRequest(T&& request)
      : kind(std::forward<T>(request)) {}

  std::uint8_t function_code() const noexcept;
  bool operator==(const ModbusRequest&) const = default;

  Kind kind;
};

// A response: the nine function codes plus the exception response.
struct ModbusResponse {
  struct ReadCoils {
    static constexpr std::uint8_t kFunctionCode = 1;
    static constexpr std::string_view kName = "ReadCoils";
    Bytes data;  // the bytes after the byte count
    bool operator==(const ReadCoils&) const = default;
  };
  struct ReadDiscreteInputs {
    static constexpr std::uint8_t kFunctionCode = 2;
    static constexpr std::string_view kName = "ReadDiscreteInputs";
    Bytes data;
    bool operator==(const ReadDiscreteInputs&) const = default;
  };
  struct ReadHoldingRegisters {
    static constexpr std::uint8_t kFunctionCode = 3;
    static constexpr std::string_view kName = "ReadHoldingRegisters";
    Bytes data;
    bool operator==(const ReadHoldingRegisters&) const = default;
  };
  struct ReadInputRegisters {
    static constexpr std::uint8_t kFunctionCode = 4;
    static constexpr std::string_view kName = "ReadInputRegisters";
    Bytes data;
    bool operator==(const ReadInputRegisters&) const = default;
  };
  struct WriteSingleCoil {
    static constexpr std::uint8_t kFunctionCode = 5;
    static constexpr std::string_view kName = "WriteSingleCoil";
    std::uint16_t address = 0;
    std::uint16_t value = kCoilOff;
    bool operator==(const WriteSingleCoil&) const = default;
  };
  struct WriteSingleRegister {
    static constexpr std::uint8_t kFunctionCode = 6;
    static constexpr std::string_view kName = "WriteSingleRegister";
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteSingleRegister&) const = default;
  };
  struct WriteMultipleCoils {
    static constexpr std::uint8_t kFunctionCode = 15;
    static constexpr std::string_view kName = "WriteMultipleCoils";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const WriteMultipleCoils&) const = default;
  };
  struct WriteMultipleRegisters {
    static constexpr std::uint8_t kFunctionCode = 16;
    static constexpr std::string_view kName = "WriteMultipleRegisters";
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const WriteMultipleRegisters&) const = default;
  };
  struct ReadWriteMultipleRegisters {
    static constexpr std::uint8_t kFunctionCode = 23;
    static constexpr std::string_view kName = "ReadWriteMultipleRegisters";
    Bytes data;
    bool operator==(const ReadWriteMultipleRegisters&) const = default;
  };
  // Sent with the request's function code plus 0x80.
  using Exception = ModbusException;
  using Kind = std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                            WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils,
                            WriteMultipleRegisters, ReadWriteMultipleRegisters, Exception>;

  template <class T>
  requires detail::is_alternative<std::remove_cvref_t<T>, Kind> ModbusResponse(T&& response)
      : kind(std::forward<T>(response)) {}

  bool operator==(const ModbusResponse&) const = default;

  Kind kind;
};

// Why a request could not be parsed.
struct RequestParseError {
  // The bytes end before the request does: `needed` PDU bytes are required.
  struct Incomplete {
    std::size_t needed = 0;
    bool operator==(const Incomplete&) const = default;
  };
  // The request is complete but invalid: a server answers it with `exception`. `length` is the
  // PDU length the request declares, so the caller can skip it.
  struct Exception {
    ModbusException exception;
    std::size_t length = 0;
    bool operator==(const Exception&) const = default;
  };
  // Not one of the nine function codes (answered with IllegalFunction). Its length is unknown.
  struct Unsupported {
    std::uint8_t function_code = 0;
    bool operator==(const Unsupported&) const = default;
  };
  using Kind = std::variant<Incomplete, Exception, Unsupported>;

  template <class T>
  requires detail::is_alternative<std::remove_cvref_t<T>, Kind> RequestParseError(T&& error)
      : kind(std::forward<T>(error)) {}

  bool operator==(const RequestParseError&) const = default;

  Kind kind;
};

// Why a response could not be parsed.
struct ResponseParseError {
  struct Incomplete {
    std::size_t needed = 0;
    bool operator==(const Incomplete&) const = default;
  };
  // A field out of range, or an exception response with an unknown exception code.
  // `function_code` is the byte as received (high bit set for exception responses).
  struct Invalid {
    std::uint8_t function_code = 0;
    bool operator==(const Invalid&) const = default;
  };
  // A function code below 0x80 that is not one of the nine.
  struct Unsupported {
    std::uint8_t function_code = 0;
    bool operator==(const Unsupported&) const = default;
  };
  using Kind = std::variant<Incomplete, Invalid, Unsupported>;

  template <class T>
  requires detail::is_alternative<std::remove_cvref_t<T>, Kind> ResponseParseError(T&& error)
      : kind(std::forward<T>(error)) {}

  bool operator==(const ResponseParseError&) const = default;

  Kind kind;
};

struct ParsedRequest {
  ModbusRequest request;
  std::size_t used = 0;  // PDU bytes the request took
};
struct ParsedResponse {
  ModbusResponse response;
  std::size_t used = 0;
};

using RequestParseResult = common::Result<ParsedRequest, RequestParseError>;
using ResponseParseResult = common::Result<ParsedResponse, ResponseParseError>;

// Parse one request or response from the front of `pdu`; bytes after it are not looked at. The
// byte strings of the result are copies it owns.
RequestParseResult parse_request(std::span<const std::uint8_t> pdu);
ResponseParseResult parse_response(std::span<const std::uint8_t> pdu);

// Encoding refuses values whose byte form would not say what they hold, rather than writing a
// byte count that disagrees with the bytes that follow it.
enum class EncodeError : std::uint8_t {
  // Request 15, 16 or 23 whose values are not as long as the (write) quantity needs.
  ByteCountMismatch,
  // Values or data longer than 255 bytes: the one-byte count cannot state it.
  ByteCountOverflow,
};

using EncodeResult = common::Result<void, EncodeError>;

// Append the PDU bytes of a request or response to `out`. At least kMaxPduSize bytes are
// reserved first, so encoding a valid PDU into a reused buffer does not allocate. On failure
// `out` is left as it was.
EncodeResult encode_request(const ModbusRequest& request, Bytes& out);
EncodeResult encode_response(const ModbusResponse& response, Bytes& out);

// Text forms as log lines show them, such as "ReadCoils(0, 10)",
// "WriteMultipleCoils(0, 10, [FF, 03])" and "Exception(ModbusException { function_code: 3,
// exception_code: IllegalDataAddress })". The format_text forms write straight into a fmt buffer.
std::string_view to_string(ExceptionCode code) noexcept;  // "IllegalDataAddress"
std::string_view to_string(EncodeError error) noexcept;
fmt::appender format_text(fmt::appender out, const ModbusException& exception);
fmt::appender format_text(fmt::appender out, const ModbusRequest& request);
fmt::appender format_text(fmt::appender out, const ModbusResponse& response);
std::string to_string(const ModbusException& exception);
std::string to_string(const ModbusRequest& request);
std::string to_string(const ModbusResponse& response);

namespace detail {
// Text-form formatters take no format spec.
struct NoSpecFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    if (ctx.begin() != ctx.end() && *ctx.begin() != '}') throw fmt::format_error("invalid format");
    return ctx.begin();
  }
};
template <class T>
struct TextFormatter : NoSpecFormatter {
  auto format(const T& value, fmt::format_context& ctx) const {
    return format_text(ctx.out(), value);
  }
};
}  // namespace detail

}  // namespace modbus

template <>
struct fmt::formatter<modbus::ExceptionCode> : fmt::formatter<std::string_view> {
  auto format(modbus::ExceptionCode code, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(modbus::to_string(code), ctx);
  }
};
template <>
struct fmt::formatter<modbus::ModbusException>
    : modbus::detail::TextFormatter<modbus::ModbusException> {};
template <>
struct fmt::formatter<modbus::ModbusRequest>
    : modbus::detail::TextFormatter<modbus::ModbusRequest> {};
template <>
struct fmt::formatter<modbus::ModbusResponse>
    : modbus::detail::TextFormatter<modbus::ModbusResponse> {};
