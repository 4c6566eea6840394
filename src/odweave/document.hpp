// The mapping document of an index map: a JSON object whose members each map one index (the
// member name, in hexadecimal) onto the key of a dictionary object (the member value, a JSON
// string). Builds without redismodule.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace odweave {

// A member name as an index: every leading "0x" dropped, an optional "+", then one or more
// hexadecimal digits of either case whose value fits 16 bits (leading zeros allowed).
std::optional<std::uint16_t> parse_index_name(std::string_view name) noexcept;

struct DocumentMember {
  std::uint16_t index = 0;
  std::string key;  // the object key the member names
  friend bool operator==(const DocumentMember&, const DocumentMember&) = default;
};

enum class DocumentError : std::uint8_t {
  NotJson,    // the text does not parse (trailing characters included, white space aside)
  NotObject,  // it parses, but not as an object
};

// The members whose name parses and whose value is a string, by index and, for one index, in
// ascending byte-wise order of their names, so the caller lets the last one that names an
// existing object win. A name given twice counts once, with its last value.
common::Result<std::vector<DocumentMember>, DocumentError> parse_mapping_document(
    std::string_view text);

// The member name written for `index`: upper-case hexadecimal without leading zeros ("1A00", "5").
std::string member_name(std::uint16_t index);
// The member's path for a write: "." and the member name.
std::string member_path(std::uint16_t index);
// The member's value: the object key as a JSON string, escaped where it must be.
std::string member_value(std::string_view object_key);

}  // namespace odweave
