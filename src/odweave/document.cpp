#include "document.hpp"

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

odstore::Result<std::vector<DocumentMember>, DocumentError> parse_mapping_document(
    std::string_view text) {
  // Strict parse: trailing characters other than white space fail it.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return odstore::fail(DocumentError::NotJson);
  if (!document.is_object()) return odstore::fail(DocumentError::NotObject);
  std::vector<DocumentMember> members;
  members.reserve(document.size());
  // A sorted object: members come out in byte-wise order of their names.
  for (const auto& [name, value] : document.items()) {
    const auto index = parse_index_name(name);
    if (!index || !value.is_string()) continue;
    members.push_back({*index, value.get<std::string>()});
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
