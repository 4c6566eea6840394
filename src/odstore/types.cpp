/*
 * Converts CANopen data types between their CiA code, their wire position and their name, builds
 * default values, and renders values and errors as debug text. The wire position is the index in
 * kDataTypes, which is also the SubindexValue alternative index. zero_value and value_variant_name
 * rely on these two orders matching.
 */
#include "types.hpp"

#include <fmt/format.h>

namespace odstore {

// Linear search over the 12 table entries. For example, Integer64 (code 0x15) returns 4. A value
// not in the table yields 0xFF.
std::uint8_t wire_index(DataType type) noexcept {
  for (std::uint8_t i = 0; i < kDataTypeCount; ++i)
    if (kDataTypes[i] == type) return i;
  return 0xFF;
}

// Only positions 0..11 are valid; 12 or more returns nullopt.
std::optional<DataType> data_type_from_wire(std::uint32_t index) noexcept {
  if (index >= kDataTypeCount) return std::nullopt;
  return kDataTypes[index];
}

// Takes a raw code byte and tries each table entry. A byte matching none, such as 0x10, returns
// nullopt.
std::optional<DataType> data_type_from_code(std::uint8_t code) noexcept {
  for (DataType t : kDataTypes)
    if (static_cast<std::uint8_t>(t) == code) return t;
  return std::nullopt;
}

std::string_view data_type_name(DataType type) noexcept {
  switch (type) {
    case DataType::Boolean:
      return "BOOLEAN";
    case DataType::Integer8:
      return "INTEGER8";
    case DataType::Integer16:
      return "INTEGER16";
    case DataType::Integer32:
      return "INTEGER32";
    case DataType::Integer64:
      return "INTEGER64";
    case DataType::Unsigned8:
      return "UNSIGNED8";
    case DataType::Unsigned16:
      return "UNSIGNED16";
    case DataType::Unsigned32:
      return "UNSIGNED32";
    case DataType::Unsigned64:
      return "UNSIGNED64";
    case DataType::Real32:
      return "REAL32";
    case DataType::Real64:
      return "REAL64";
    case DataType::VisibleString:
      return "VISIBLE_STRING";
  }
  // Reached only for a DataType holding a value outside its enumerators.
  return "UNKNOWN";
}

namespace {
// Walks the alternatives at compile time and builds the one whose position equals `index`,
// value-initialized (zero, false or the empty string). An index past the last alternative, such as
// 0xFF, falls through to SubindexValue{}, which holds false.
template <std::size_t I = 0>
SubindexValue value_with_index(std::size_t index) {
  if constexpr (I < std::variant_size_v<SubindexValue>) {
    if (index == I) return SubindexValue(std::in_place_index<I>);
    return value_with_index<I + 1>(index);
  } else {
    return SubindexValue{};
  }
}
}  // namespace

SubindexValue zero_value(DataType type) {
  // A type missing from the table gives 0xFF from wire_index, hence a value holding false.
  return value_with_index(wire_index(type));
}

std::string_view value_variant_name(const SubindexValue& value) noexcept {
  static constexpr std::string_view names[] = {"Bool",   "Int8",   "Int16",  "Int32",
                                               "Int64",  "Uint8",  "Uint16", "Uint32",
                                               "Uint64", "Real32", "Real64", "String"};
  // The names follow the alternative order, so value.index() selects the name directly.
  return names[value.index()];
}

std::string debug_string(const SubindexValue& value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Strings are quoted, as String("abc"). 8-bit integers are widened to int so they print as
        // numbers, as Uint8(7).
        if constexpr (std::is_same_v<T, std::string>)
          return fmt::format("{}(\"{}\")", value_variant_name(value), v);
        else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>)
          return fmt::format("{}({})", value_variant_name(value), static_cast<int>(v));
        else
          return fmt::format("{}({})", value_variant_name(value), v);
      },
      value);
}

std::string_view object_error_name(ObjectError error) noexcept {
  switch (error) {
    case ObjectError::SubindexAlreadyExists:
      return "SubindexAlreadyExists";
    case ObjectError::SubindexDoesNotExist:
      return "SubindexDoesNotExist";
    case ObjectError::InvalidSubindex:
      return "InvalidSubindex";
    case ObjectError::ArrayCannotHaveGaps:
      return "ArrayCannotHaveGaps";
    case ObjectError::ArrayValuesMustHaveTheSameType:
      return "ArrayValuesMustHaveTheSameType";
    case ObjectError::SubindexIsWriteOnly:
      return "SubindexIsWriteOnly";
    case ObjectError::SubindexIsReadOnly:
      return "SubindexIsReadOnly";
    case ObjectError::WrongDataType:
      return "WrongDataType";
    case ObjectError::CallbackFailed:
      return "CallbackFailed";
  }
  return "Unknown";
}

std::string debug_string(const DictionaryError& error) {
  switch (error.kind) {
    case DictionaryErrorKind::AlreadyExists:
      return "AlreadyExists";
    case DictionaryErrorKind::DoesNotExist:
      return "DoesNotExist";
    case DictionaryErrorKind::WrongType:
      return "WrongType";
    case DictionaryErrorKind::UnexpectedFailure:
      return "UnexpectedFailure";
    case DictionaryErrorKind::ObjectError:
      // object_error is read only for this kind, giving for example ObjectError(WrongDataType).
      return fmt::format("ObjectError({})", object_error_name(error.object_error));
  }
  return "Unknown";
}

}  // namespace odstore
