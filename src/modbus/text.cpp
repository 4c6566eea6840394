// Text forms of requests, responses and exceptions, written straight into fmt buffers so a log
// line costs no temporary strings.
#include <algorithm>

#include "modbus/pdu.hpp"

namespace modbus {

namespace {

using Out = fmt::appender;

// Copies the text into the buffer and returns the advanced appender, so calls chain as
// put(put(out, a), b) and the caller keeps writing where this stopped.
Out put(Out out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}

// [01, 0A, FF]; [] when empty.
Out put_bytes(Out out, const Bytes& bytes) {
  // Each byte becomes two uppercase hex digits, high nibble first: 0x0A indexes 0 then 10 and
  // gives "0A", 255 gives "FF".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  *out++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before every byte but the first, so three bytes give "[01, 0A, FF]" with
    // no trailing comma, and an empty vector skips the loop entirely.
    if (i > 0) out = put(out, ", ");
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0xF];
  }
  *out++ = ']';
  return out;
}

// Shared body of the three to_string overloads: formats into an fmt memory buffer, then copies the
// result once into the returned string.
template <class T>
std::string render(const T& value) {
  fmt::memory_buffer buffer;
  format_text(fmt::appender(buffer), value);
  return fmt::to_string(buffer);
}

}  // namespace

std::string_view to_string(ExceptionCode code) noexcept {
  switch (code) {
    case ExceptionCode::IllegalFunction:
      return "IllegalFunction";
    case ExceptionCode::IllegalDataAddress:
      return "IllegalDataAddress";
    case ExceptionCode::IllegalDataValue:
      return "IllegalDataValue";
    case ExceptionCode::ServerDeviceFailure:
      return "ServerDeviceFailure";
    case ExceptionCode::Acknowledge:
      return "Acknowledge";
    case ExceptionCode::ServerDeviceBusy:
      return "ServerDeviceBusy";
    case ExceptionCode::MemoryParityError:
      return "MemoryParityError";
    case ExceptionCode::GatewayPathUnavailable:
      return "GatewayPathUnavailable";
    case ExceptionCode::GatewayTargetFailed:
      return "GatewayTargetFailed";
  }
  return "Unknown";  // a byte cast past exception_code_from_byte
}

std::string_view to_string(EncodeError error) noexcept {
  switch (error) {
    case EncodeError::ByteCountMismatch:
      return "byte count does not match the quantity";
    case EncodeError::ByteCountOverflow:
      return "more than 255 bytes of values or data";
  }
  // Returned when the value is neither enumerator, since the switch has no default.
  return "unknown encode error";
}

// Doubled braces print literal braces; function 3 with IllegalDataAddress gives "ModbusException {
// function_code: 3, exception_code: IllegalDataAddress }".
Out format_text(Out out, const ModbusException& exception) {
  return fmt::format_to(out, "ModbusException {{ function_code: {}, exception_code: {} }}",
                        exception.function_code, to_string(exception.exception_code));
}

Out format_text(Out out, const ModbusRequest& request) {
  using R = ModbusRequest;
  // The text shape is chosen at compile time from the alternative's members.
  // ReadWriteMultipleRegisters also has values, so it is tested first; the values test precedes
  // the quantity test because multiple writes have both; what remains, the single writes, has
  // address and value. ReadCoils{0, 10} gives "ReadCoils(0, 10)".
  return std::visit(
      [out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The captured appender is const inside the non-mutable lambda, so a copy is needed to
        // advance it.
        Out o = out;
        if constexpr (std::is_same_v<T, R::ReadWriteMultipleRegisters>) {
          o = fmt::format_to(o, "{}({}, {}, {}, {}, ", T::kName, r.read_address, r.read_quantity,
                             r.write_address, r.write_quantity);
          o = put_bytes(o, r.values);
          *o++ = ')';
        } else if constexpr (requires { r.values; }) {
          // WriteMultipleCoils{0, 10, {0xFF, 0x03}} gives "WriteMultipleCoils(0, 10, [FF, 03])".
          o = fmt::format_to(o, "{}({}, {}, ", T::kName, r.address, r.quantity);
          o = put_bytes(o, r.values);
          *o++ = ')';
        } else if constexpr (requires { r.quantity; }) {
          o = fmt::format_to(o, "{}({}, {})", T::kName, r.address, r.quantity);
        } else {
          o = fmt::format_to(o, "{}({}, {})", T::kName, r.address, r.value);
        }
        return o;
      },
      request.kind);
}

Out format_text(Out out, const ModbusResponse& response) {
  return std::visit(
      [out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        Out o = out;
        // Exceptions wrap the ModbusException form from the overload above in "Exception(...)".
        if constexpr (std::is_same_v<T, ModbusException>) {
          o = put(o, "Exception(");
          o = format_text(o, r);
          *o++ = ')';
        } else if constexpr (requires { r.data; }) {
          // Read responses print only their data bytes: ReadHoldingRegisters with data {0x00,
          // 0x2A} gives "ReadHoldingRegisters([00, 2A])".
          o = put(o, T::kName);
          *o++ = '(';
          o = put_bytes(o, r.data);
          *o++ = ')';
        } else if constexpr (requires { r.quantity; }) {
          o = fmt::format_to(o, "{}({}, {})", T::kName, r.address, r.quantity);
        } else {
          o = fmt::format_to(o, "{}({}, {})", T::kName, r.address, r.value);
        }
        return o;
      },
      response.kind);
}

std::string to_string(const ModbusException& exception) {
  return render(exception);
}
std::string to_string(const ModbusRequest& request) {
  return render(request);
}
std::string to_string(const ModbusResponse& response) {
  return render(response);
}

}  // namespace modbus
