// Request and reply records of the mapping commands, and their error enumeration. Shared by the
// module and by the daemon that sends these commands; builds without redismodule.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/pdu.hpp"
#include "odstore/codec.hpp"
#include "odstore/types.hpp"

namespace regplan {

using odstore::Decoder;
using odstore::Encoder;

enum class MappingErrorKind : std::uint8_t {
  AlreadyExists = 0,
  DoesNotExist = 1,
  WrongType = 2,
  UnexpectedFailure = 3,
  MapKeyDoesNotExist = 4,
  AlreadyNotMapped = 5,
  CannotCreateJSON = 6,
  CannotGetJSON = 7,
  CannotParseJSON = 8,
  WrongFormatJSON = 9,
  ModbusError = 10,
};
inline constexpr std::uint32_t kMappingErrorKindCount = 11;

struct MappingError {
  MappingErrorKind kind = MappingErrorKind::UnexpectedFailure;
  modbus::ExceptionCode exception = modbus::ExceptionCode::IllegalFunction;  // ModbusError only

  static MappingError of(MappingErrorKind kind) { return {kind, {}}; }
  static MappingError modbus(modbus::ExceptionCode code) {
    return {MappingErrorKind::ModbusError, code};
  }
  friend bool operator==(const MappingError& a, const MappingError& b) {
    return a.kind == b.kind &&
           (a.kind != MappingErrorKind::ModbusError || a.exception == b.exception);
  }
};
// "DoesNotExist", or "ModbusError(IllegalDataAddress)".
std::string debug_string(const MappingError& error);

// Requests. Keys, names and data are views into the bytes they were decoded from.
struct MappingKeyRequest {
  std::string_view key;
};
struct ModbusMapRequest {
  std::string_view key;
  std::string_view member;
  std::string_view object_key;
  std::uint16_t start = 0;
  std::uint16_t count = 0;
};
struct ModbusUnmapRequest {
  std::string_view key;
  std::string_view member;
};
struct MappingJsonRequest {
  std::string_view key;
  std::string_view json;
};
struct ModbusRangeRequest {
  std::string_view key;
  std::uint16_t address = 0;  // Modbus protocol address, from 0
  std::uint16_t count = 0;
  bool allow_gaps = false;
};
struct ModbusWriteRequest {
  std::string_view key;
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  std::string_view data;  // registers high byte first, or coils packed from the low bit
  bool allow_gaps = false;
};

// One range of a register or coil map, as MODBUS_MAPPING_LIST lists it.
struct MappingListEntry {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  std::string key;
  std::uint8_t subindex = 0;
  std::string name;
  odstore::DataType data_type = odstore::DataType::Boolean;
  std::uint32_t size = 0;
  odstore::Access access = odstore::Access::ReadOnly;
  std::string comment;
  friend bool operator==(const MappingListEntry&, const MappingListEntry&) = default;
};
struct MappingListReply {
  std::vector<MappingListEntry> registers;
  std::vector<MappingListEntry> coils;
  friend bool operator==(const MappingListReply&, const MappingListReply&) = default;
};

void encode(Encoder& e, const MappingError& r);
void encode(Encoder& e, const MappingKeyRequest& r);
void encode(Encoder& e, const ModbusMapRequest& r);
void encode(Encoder& e, const ModbusUnmapRequest& r);
void encode(Encoder& e, const MappingJsonRequest& r);
void encode(Encoder& e, const ModbusRangeRequest& r);
void encode(Encoder& e, const ModbusWriteRequest& r);
void encode(Encoder& e, const MappingListEntry& r);
void encode(Encoder& e, const MappingListReply& r);

bool decode(Decoder& d, MappingError& r);
bool decode(Decoder& d, MappingKeyRequest& r);
bool decode(Decoder& d, ModbusMapRequest& r);
bool decode(Decoder& d, ModbusUnmapRequest& r);
bool decode(Decoder& d, MappingJsonRequest& r);
bool decode(Decoder& d, ModbusRangeRequest& r);
bool decode(Decoder& d, ModbusWriteRequest& r);
bool decode(Decoder& d, MappingListEntry& r);
bool decode(Decoder& d, MappingListReply& r);

}  // namespace regplan
