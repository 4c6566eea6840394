// Fuzz target for the index map's document parser: any text parses or is refused without
// crashing, and every member it keeps, written back the way the map writes members, reads back
// to the same index and key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "odweave/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)odweave::parse_index_name(text);
  const auto members = odweave::parse_mapping_document(text);
  if (!members) return 0;
  for (const auto& member : *members) {
    const std::string written = "{\"" + odweave::member_name(member.index) +
                                "\":" + odweave::member_value(member.key) + "}";
    const auto again = odweave::parse_mapping_document(written);
    if (!again || again->size() != 1 || (*again)[0] != member) std::abort();
  }
  return 0;
}
