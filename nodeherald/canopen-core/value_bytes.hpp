// Dictionary values as the CAN side carries them: the little-endian bytes of a value (PDO data,
// the data of an SDO transfer) and back. Bool, Int8 and Uint8 take one byte (a Bool is 0 or 1);
// Int16 and Uint16 two; Int32, Uint32 and Real32 four; Int64, Uint64 and Real64 eight; reals in
// IEEE 754; a string is its UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "odstore/types.hpp"

namespace canopen {

// How many bytes `value` takes on the bus.
std::size_t value_byte_size(const odstore::SubindexValue& value) noexcept;

// Writes the first min(value_byte_size(value), out.size()) bytes of `value` into `out` and
// returns value_byte_size(value). Allocates nothing.
std::size_t write_value_bytes(const odstore::SubindexValue& value,
                              std::span<std::uint8_t> out) noexcept;

// The bytes of `value`, whole.
std::string value_bytes(const odstore::SubindexValue& value);
// The same into `out`, whose contents they replace (its capacity is reused).
void value_bytes(const odstore::SubindexValue& value, std::vector<std::uint8_t>& out);

// Why bytes do not make a value of a type.
enum class ValueBytesError {
  WrongLength = 1,  // not the type's size
  NotUtf8,          // a string that is not valid UTF-8
  BadBool,          // a Bool byte other than 0 or 1
};

const std::error_category& value_bytes_category() noexcept;
inline std::error_code make_error_code(ValueBytesError error) noexcept {
  return {static_cast<int>(error), value_bytes_category()};
}

// The value of `type` that `bytes` hold: exactly the type's size for the numbers and Bool (0 or
// 1), any number of bytes of valid UTF-8 for a string.
common::Result<odstore::SubindexValue, ValueBytesError> value_from_bytes(
    odstore::DataType type, std::span<const std::uint8_t> bytes);

}  // namespace canopen

template <>
struct std::is_error_code_enum<canopen::ValueBytesError> : std::true_type {};
