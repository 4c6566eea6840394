/*
 * Gives MappingError values readable names and converts the map commands' request and reply
 * records to and from the compact encoding with the shared Encoder and Decoder. Each encode writes
 * the fields in declaration order, and the matching decode reads them back in that same order,
 * stopping at the first read that fails. An encode and its decode therefore have to change
 * together, or the two ends misread each other. The name tables are indexed by enum value, so
 * their order must follow the numbering in records.hpp.
 */
#include "records.hpp"

#include <array>

namespace odweave {

namespace {

// Indexed by ObjDictError value 0..6, so the order must match the enum.
constexpr std::array<std::string_view, kObjDictErrorCount> kObjDictNames = {
    "AlreadyExists",      "AlreadyNotMapped",    "IndexDoesNotExist", "SubindexDoesNotExist",
    "SubindexIsReadOnly", "SubindexIsWriteOnly", "WrongDataType",
};

// Indexed by MappingErrorKind value; index 6 names Unused6 as "Unused".
constexpr std::array<std::string_view, kMappingErrorKindCount> kKindNames = {
    "AlreadyExists",      "DoesNotExist",          "WrongType",       "UnexpectedFailure",
    "MapKeyDoesNotExist", "ObjectKeyDoesNotExist", "Unused",          "CannotCreateJSON",
    "CannotGetJSON",      "CannotParseJSON",       "WrongFormatJSON", "ObjDictError",
};

}  // namespace

std::string_view obj_dict_error_name(ObjDictError error) noexcept {
  const auto i = static_cast<std::size_t>(error);
  // A value cast in from outside 0..6, for example 9, gives "Unknown" instead of reading past the
  // table.
  return i < kObjDictNames.size() ? kObjDictNames[i] : "Unknown";
}

std::string debug_string(const MappingError& error) {
  // Decoded errors stay within the table because decode only accepts tags below
  // kMappingErrorKindCount. For example, {ObjDictError, AlreadyNotMapped} becomes
  // "ObjDictError(AlreadyNotMapped)".
  std::string text(kKindNames[static_cast<std::size_t>(error.kind)]);
  if (error.kind == MappingErrorKind::ObjDictError) {
    text += '(';
    text += obj_dict_error_name(error.obj_dict);
    text += ')';
  }
  return text;
}

void encode(Encoder& e, const MappingError& r) {
  e.tag(static_cast<std::uint32_t>(r.kind));
  // The obj_dict byte follows only an ObjDictError kind, so other kinds cost just the tag.
  if (r.kind == MappingErrorKind::ObjDictError) e.u8(static_cast<std::uint8_t>(r.obj_dict));
}
bool decode(Decoder& d, MappingError& r) {
  std::uint32_t kind = 0;
  // The kind count is passed as the tag's bound.
  if (!d.tag(kind, kMappingErrorKindCount)) return false;
  r.kind = static_cast<MappingErrorKind>(kind);
  // Other kinds leave r.obj_dict as it was; operator== ignores it for them.
  if (r.kind != MappingErrorKind::ObjDictError) return true;
  std::uint8_t code = 0;
  if (!d.u8(code)) return false;
  // A byte of 7 or more is an unknown variant, and the result of d.fail is returned.
  if (code >= kObjDictErrorCount) return d.fail(odstore::DecodeError::UnknownVariant);
  r.obj_dict = static_cast<ObjDictError>(code);
  return true;
}

void encode(Encoder& e, const MappingKeyRequest& r) {
  e.string(r.key);
}
bool decode(Decoder& d, MappingKeyRequest& r) {
  // The key views the decoder's bytes, so that input must outlive the request.
  return d.string_view(r.key);
}

void encode(Encoder& e, const MappingJsonRequest& r) {
  e.string(r.key);
  e.string(r.json);
}
bool decode(Decoder& d, MappingJsonRequest& r) {
  return d.string_view(r.key) && d.string_view(r.json);
}

void encode(Encoder& e, const IndexMapRequest& r) {
  e.string(r.map_key);
  e.string(r.object_key);
  e.varint(r.index);
}
bool decode(Decoder& d, IndexMapRequest& r) {
  // The index is written as a varint and read back into the uint16_t field.
  return d.string_view(r.map_key) && d.string_view(r.object_key) && d.uint(r.index);
}

void encode(Encoder& e, const IndexUnmapRequest& r) {
  e.string(r.map_key);
  e.varint(r.index);
}
bool decode(Decoder& d, IndexUnmapRequest& r) {
  return d.string_view(r.map_key) && d.uint(r.index);
}

void encode(Encoder& e, const IndexValueRequest& r) {
  e.string(r.map_key);
  e.boolean(r.check_access);
  e.varint(r.index);
  e.u8(r.subindex);
}
bool decode(Decoder& d, IndexValueRequest& r) {
  return d.string_view(r.map_key) && d.boolean(r.check_access) && d.uint(r.index) &&
         d.u8(r.subindex);
}

void encode(Encoder& e, const IndexValueWriteRequest& r) {
  e.string(r.map_key);
  e.boolean(r.check_access);
  e.varint(r.index);
  e.u8(r.subindex);
  odstore::encode(e, r.value);
}
bool decode(Decoder& d, IndexValueWriteRequest& r) {
  return d.string_view(r.map_key) && d.boolean(r.check_access) && d.uint(r.index) &&
         d.u8(r.subindex) && odstore::decode(d, r.value);
}

void encode(Encoder& e, const IndexListReply& r) {
  e.length(r.entries.size());
  for (const auto& [index, key] : r.entries) {
    e.varint(index);
    e.string(key);
  }
}
bool decode(Decoder& d, IndexListReply& r) {
  std::uint32_t count = 0;
  if (!d.length(count)) return false;
  // Cleared so that decoding into a reused reply does not append to its old entries.
  r.entries.clear();
  // count comes from the input; the reservation is sized from it by d.reservable, and entries are
  // still appended one at a time.
  r.entries.reserve(d.reservable<std::pair<std::uint16_t, std::string>>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t index = 0;
    std::string key;
    // On a failed read, r.entries keeps the pairs decoded before it.
    if (!d.uint(index) || !d.string(key)) return false;
    r.entries.emplace_back(index, std::move(key));
  }
  return true;
}

}  // namespace odweave
