// Fuzz target for the INI reader and writer of the network files: any text parses; what is
// written reads back as the same document; the static settings read from it and the edits the
// setters make never fail in an unexpected way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keyhooks/dotted.hpp"
#include "keyhooks/ini.hpp"
#include "keyhooks/netconf.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const keyhooks::IniDocument doc = keyhooks::IniDocument::parse(text);
  const std::string written = doc.render();
  check(keyhooks::IniDocument::parse(written) == doc);

  for (std::uint8_t s = 2; s <= 6; ++s) (void)keyhooks::setting_from_ini(doc, s);
  const keyhooks::IniDocument kept = keyhooks::static_part(doc);
  check(!keyhooks::dhcp_in(kept));
  check(keyhooks::dhcp_in(keyhooks::dhcp_document(doc)));

  // Each setter's edit reads back as the value written (from the kept document: written out, a
  // name server entry with an empty first field loses its leading blank).
  const std::uint32_t value =
      size >= 4 ? data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24
                : 0x0A01A8C0u;
  for (std::uint8_t s : {2, 4, 5, 6}) {
    keyhooks::IniDocument edited = kept;
    check(keyhooks::apply_setting(edited, s, value).ok());
    check(keyhooks::setting_from_ini(edited, s) == value);
  }
  keyhooks::IniDocument edited = kept;
  if (keyhooks::apply_setting(edited, 3, value).ok()) {
    const std::uint32_t mask = keyhooks::setting_from_ini(edited, 3);
    check(keyhooks::mask_bits(mask) == keyhooks::mask_bits(value) || mask == 0);
  }
  return 0;
}
