// Fuzz target for the documents JSON.SET accepts: parsing never crashes or builds anything
// nested deeper than allowed, and the compact text of what parsed parses back to the same
// document and the same text, bare and wrapped in an array.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "document.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Levels of nesting of a parsed value ("1" nests 0, "[[]]" 2).
std::size_t depth_of(const jsonmodule::Document& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child) + 1);
  return value.is_structured() ? std::max<std::size_t>(deepest, 1) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = jsonmodule::parse_document(input);
  if (std::holds_alternative<jsonmodule::DocumentError>(parsed)) return 0;
  auto& doc = std::get<jsonmodule::Document>(parsed);
  check(depth_of(doc) <= jsonmodule::kMaxDepth);

  const std::string text = jsonmodule::compact(doc);
  auto again = jsonmodule::parse_document(text);
  const auto* reparsed = std::get_if<jsonmodule::Document>(&again);
  check(reparsed && jsonmodule::compact(*reparsed) == text);

  const std::string wrapped = jsonmodule::compact_in_array(doc);
  check(jsonmodule::compact(doc) == text);
  auto unwrapped = jsonmodule::parse_document(wrapped);
  const auto* array = std::get_if<jsonmodule::Document>(&unwrapped);
  check(array && array->is_array() && array->size() == 1 &&
        jsonmodule::compact((*array)[0]) == text);
  return 0;
}
