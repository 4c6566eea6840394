/*
 * Writes and reads the module's wire records with libodstore's Encoder and Decoder. Each encode
 * writes its fields in a fixed order, and the matching decode reads them back in that order,
 * failing at the first field that does not decode. A MappingError travels as its kind's tag
 * followed, for ModbusError only, by the exception's position in kExceptionCodes. debug_string
 * turns an error into text for logs.
 */
#include "records.hpp"

#include <array>

#include "odstore/records.hpp"

namespace regplan {

namespace {

// The exception codes in the order of their variant index on the wire.
constexpr std::array kExceptionCodes = {
    modbus::ExceptionCode::IllegalFunction,     modbus::ExceptionCode::IllegalDataAddress,
    modbus::ExceptionCode::IllegalDataValue,    modbus::ExceptionCode::ServerDeviceFailure,
    modbus::ExceptionCode::Acknowledge,         modbus::ExceptionCode::ServerDeviceBusy,
    modbus::ExceptionCode::MemoryParityError,   modbus::ExceptionCode::GatewayPathUnavailable,
    modbus::ExceptionCode::GatewayTargetFailed,
};

// Entries must stay in the enum's order, since debug_string indexes them by the kind's value.
constexpr std::array<std::string_view, kMappingErrorKindCount> kKindNames = {
    "AlreadyExists",      "DoesNotExist",     "WrongType",        "UnexpectedFailure",
    "MapKeyDoesNotExist", "AlreadyNotMapped", "CannotCreateJSON", "CannotGetJSON",
    "CannotParseJSON",    "WrongFormatJSON",  "ModbusError",
};

std::uint32_t exception_index(modbus::ExceptionCode code) {
  for (std::uint32_t i = 0; i < kExceptionCodes.size(); ++i)
    if (kExceptionCodes[i] == code) return i;
  // A code missing from the table is written as index 0, so it reads back as IllegalFunction.
  return 0;
}

bool decode_u16(Decoder& d, std::uint16_t& v) {
  return d.uint(v);
}

}  // namespace

std::string debug_string(const MappingError& error) {
  // In range for any kind read by decode, whose tag bound is kMappingErrorKindCount.
  std::string text(kKindNames[static_cast<std::size_t>(error.kind)]);
  if (error.kind == MappingErrorKind::ModbusError) {
    text += '(';
    text += modbus::to_string(error.exception);
    text += ')';
  }
  return text;
}

void encode(Encoder& e, const MappingError& r) {
  e.tag(static_cast<std::uint32_t>(r.kind));
  if (r.kind == MappingErrorKind::ModbusError) e.tag(exception_index(r.exception));
}
bool decode(Decoder& d, MappingError& r) {
  std::uint32_t kind = 0;
  // The tag bound rejects unknown kinds before the cast, so the enum never holds a value outside
  // the names table.
  if (!d.tag(kind, kMappingErrorKindCount)) return false;
  r.kind = static_cast<MappingErrorKind>(kind);
  // Other kinds carry no exception field, which leaves r.exception as the caller had it.
  if (r.kind != MappingErrorKind::ModbusError) return true;
  std::uint32_t index = 0;
  // Bounded by the table's size, so the lookup below stays in range.
  if (!d.tag(index, kExceptionCodes.size())) return false;
  r.exception = kExceptionCodes[index];
  return true;
}

void encode(Encoder& e, const MappingKeyRequest& r) {
  e.string(r.key);
}
bool decode(Decoder& d, MappingKeyRequest& r) {
  return d.string_view(r.key);
}

// The field order here is the wire layout, and decode must read the fields in the same order.
void encode(Encoder& e, const ModbusMapRequest& r) {
  e.string(r.key);
  e.string(r.member);
  e.string(r.object_key);
  e.varint(r.start);
  e.varint(r.count);
}
bool decode(Decoder& d, ModbusMapRequest& r) {
  return d.string_view(r.key) && d.string_view(r.member) && d.string_view(r.object_key) &&
         decode_u16(d, r.start) && decode_u16(d, r.count);
}

void encode(Encoder& e, const ModbusUnmapRequest& r) {
  e.string(r.key);
  e.string(r.member);
}
bool decode(Decoder& d, ModbusUnmapRequest& r) {
  return d.string_view(r.key) && d.string_view(r.member);
}

void encode(Encoder& e, const MappingJsonRequest& r) {
  e.string(r.key);
  e.string(r.json);
}
bool decode(Decoder& d, MappingJsonRequest& r) {
  return d.string_view(r.key) && d.string_view(r.json);
}

void encode(Encoder& e, const ModbusRangeRequest& r) {
  e.string(r.key);
  e.varint(r.address);
  e.varint(r.count);
  // allow_gaps goes last, after the varints, both when writing and when reading.
  e.boolean(r.allow_gaps);
}
bool decode(Decoder& d, ModbusRangeRequest& r) {
  return d.string_view(r.key) && decode_u16(d, r.address) && decode_u16(d, r.count) &&
         d.boolean(r.allow_gaps);
}

void encode(Encoder& e, const ModbusWriteRequest& r) {
  e.string(r.key);
  e.varint(r.address);
  e.varint(r.count);
  e.string(r.data);
  e.boolean(r.allow_gaps);
}
bool decode(Decoder& d, ModbusWriteRequest& r) {
  return d.string_view(r.key) && decode_u16(d, r.address) && decode_u16(d, r.count) &&
         d.bytes_view(r.data) && d.boolean(r.allow_gaps);
}

void encode(Encoder& e, const MappingListEntry& r) {
  e.varint(r.start);
  e.varint(r.end);
  e.string(r.key);
  e.u8(r.subindex);
  e.string(r.name);
  // Data type and access use libodstore's own encoding for those types.
  odstore::encode(e, r.data_type);
  e.varint(r.size);
  odstore::encode(e, r.access);
  e.string(r.comment);
}
bool decode(Decoder& d, MappingListEntry& r) {
  return decode_u16(d, r.start) && decode_u16(d, r.end) && d.string(r.key) && d.u8(r.subindex) &&
         d.string(r.name) && odstore::decode(d, r.data_type) && d.uint(r.size) &&
         odstore::decode(d, r.access) && d.string(r.comment);
}

void encode(Encoder& e, const MappingListReply& r) {
  // The register sequence comes before the coil sequence, which is the order decode reads them in.
  odstore::encode_seq(e, r.registers,
                      [](Encoder& ee, const MappingListEntry& x) { encode(ee, x); });
  odstore::encode_seq(e, r.coils, [](Encoder& ee, const MappingListEntry& x) { encode(ee, x); });
}
bool decode(Decoder& d, MappingListReply& r) {
  const auto each = [](Decoder& dd, MappingListEntry& x) { return decode(dd, x); };
  return odstore::decode_seq(d, r.registers, each) && odstore::decode_seq(d, r.coils, each);
}

}  // namespace regplan
