#include "document.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace odweave {

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint16_t> parse_index_name(std::string_view name) noexcept {
  while (name.starts_with("0x")) name.remove_prefix(2);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : name) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// Collects the members of the top-level object straight from the parser, without building the
// document: (index, name, string value or none), in document order.
struct MemberCollector {
  using json = nlohmann::json;
  struct Raw {
    std::uint16_t index;
    std::string name;
    std::optional<std::string> key;  // none: the member's value is not a string
  };
  std::vector<Raw> raw;
  std::string name;
  std::size_t depth = 0;
  bool root_is_object = false;

  void value(std::optional<std::string> key) {
    if (depth != 1) return;
    if (const auto index = parse_index_name(name))
      raw.push_back({*index, std::move(name), std::move(key)});
  }
  bool null() {
    value({});
    return true;
  }
  bool boolean(bool) {
    value({});
    return true;
  }
  bool number_integer(json::number_integer_t) {
    value({});
    return true;
  }
  bool number_unsigned(json::number_unsigned_t) {
    value({});
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    value({});
    return true;
  }
  bool string(json::string_t& v) {
    value(std::move(v));
    return true;
  }
  bool binary(json::binary_t&) {
    value({});
    return true;
  }
  bool start_object(std::size_t) {
    if (depth == 0) root_is_object = true;
    value({});
    ++depth;
    return true;
  }
  bool key(json::string_t& v) {
    if (depth == 1) name = std::move(v);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    value({});
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

common::Result<std::vector<DocumentMember>, DocumentError> parse_mapping_document(
    std::string_view text) {
  MemberCollector collector;
  // Strict parse: trailing characters other than white space fail it.
  if (!nlohmann::json::sax_parse(text, &collector)) return common::fail(DocumentError::NotJson);
  if (!collector.root_is_object) return common::fail(DocumentError::NotObject);
  auto& raw = collector.raw;
  // By index, then by name; a name given twice keeps its last value, as a parsed object would.
  std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  std::vector<DocumentMember> members;
  members.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i + 1 < raw.size() && raw[i + 1].index == raw[i].index && raw[i + 1].name == raw[i].name)
      continue;
    if (raw[i].key) members.push_back({raw[i].index, std::move(*raw[i].key)});
  }
  return members;
}

std::string member_name(std::uint16_t index) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[4];
  int n = 0;
  do {
    buf[n++] = kDigits[index & 0xF];
    index = static_cast<std::uint16_t>(index >> 4);
  } while (index != 0);
  std::string name;
  while (n > 0) name.push_back(buf[--n]);
  return name;
}

std::string member_path(std::uint16_t index) {
  return "." + member_name(index);
}

std::string member_value(std::string_view object_key) {
  // Keys arrive as validated UTF-8; anything else would be replaced rather than thrown on.
  return nlohmann::json(std::string(object_key))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace odweave
