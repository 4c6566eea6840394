// Fuzz target for the settings taken from networkctl's JSON output: any output gives a value or
// the parser's error text, never a crash; the dotted packing reads back what it renders.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keyhooks/dotted.hpp"
#include "keyhooks/netconf.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint8_t s = 2; s <= 6; ++s) {
    const auto value = keyhooks::setting_from_json(text, s);
    if (!value) check(!value.error().empty());
    if (value && s == 6) check(*value == 0);
    if (value && s == 3)
      check(*value == 0 || keyhooks::packed_mask(keyhooks::mask_bits(*value)) == *value);
  }
  if (const auto packed = keyhooks::parse_dotted_u32(text))
    check(keyhooks::parse_dotted_u32(keyhooks::render_dotted_u32(*packed)) == packed);
  return 0;
}
