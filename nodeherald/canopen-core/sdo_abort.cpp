/*
 * Maps a 32-bit SDO abort code to a fixed English text for the log, and gives nothing for a value
 * that no case names. Each text is a string literal with static storage, so the returned
 * string_view stays valid for the life of the program and nothing is allocated.
 */
#include "canopen-core/sdo_abort.hpp"

namespace canopen {

std::optional<std::string_view> sdo_abort_text(std::uint32_t code) noexcept {
  // Any 32-bit value may be cast because the enum's underlying type is std::uint32_t; a value that
  // matches no enumerator takes no case. With no default label, a compiler that warns on unhandled
  // enumerators can flag a code added to SdoAbortCode without a text here.
  switch (static_cast<SdoAbortCode>(code)) {
    case SdoAbortCode::ToggleBit:
      return "Toggle bit not alternated.";
    case SdoAbortCode::Timeout:
      return "SDO Protocol timeout.";
    case SdoAbortCode::InvalidCommand:
      return "Invalid command specifier in SDO (Service Data Object) frame.";
    case SdoAbortCode::InvalidBlockSize:
      return "Invalid SDO (Service Data Object) block size.";
    case SdoAbortCode::InvalidSequenceNumber:
      return "Invalid sequence number in SDO (Serive Data Object) frame.";
    case SdoAbortCode::CrcMismatch:
      return "CRC Mismatch in SDO (Serive Data Object) frame.";
    case SdoAbortCode::OutOfMemory:
      return "Process out of memory.";
    case SdoAbortCode::UnsupportedAccess:
      return "Unsupported access to Object Dictionary entry.";
    case SdoAbortCode::WriteOnly:
      return "Attempt to read write-only object.";
    case SdoAbortCode::ReadOnly:
      return "Attempt to write read-only object.";
    case SdoAbortCode::NoObject:
      return "Object doesn't exist.";
    case SdoAbortCode::NotMappable:
      return "Object can not be mapped to PDO (Process Data Object).";
    case SdoAbortCode::PdoTooLong:
      return "Exceeded PDO (Process Data Object) size.";
    case SdoAbortCode::ParameterIncompatible:
      return "General parameter incompatibility.";
    case SdoAbortCode::InternalIncompatible:
      return "General internal incompatibility.";
    case SdoAbortCode::HardwareError:
      return "Device Hardware error.";
    case SdoAbortCode::LengthMismatch:
      return "Data type length mismatched.";
    case SdoAbortCode::LengthTooHigh:
      return "Data type length too high.";
    case SdoAbortCode::LengthTooLow:
      return "Data type length too low.";
    case SdoAbortCode::NoSubindex:
      return "Subindex doesn't exist.";
    case SdoAbortCode::ValueRange:
      return "Value range exceeded.";
    case SdoAbortCode::ValueTooHigh:
      return "Value for written too high.";
    case SdoAbortCode::ValueTooLow:
      return "Value for written too low.";
    case SdoAbortCode::MaxBelowMin:
      return "Max value less than min value.";
    case SdoAbortCode::General:
      return "General unsategorized error.";
    case SdoAbortCode::StoreFailed:
      return "Data transfer or store was failed.";
    case SdoAbortCode::StoreFailedLocalControl:
      return "Data transfer or store was failed due to local control module error.";
    case SdoAbortCode::StoreFailedDeviceState:
      return "Data transfer or store was failed due to device state.";
    case SdoAbortCode::DictionaryFailure:
      // The two adjacent literals are joined into one literal at compile time, so this text is one
      // string_view like the others.
      return "Object Dictionary (OD) error. Something is wrong with EDS (Electronic Data Sheet) "
             "file, or creating a dictionary from file was failed.";
  }
  // Reached for every value outside the enum, for example 0 or 0xFFFFFFFF, and the caller then
  // logs the bare number.
  return std::nullopt;
}

}  // namespace canopen
