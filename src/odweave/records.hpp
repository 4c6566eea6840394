// Request and reply records of the CANopen map commands, the map's own error codes and the
// mapping error a reply carries. Shared by the module and by the daemon that sends these
// commands; builds without redismodule.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "odstore/codec.hpp"
#include "odstore/types.hpp"

namespace odweave {

using odstore::Decoder;
using odstore::Encoder;

// The result codes of the index map operations, one byte on the wire.
enum class ObjDictError : std::uint8_t {
  AlreadyExists = 0,
  AlreadyNotMapped = 1,
  IndexDoesNotExist = 2,
  SubindexDoesNotExist = 3,
  SubindexIsReadOnly = 4,
  SubindexIsWriteOnly = 5,
  WrongDataType = 6,
};
inline constexpr std::uint32_t kObjDictErrorCount = 7;
std::string_view obj_dict_error_name(ObjDictError error) noexcept;

enum class MappingErrorKind : std::uint8_t {
  AlreadyExists = 0,
  DoesNotExist = 1,
  WrongType = 2,
  UnexpectedFailure = 3,
  MapKeyDoesNotExist = 4,
  ObjectKeyDoesNotExist = 5,
  Unused6 = 6,  // no command answers it; still decoded
  CannotCreateJSON = 7,
  CannotGetJSON = 8,
  CannotParseJSON = 9,
  WrongFormatJSON = 10,
  ObjDictError = 11,
};
inline constexpr std::uint32_t kMappingErrorKindCount = 12;

struct MappingError {
  MappingErrorKind kind = MappingErrorKind::UnexpectedFailure;
  ObjDictError obj_dict = ObjDictError::AlreadyExists;  // meaningful for ObjDictError only

  static MappingError of(MappingErrorKind kind) { return {kind, {}}; }
  static MappingError map(ObjDictError error) { return {MappingErrorKind::ObjDictError, error}; }
  friend bool operator==(const MappingError& a, const MappingError& b) {
    return a.kind == b.kind &&
           (a.kind != MappingErrorKind::ObjDictError || a.obj_dict == b.obj_dict);
  }
};
// "DoesNotExist", or "ObjDictError(AlreadyNotMapped)".
std::string debug_string(const MappingError& error);

// Requests. Keys and texts are views into the bytes they were decoded from.
struct MappingKeyRequest {
  std::string_view key;
};
struct MappingJsonRequest {
  std::string_view key;
  std::string_view json;
};
struct IndexMapRequest {
  std::string_view map_key;
  std::string_view object_key;
  std::uint16_t index = 0;
};
struct IndexUnmapRequest {
  std::string_view map_key;
  std::uint16_t index = 0;
};
struct IndexValueRequest {
  std::string_view map_key;
  bool check_access = false;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
};
struct IndexValueWriteRequest {
  std::string_view map_key;
  bool check_access = false;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  odstore::SubindexValue value;
};

// The payload of ODSTORE_LIST: (index, object key) pairs.
struct IndexListReply {
  std::vector<std::pair<std::uint16_t, std::string>> entries;
  friend bool operator==(const IndexListReply&, const IndexListReply&) = default;
};

void encode(Encoder& e, const MappingError& r);
void encode(Encoder& e, const MappingKeyRequest& r);
void encode(Encoder& e, const MappingJsonRequest& r);
void encode(Encoder& e, const IndexMapRequest& r);
void encode(Encoder& e, const IndexUnmapRequest& r);
void encode(Encoder& e, const IndexValueRequest& r);
void encode(Encoder& e, const IndexValueWriteRequest& r);
void encode(Encoder& e, const IndexListReply& r);

bool decode(Decoder& d, MappingError& r);
bool decode(Decoder& d, MappingKeyRequest& r);
bool decode(Decoder& d, MappingJsonRequest& r);
bool decode(Decoder& d, IndexMapRequest& r);
bool decode(Decoder& d, IndexUnmapRequest& r);
bool decode(Decoder& d, IndexValueRequest& r);
bool decode(Decoder& d, IndexValueWriteRequest& r);
bool decode(Decoder& d, IndexListReply& r);

}  // namespace odweave
