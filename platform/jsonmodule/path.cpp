/*
 * Turns a command's path argument into a Path, or into a PathError that path_error_text renders as
 * the reply. parse_path chooses by the first one or two characters: exact "$" or "." is the root,
 * "$[" and "[" go to bracketed, and "$.", "." or any other start go to dotted. json_path records
 * whether the text began with "$".
 */
#include "path.hpp"

namespace jsonmodule {

namespace {

// The name after "." or "$.", or a bare name: everything that is left.
std::variant<Path, PathError> dotted(std::string_view name, bool json_path) {
  // Dots and brackets are tested before emptiness, so "$..a" arrives here as ".a" and is Nested,
  // while "$." arrives empty and is Malformed.
  if (name.find_first_of(".[") != std::string_view::npos) return PathError::Nested;
  if (name.empty() || name.find(']') != std::string_view::npos) return PathError::Malformed;
  if (name == "*") return PathError::Unsupported;
  return Path{json_path, std::string(name)};
}

// "['name']" or "[\"name\"]", nothing after it.
std::variant<Path, PathError> bracketed(std::string_view text, bool json_path) {
  if (text.size() < 2) return PathError::Malformed;
  const char quote = text[1];
  if (quote != '\'' && quote != '"') return PathError::Unsupported;
  std::string name;
  std::size_t i = 2;
  for (; i < text.size() && text[i] != quote; ++i) {
    // A backslash appends the character after it; one at the very end leaves i at the end of the
    // text, which the next check rejects.
    if (text[i] == '\\' && ++i == text.size()) break;
    name.push_back(text[i]);
  }
  if (i >= text.size() || i + 1 >= text.size() || text[i + 1] != ']') return PathError::Malformed;
  // Nothing may follow the closing "]": "['a']['b']" stops here.
  if (i + 2 != text.size()) return PathError::Nested;
  return Path{json_path, std::move(name)};
}

}  // namespace

std::variant<Path, PathError> parse_path(std::string_view text) {
  if (text == "$") return Path{true, std::nullopt};
  if (text == ".") return Path{false, std::nullopt};
  if (text.empty()) return PathError::Malformed;
  if (text[0] == '$') {
    if (text.size() > 1 && text[1] == '.') return dotted(text.substr(2), true);
    if (text.size() > 1 && text[1] == '[') return bracketed(text.substr(1), true);
    return PathError::Malformed;
  }
  if (text[0] == '.') return dotted(text.substr(1), false);
  if (text[0] == '[') return bracketed(text, false);
  return dotted(text, false);
}

std::string_view path_error_text(PathError error) noexcept {
  switch (error) {
    case PathError::Malformed:
      return "ERR invalid path";
    case PathError::Nested:
      return "ERR only the root and its top-level members can be addressed";
    case PathError::Unsupported:
      return "ERR unsupported path: indexes, wildcards and filters are not available";
  }
  return "ERR invalid path";
}

}  // namespace jsonmodule
