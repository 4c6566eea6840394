/*
 * Turns a mapping document's text into register and coil entries, checking each member's name and
 * fields and dropping any member that breaks a rule. It also builds the member text that
 * MODBUS_MAP writes.
 */
#include "parser.hpp"

#include <nlohmann/json.hpp>
#include <optional>

namespace regplan {

namespace {

// An optional "+" and one or more decimal digits, at most 65535; leading zeros allowed.
std::optional<std::uint16_t> parse_address(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value never exceeds 655359 and cannot wrap. For example,
    // "+00100" gives 100, while "65536" and a lone "+" give nothing.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) noexcept {
  // Only integers written without sign, fraction or exponent pass: 5 does, while -1 and 5.0 do
  // not.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<MappingEntry> parse_member(const std::string& name, const nlohmann::json& value) {
  MappingEntry entry;
  std::string_view number = name;
  // A leading dot marks a coil member, so ".100" is coil 100; a bare "." leaves nothing to parse
  // and is rejected.
  if (!number.empty() && number.front() == '.') {
    entry.kind = MapKind::Coils;
    number.remove_prefix(1);
  }
  const auto address = parse_address(number);
  if (!address || !value.is_object()) return std::nullopt;
  entry.address = *address;

  const auto key = value.find("key");
  if (key == value.end() || !key->is_string()) return std::nullopt;
  const auto start_field = value.find("start");
  const auto count_field = value.find("count");
  if (start_field == value.end() || count_field == value.end()) return std::nullopt;
  const auto start = whole_number(*start_field);
  const auto count = whole_number(*count_field);
  if (!start || !count) return std::nullopt;
  // Each bound is checked before the sum and && stops early, so the sum cannot overflow. The run
  // must end at subindex 255 or below: start 250 with count 6 passes, count 7 does not.
  if (*start > 255 || *count < 1 || *count > 256 || *start + *count - 1 > 255) return std::nullopt;

  entry.key = key->get<std::string>();
  entry.start = static_cast<std::uint8_t>(*start);
  entry.count = static_cast<std::uint16_t>(*count);
  return entry;
}

}  // namespace

MappingEntries parse_mapping_document(std::string_view text) {
  MappingEntries entries;
  // A sorted object: members come out in byte-wise order of their names.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return entries;
  for (const auto& [name, value] : document.items()) {
    auto entry = parse_member(name, value);
    if (!entry) continue;
    (entry->kind == MapKind::Coils ? entries.coils : entries.registers)
        .push_back(std::move(*entry));
  }
  return entries;
}

bool is_safe_member_name(std::string_view member) noexcept {
  return member.find_first_of("'\"[]\\") == std::string_view::npos;
}

std::string member_value_json(std::string_view object_key, std::uint16_t start,
                              std::uint16_t count) {
  // A sorted object serialises its fields as "count", "key", "start".
  nlohmann::json value = nlohmann::json::object();
  value["count"] = count;
  value["key"] = std::string(object_key);
  value["start"] = start;
  return value.dump();
}

}  // namespace regplan
