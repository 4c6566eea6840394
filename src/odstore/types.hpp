// The value types shared by every module and both daemons: data types, values, object kinds,
// access and retention classes, the two error enumerations and the subindex definition record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace odstore {

// CANopen basic data type, held as its CiA 301 code. On the wire it travels as its position in
// kDataTypes (the variant index of the matching SubindexValue alternative).
enum class DataType : std::uint8_t {
  Boolean = 0x01,
  Integer8 = 0x02,
  Integer16 = 0x03,
  Integer32 = 0x04,
  Integer64 = 0x15,
  Unsigned8 = 0x05,
  Unsigned16 = 0x06,
  Unsigned32 = 0x07,
  Unsigned64 = 0x1B,
  Real32 = 0x08,
  Real64 = 0x11,
  VisibleString = 0x09,
};

inline constexpr DataType kDataTypes[] = {
    DataType::Boolean,    DataType::Integer8,  DataType::Integer16,  DataType::Integer32,
    DataType::Integer64,  DataType::Unsigned8, DataType::Unsigned16, DataType::Unsigned32,
    DataType::Unsigned64, DataType::Real32,    DataType::Real64,     DataType::VisibleString,
};
inline constexpr std::uint32_t kDataTypeCount = 12;

// Wire index 0..11 of a data type code. Codes outside the table map to 0xFF.
std::uint8_t wire_index(DataType type) noexcept;
std::optional<DataType> data_type_from_wire(std::uint32_t index) noexcept;
std::optional<DataType> data_type_from_code(std::uint8_t code) noexcept;
std::string_view data_type_name(DataType type) noexcept;

// A subindex value; the alternative order is the wire variant index and matches kDataTypes.
// Equality (operator==) is std::variant's: same alternative and equal payload, so floats compare
// numerically (NaN never equal, 0.0 == -0.0) and strings byte for byte.
using SubindexValue =
    std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                 std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string>;

inline DataType data_type_of(const SubindexValue& value) noexcept {
  return kDataTypes[value.index()];
}
// The default value of a data type (zero, false or the empty string).
SubindexValue zero_value(DataType type);
// Variant name as in "Uint32": used in debug text such as Uint32(250000).
std::string_view value_variant_name(const SubindexValue& value) noexcept;
std::string debug_string(const SubindexValue& value);

enum class ObjectKindTag : std::uint8_t { Var = 0, Array = 1, Record = 2 };

struct ObjectKind {
  ObjectKindTag tag = ObjectKindTag::Var;
  DataType array_type = DataType::Boolean;  // meaningful for Array only

  static ObjectKind var() { return {ObjectKindTag::Var, DataType::Boolean}; }
  static ObjectKind array(DataType type) { return {ObjectKindTag::Array, type}; }
  static ObjectKind record() { return {ObjectKindTag::Record, DataType::Boolean}; }

  friend bool operator==(const ObjectKind& a, const ObjectKind& b) {
    return a.tag == b.tag && (a.tag != ObjectKindTag::Array || a.array_type == b.array_type);
  }
};

enum class Access : std::uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };

// Retention code: 0 volatile, 1 and 2 retained (treated alike).
using Retention = std::uint8_t;
inline constexpr Retention kVolatile = 0;

enum class ObjectError : std::uint8_t {
  SubindexAlreadyExists = 0,
  SubindexDoesNotExist = 1,
  InvalidSubindex = 2,
  ArrayCannotHaveGaps = 3,
  ArrayValuesMustHaveTheSameType = 4,
  SubindexIsWriteOnly = 5,
  SubindexIsReadOnly = 6,
  WrongDataType = 7,
  CallbackFailed = 8,
};
inline constexpr std::uint32_t kObjectErrorCount = 9;
std::string_view object_error_name(ObjectError error) noexcept;

enum class DictionaryErrorKind : std::uint8_t {
  AlreadyExists = 0,
  DoesNotExist = 1,
  WrongType = 2,
  UnexpectedFailure = 3,
  ObjectError = 4,
};

struct DictionaryError {
  DictionaryErrorKind kind = DictionaryErrorKind::UnexpectedFailure;
  ObjectError object_error = ObjectError::SubindexAlreadyExists;  // meaningful for ObjectError

  static DictionaryError of(DictionaryErrorKind kind) { return {kind, {}}; }
  static DictionaryError object(ObjectError error) {
    return {DictionaryErrorKind::ObjectError, error};
  }
  friend bool operator==(const DictionaryError& a, const DictionaryError& b) {
    return a.kind == b.kind &&
           (a.kind != DictionaryErrorKind::ObjectError || a.object_error == b.object_error);
  }
};
// "DoesNotExist", or "ObjectError(WrongDataType)".
std::string debug_string(const DictionaryError& error);

// Full definition of one subindex as it travels in the definition commands, the listings and
// the append-only file.
struct SubindexDef {
  std::uint8_t subindex = 0;
  std::string name;
  std::string comment;
  DataType data_type = DataType::Boolean;
  Access access = Access::ReadOnly;
  Retention retention = kVolatile;
  SubindexValue value;
  SubindexValue default_value;

  friend bool operator==(const SubindexDef&, const SubindexDef&) = default;
};

}  // namespace odstore
