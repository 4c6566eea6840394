// Values as the CAN side carries them: a number of significant bits of a byte string (a
// PDO-mapped bit field, the bytes of an SDO download), least significant bit of byte 0 first,
// turned into a value of a subindex's data type.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "object.hpp"
#include "types.hpp"

namespace odstore {

// The refusal of a bit length that does not fit the data type. It travels as code 8, which the
// CANopen daemon reads as an invalid bit-set length (SDO abort 0x06070010).
inline constexpr ObjectError kBitLengthRefused = ObjectError::CallbackFailed;

// Converts the first `length` bits of `data` into a value of `type`:
// - a length below the type's width is sign-extended for the signed types and zero-extended for
//   the unsigned ones; BOOLEAN is 8 bits wide and true when any taken bit is set;
// - REAL32 and REAL64 take no length below their width;
// - VISIBLE_STRING takes a multiple of 8 bits of valid UTF-8, 0 bits being the empty string;
// - a length above the width is accepted only when every bit past the width is zero (an SDO
//   download of unspecified size carries 4 bytes);
// - bits of `data` past `length` never count.
// kBitLengthRefused for a length of 0 (but for VISIBLE_STRING), a nonzero bit past the width,
// data shorter than the length, and a string that is not whole bytes of valid UTF-8.
common::Result<SubindexValue, ObjectError> value_from_bits(DataType type, std::string_view data,
                                                           std::uint32_t length);

// Writes subindex `s` of `object` from bits; the caller holds the object's mutex. An empty slot
// gives SubindexDoesNotExist, `check_access` and a read-only subindex SubindexIsReadOnly, both
// before the conversion by the subindex's data type; the converted value then goes through
// set_subindex_value, whose replication flag this returns.
common::Result<std::uint8_t, ObjectError> set_subindex_bits(DictionaryObject& object,
                                                            std::uint8_t s, std::string_view data,
                                                            std::uint32_t length, bool check_access,
                                                            bool mirror);

}  // namespace odstore
