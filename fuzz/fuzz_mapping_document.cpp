// Fuzz target for the mapping document parser: any text parses without crashing, and every
// entry it accepts keeps the document's rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "regplan/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = regplan::parse_mapping_document(text);
  for (const auto* list : {&entries.registers, &entries.coils}) {
    for (const auto& entry : *list) {
      if (entry.count < 1 || entry.start + entry.count - 1 > 255) std::abort();
    }
  }
  return 0;
}
