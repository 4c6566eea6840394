// Paths of the JSON commands. Only the root and its top-level members are addressable:
//   root:   "$" or "."
//   member: "['name']", "[\"name\"]", ".name", "name", "$.name", "$['name']"
// Paths starting with "$" use JSONPath conventions (JSON.GET answers an array of the matches);
// the others use the older single-value conventions. A dotted name is taken literally up to the
// end (spaces included) and may start with a digit ("1A00"); any name, dots and brackets
// included, can be written quoted in brackets, where a backslash escapes the next character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jsonmodule {

struct Path {
  bool json_path = false;             // written with a leading "$"
  std::optional<std::string> member;  // empty: the root
};

enum class PathError {
  Malformed,    // not a path at all: "", "$x", "$.", "[", "['a'", "a]"
  Nested,       // addresses something below a top-level member: ".a.b", "$['a']['b']", "$..a"
  Unsupported,  // a path feature this store does not offer: indexes, wildcards, filters
};

std::variant<Path, PathError> parse_path(std::string_view text);

// The full error reply for a path that does not parse.
std::string_view path_error_text(PathError error) noexcept;

}  // namespace jsonmodule
