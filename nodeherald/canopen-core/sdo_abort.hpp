// The SDO abort codes this node sends or knows, with the texts its log gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace canopen {

enum class SdoAbortCode : std::uint32_t {
  ToggleBit = 0x05030000,
  Timeout = 0x05040000,
  InvalidCommand = 0x05040001,
  InvalidBlockSize = 0x05040002,
  InvalidSequenceNumber = 0x05040003,
  CrcMismatch = 0x05040004,
  OutOfMemory = 0x05040005,
  UnsupportedAccess = 0x06010000,
  WriteOnly = 0x06010001,
  ReadOnly = 0x06010002,
  NoObject = 0x06020000,
  NotMappable = 0x06040041,
  PdoTooLong = 0x06040042,
  ParameterIncompatible = 0x06040043,
  InternalIncompatible = 0x06040047,
  HardwareError = 0x06060000,
  LengthMismatch = 0x06070010,
  LengthTooHigh = 0x06070012,
  LengthTooLow = 0x06070013,
  NoSubindex = 0x06090011,
  ValueRange = 0x06090030,
  ValueTooHigh = 0x06090031,
  ValueTooLow = 0x06090032,
  MaxBelowMin = 0x06090036,
  General = 0x08000000,
  StoreFailed = 0x08000020,
  StoreFailedLocalControl = 0x08000021,
  StoreFailedDeviceState = 0x08000022,
  DictionaryFailure = 0x08000023,
};

// The text of a known code; nothing for any other.
std::optional<std::string_view> sdo_abort_text(std::uint32_t code) noexcept;

}  // namespace canopen
