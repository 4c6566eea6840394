// The mapping document: a JSON object whose members each map a run of one object's subindices
// onto consecutive registers (member "100") or coils (member ".100"), counted from 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regplan {

enum class MapKind : std::uint8_t { Registers, Coils };

// One accepted member of a mapping document.
struct MappingEntry {
  MapKind kind = MapKind::Registers;
  std::uint16_t address = 0;  // first register or coil number
  std::string key;            // dictionary key of the mapped object
  std::uint8_t start = 0;     // first subindex of the run
  std::uint16_t count = 0;    // subindices in the run (start + count - 1 <= 255)
  friend bool operator==(const MappingEntry&, const MappingEntry&) = default;
};

struct MappingEntries {
  std::vector<MappingEntry> registers;
  std::vector<MappingEntry> coils;
};

// Parses a document's text. Never fails as a whole: a text that is not a JSON object gives no
// entries, and a member that breaks a rule is skipped. Members are visited in byte-wise order of
// their names.
MappingEntries parse_mapping_document(std::string_view text);

// Whether a member name can be placed in a member path as it is: names holding a quote, a
// bracket or a backslash would address another path (and can never be valid members anyway).
bool is_safe_member_name(std::string_view member) noexcept;

// The member value MODBUS_MAP writes: {"count":<count>,"key":<object key>,"start":<start>}.
std::string member_value_json(std::string_view object_key, std::uint16_t start,
                              std::uint16_t count);

}  // namespace regplan
