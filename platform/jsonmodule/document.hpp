// The documents the store holds: parsed JSON that keeps the order of object members, read from
// and written back to compact text by nlohmann's parser and serializer only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace jsonmodule {

using Document = nlohmann::ordered_json;

// Serializing, copying and comparing documents recurse once per level, on the server's stack:
// no document may nest deeper than this.
inline constexpr std::size_t kMaxDepth = 128;

struct DocumentError {
  enum class Kind { Invalid, TooDeep } kind;
  std::string detail;  // the parser's message, for Invalid
};

// Parses `text` as one JSON value nesting at most `max_depth` levels ("1" nests 0, "[[]]" 2).
std::variant<Document, DocumentError> parse_document(std::string_view text,
                                                     std::size_t max_depth = kMaxDepth);

// Compact text of `value` ({"a":[1,2]}), UTF-8 as it is.
std::string compact(const Document& value);

// Compact text of a one-element array holding `value` ([{"a":1}]). `value` is moved into the
// array and back rather than copied; it is unchanged afterwards.
std::string compact_in_array(Document& value);

}  // namespace jsonmodule
