#include "document.hpp"

#include <algorithm>

namespace jsonmodule {

namespace {

// The deepest nesting of arrays and objects in `text`, counting brackets outside string
// literals. Only meaningful for text the parser accepts; it runs first so that nothing too deep
// is ever built.
std::size_t nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is for people.
// Long offending tokens are cut short.
std::string parser_message(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  constexpr std::size_t kMaxMessage = 300;
  if (text.size() <= kMaxMessage) return std::string(text);
  return std::string(text.substr(0, kMaxMessage)) + "...";
}

}  // namespace

std::variant<Document, DocumentError> parse_document(std::string_view text, std::size_t max_depth) {
  // nlohmann's lexer takes a NUL byte for the end of the input; valid JSON never holds a raw one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return DocumentError{DocumentError::Kind::Invalid, "NUL byte at offset " + std::to_string(nul)};
  if (nesting_depth(text) > max_depth) return DocumentError{DocumentError::Kind::TooDeep, {}};
  try {
    return Document::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return DocumentError{DocumentError::Kind::Invalid, parser_message(e.what())};
  }
}

std::string compact(const Document& value) {
  // Parsed documents hold valid UTF-8 only; replacing keeps the serializer from ever throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_in_array(Document& value) {
  Document wrapper = Document::array();
  wrapper.push_back(std::move(value));
  std::string text;
  try {
    text = compact(wrapper);
  } catch (...) {
    value = std::move(wrapper.front());
    throw;
  }
  value = std::move(wrapper.front());
  return text;
}

}  // namespace jsonmodule
