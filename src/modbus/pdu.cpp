// Parsing and encoding of request and response PDUs.
#include "modbus/pdu.hpp"

#include <algorithm>

namespace modbus {

namespace {

using Pdu = std::span<const std::uint8_t>;
using common::fail;

// Big-endian word at `at` and `at + 1`; callers check the length first, so both bytes exist.
std::uint16_t be16(Pdu pdu, std::size_t at) {
  return static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

// A range is served only if its last address plus one stays within 65535, so address 65535
// itself can never be accessed.
bool range_fits(std::uint16_t address, std::uint16_t quantity) {
  // Address 65530 with quantity 5 passes (65535), with quantity 6 it is refused (65536); the sum
  // is taken in 32 bits so it cannot wrap.
  return std::uint32_t{address} + quantity <= 0xFFFF;
}

// A quantity of 0 is refused as well as one above the function's maximum.
bool in_range(std::uint16_t quantity, std::uint16_t max) {
  return quantity >= 1 && quantity <= max;
}

Bytes copy_bytes(Pdu pdu, std::size_t from, std::size_t to) {
  // Bytes [from, to) of the PDU, copied into a buffer returned by value.
  return Bytes(pdu.begin() + static_cast<std::ptrdiff_t>(from),
               pdu.begin() + static_cast<std::ptrdiff_t>(to));
}

RequestParseResult refuse(std::uint8_t function_code, ExceptionCode code, std::size_t length) {
  // The refusal carries the request's full length next to the function code and exception code.
  return fail(RequestParseError::Exception{{function_code, code}, length});
}

// Functions 1 to 6: address and a quantity or value, 5 bytes in all.
RequestParseResult parse_fixed_request(std::uint8_t function_code, Pdu pdu) {
  constexpr std::size_t kLength = 5;
  // Code, address and one word take 5 bytes; fewer gives Incomplete with the 5 needed.
  if (pdu.size() < kLength) return fail(RequestParseError::Incomplete{kLength});
  const std::uint16_t address = be16(pdu, 1);
  const std::uint16_t word = be16(pdu, 3);

  const auto read = [&](auto request, std::uint16_t max) -> RequestParseResult {
    // The quantity is checked before the range, so a quantity of 0 at any address reports
    // IllegalDataValue.
    if (!in_range(word, max))
      return refuse(function_code, ExceptionCode::IllegalDataValue, kLength);
    if (!range_fits(address, word))
      return refuse(function_code, ExceptionCode::IllegalDataAddress, kLength);
    return ParsedRequest{std::move(request), kLength};
  };
  switch (function_code) {
    case ModbusRequest::ReadCoils::kFunctionCode:
      return read(ModbusRequest::ReadCoils{address, word}, kMaxReadBits);
    case ModbusRequest::ReadDiscreteInputs::kFunctionCode:
      return read(ModbusRequest::ReadDiscreteInputs{address, word}, kMaxReadBits);
    case ModbusRequest::ReadHoldingRegisters::kFunctionCode:
      return read(ModbusRequest::ReadHoldingRegisters{address, word}, kMaxReadRegisters);
    case ModbusRequest::ReadInputRegisters::kFunctionCode:
      return read(ModbusRequest::ReadInputRegisters{address, word}, kMaxReadRegisters);
    case ModbusRequest::WriteSingleCoil::kFunctionCode:
      // A single coil accepts only the on and off words; any other word is refused without looking
      // at the address.
      if (word != kCoilOn && word != kCoilOff)
        return refuse(function_code, ExceptionCode::IllegalDataValue, kLength);
      return ParsedRequest{ModbusRequest::WriteSingleCoil{address, word}, kLength};
    default:
      // Only function 6 reaches here, as parse_request sends codes 1 to 6 only; any address and
      // value pass.
      return ParsedRequest{ModbusRequest::WriteSingleRegister{address, word}, kLength};
  }
}

// Functions 15 and 16: address, quantity, byte count, values.
RequestParseResult parse_multiple_write(std::uint8_t function_code, Pdu pdu) {
  constexpr std::size_t kHeader = 6;
  // Code, address, quantity and byte count take 6 bytes; once the count byte is known, the length
  // asked for grows to include the values, so a short buffer can be asked for more twice.
  if (pdu.size() < kHeader) return fail(RequestParseError::Incomplete{kHeader});
  const std::size_t count = pdu[5];
  const std::size_t length = kHeader + count;
  if (pdu.size() < length) return fail(RequestParseError::Incomplete{length});
  const std::uint16_t address = be16(pdu, 1);
  const std::uint16_t quantity = be16(pdu, 3);

  const bool coils = function_code == ModbusRequest::WriteMultipleCoils::kFunctionCode;
  // 10 coils need (10 + 7) / 8 = 2 bytes and 3 registers need 6; a count that disagrees is refused
  // with the full length.
  const bool valid = coils ? in_range(quantity, kMaxWriteCoils) && count == (quantity + 7u) / 8
                           : in_range(quantity, kMaxWriteRegisters) && count == 2u * quantity;
  if (!valid) return refuse(function_code, ExceptionCode::IllegalDataValue, length);
  if (!range_fits(address, quantity))
    return refuse(function_code, ExceptionCode::IllegalDataAddress, length);

  Bytes values = copy_bytes(pdu, kHeader, length);
  if (coils)
    return ParsedRequest{ModbusRequest::WriteMultipleCoils{address, quantity, std::move(values)},
                         length};
  return ParsedRequest{ModbusRequest::WriteMultipleRegisters{address, quantity, std::move(values)},
                       length};
}

// Function 23: read address and quantity, write address and quantity, byte count, values.
RequestParseResult parse_read_write(Pdu pdu) {
  constexpr std::uint8_t kCode = ModbusRequest::ReadWriteMultipleRegisters::kFunctionCode;
  constexpr std::size_t kHeader = 10;
  // Ten header bytes: code, the read and write addresses with their quantities, and the byte count
  // at offset 9.
  if (pdu.size() < kHeader) return fail(RequestParseError::Incomplete{kHeader});
  const std::size_t count = pdu[9];
  const std::size_t length = kHeader + count;
  if (pdu.size() < length) return fail(RequestParseError::Incomplete{length});
  const std::uint16_t read_address = be16(pdu, 1);
  const std::uint16_t read_quantity = be16(pdu, 3);
  const std::uint16_t write_address = be16(pdu, 5);
  const std::uint16_t write_quantity = be16(pdu, 7);

  // The count covers the written registers only, two bytes each; the read quantity is bounded by
  // kMaxReadRegisters.
  if (!in_range(read_quantity, kMaxReadRegisters) ||
      !in_range(write_quantity, kMaxReadWriteWriteRegisters) || count != 2u * write_quantity)
    return refuse(kCode, ExceptionCode::IllegalDataValue, length);
  if (!range_fits(read_address, read_quantity) || !range_fits(write_address, write_quantity))
    return refuse(kCode, ExceptionCode::IllegalDataAddress, length);

  return ParsedRequest{
      ModbusRequest::ReadWriteMultipleRegisters{read_address, read_quantity, write_address,
                                                write_quantity, copy_bytes(pdu, kHeader, length)},
      length};
}

// Responses 1 to 4 and 23: byte count and data, the count taken as it is.
template <class Response>
ResponseParseResult parse_data_response(Pdu pdu) {
  if (pdu.size() < 2) return fail(ResponseParseError::Incomplete{2});
  // For {3, 4, a, b, c, d} the length is 2 + 4 = 6 and the data is a to d; the count is not
  // compared with any requested quantity.
  const std::size_t length = 2 + std::size_t{pdu[1]};
  if (pdu.size() < length) return fail(ResponseParseError::Incomplete{length});
  return ParsedResponse{Response{copy_bytes(pdu, 2, length)}, length};
}

// Responses 5, 6, 15 and 16: two words, the second checked by `valid`.
template <class Response, class Valid>
ResponseParseResult parse_echo_response(Pdu pdu, Valid valid) {
  constexpr std::size_t kLength = 5;
  if (pdu.size() < kLength) return fail(ResponseParseError::Incomplete{kLength});
  // The first word is an address, the second a value or quantity; `valid` rejects the whole
  // response under its function code.
  const std::uint16_t second = be16(pdu, 3);
  if (!valid(second)) return fail(ResponseParseError::Invalid{Response::kFunctionCode});
  return ParsedResponse{Response{be16(pdu, 1), second}, kLength};
}

ResponseParseResult parse_exception_response(Pdu pdu) {
  if (pdu.size() < 2) return fail(ResponseParseError::Incomplete{2});
  // For 0x83 with code byte 2 the exception is stored under function code 3; an unknown code byte
  // fails with the raw 0x83.
  const auto code = exception_code_from_byte(pdu[1]);
  if (!code) return fail(ResponseParseError::Invalid{pdu[0]});
  return ParsedResponse{ModbusException{static_cast<std::uint8_t>(pdu[0] & 0x7F), *code}, 2};
}

// Appends big-endian fields; reserves a whole PDU first so reused buffers stop growing.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {
    // Growth at least doubles the capacity, so repeated encodes into one buffer reallocate rarely;
    // an empty buffer gets kMaxPduSize.
    if (out_.capacity() - out_.size() < kMaxPduSize)
      out_.reserve(std::max(out_.size() + kMaxPduSize, 2 * out_.capacity()));
  }
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) {
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  // A byte count and the bytes it counts.
  void counted(const Bytes& bytes) {
    // The size must already fit a byte; check_count and encode_response check it before any Writer
    // exists.
    u8(static_cast<std::uint8_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  Bytes& out_;
};

// The byte count must fit its byte and, where a quantity fixes it, match it.
EncodeResult check_count(std::size_t size, std::size_t expected) {
  // Overflow is tested first: 300 bytes fail as ByteCountOverflow even when 300 were expected.
  if (size > 0xFF) return fail(EncodeError::ByteCountOverflow);
  if (size != expected) return fail(EncodeError::ByteCountMismatch);
  return {};
}

}  // namespace

// Only the listed bytes map to an ExceptionCode; any other, 0 included, gives nothing, which
// parse_exception_response turns into Invalid.
std::optional<ExceptionCode> exception_code_from_byte(std::uint8_t byte) noexcept {
  switch (byte) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
      return static_cast<ExceptionCode>(byte);
    default:
      return std::nullopt;
  }
}

std::uint8_t ModbusRequest::function_code() const noexcept {
  // Each alternative carries its own kFunctionCode, so the code follows from which type `kind`
  // holds.
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kFunctionCode; }, kind);
}

RequestParseResult parse_request(Pdu pdu) {
  // An empty PDU asks for one byte; codes other than 1 to 6, 15, 16 and 23 are Unsupported.
  if (pdu.empty()) return fail(RequestParseError::Incomplete{1});
  const std::uint8_t function_code = pdu[0];
  switch (function_code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return parse_fixed_request(function_code, pdu);
    case 15:
    case 16:
      return parse_multiple_write(function_code, pdu);
    case 23:
      return parse_read_write(pdu);
    default:
      return fail(RequestParseError::Unsupported{function_code});
  }
}

ResponseParseResult parse_response(Pdu pdu) {
  using R = ModbusResponse;
  if (pdu.empty()) return fail(ResponseParseError::Incomplete{1});
  const std::uint8_t function_code = pdu[0];
  // Any code with the high bit set is an exception response, checked before the switch so 0x83
  // never reaches case 3.
  if (function_code & 0x80) return parse_exception_response(pdu);
  // A single register echo accepts any value.
  const auto any = [](std::uint16_t) { return true; };
  switch (function_code) {
    case 1:
      return parse_data_response<R::ReadCoils>(pdu);
    case 2:
      return parse_data_response<R::ReadDiscreteInputs>(pdu);
    case 3:
      return parse_data_response<R::ReadHoldingRegisters>(pdu);
    case 4:
      return parse_data_response<R::ReadInputRegisters>(pdu);
    case 23:
      return parse_data_response<R::ReadWriteMultipleRegisters>(pdu);
    case 5:
      return parse_echo_response<R::WriteSingleCoil>(
          pdu, [](std::uint16_t value) { return value == kCoilOn || value == kCoilOff; });
    case 6:
      return parse_echo_response<R::WriteSingleRegister>(pdu, any);
    case 15:
      return parse_echo_response<R::WriteMultipleCoils>(
          pdu, [](std::uint16_t quantity) { return in_range(quantity, kMaxWriteCoils); });
    case 16:
      return parse_echo_response<R::WriteMultipleRegisters>(
          pdu, [](std::uint16_t quantity) { return in_range(quantity, kMaxWriteRegisters); });
    default:
      return fail(ResponseParseError::Unsupported{function_code});
  }
}

EncodeResult encode_request(const ModbusRequest& request, Bytes& out) {
  using R = ModbusRequest;
  // Check before reserving or writing, so a refused value leaves `out` untouched.
  EncodeResult checked = std::visit(
      [](const auto& r) -> EncodeResult {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::WriteMultipleCoils>)
          return check_count(r.values.size(), (std::size_t{r.quantity} + 7) / 8);
        else if constexpr (std::is_same_v<T, R::WriteMultipleRegisters>)
          return check_count(r.values.size(), 2 * std::size_t{r.quantity});
        else if constexpr (std::is_same_v<T, R::ReadWriteMultipleRegisters>)
          return check_count(r.values.size(), 2 * std::size_t{r.write_quantity});
        else
          return {};
      },
      request.kind);
  if (!checked) return checked;

  Writer w(out);
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Each request starts with its code; the branches after it pick the fields by what the
        // type has.
        w.u8(T::kFunctionCode);
        // Tested first because this type also has `values`; it writes both address and quantity
        // pairs before its values.
        if constexpr (std::is_same_v<T, R::ReadWriteMultipleRegisters>) {
          w.u16(r.read_address);
          w.u16(r.read_quantity);
          w.u16(r.write_address);
          w.u16(r.write_quantity);
          w.counted(r.values);
        } else if constexpr (requires { r.values; }) {
          w.u16(r.address);
          w.u16(r.quantity);
          w.counted(r.values);
        } else if constexpr (requires { r.quantity; }) {
          w.u16(r.address);
          w.u16(r.quantity);
        } else {
          w.u16(r.address);
          w.u16(r.value);
        }
      },
      request.kind);
  return {};
}

EncodeResult encode_response(const ModbusResponse& response, Bytes& out) {
  EncodeResult checked = std::visit(
      [](const auto& r) -> EncodeResult {
        if constexpr (requires { r.data; }) {
          // Only data responses are checked; echo and exception responses have fixed sizes.
          if (r.data.size() > 0xFF) return fail(EncodeError::ByteCountOverflow);
        }
        return {};
      },
      response.kind);
  if (!checked) return checked;

  Writer w(out);
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Round trip with parse_exception_response: 0x83 parses to function code 3, and 3 ^ 0x80
        // writes 0x83 again.
        if constexpr (std::is_same_v<T, ModbusException>) {
          // The high bit is flipped, not set: an exception for an unsupported code such as
          // 0x83 goes out as 0x03.
          w.u8(static_cast<std::uint8_t>(r.function_code ^ 0x80));
          w.u8(static_cast<std::uint8_t>(r.exception_code));
        } else if constexpr (requires { r.data; }) {
          // Data responses write code, byte count and data; the count fits its byte because of the
          // check above.
          w.u8(T::kFunctionCode);
          w.counted(r.data);
        } else if constexpr (requires { r.quantity; }) {
          w.u8(T::kFunctionCode);
          w.u16(r.address);
          w.u16(r.quantity);
        } else {
          w.u8(T::kFunctionCode);
          w.u16(r.address);
          w.u16(r.value);
        }
      },
      response.kind);
  return {};
}

}  // namespace modbus
