// Fuzz target for the text of an IEC STRING: 127 bytes of a program's memory (shorter input is
// zero-padded). Never crashes; a length byte above the body is refused; otherwise the view and
// the whole text agree, are valid UTF-8, equal the body when it is valid, and survive a trip back
// into an IEC STRING.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/utf8/utf8.hpp"
#include "cyclehost/iec.hpp"
#include "odstore/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  IEC_STRING s{};
  std::memcpy(&s, in, size < sizeof s ? size : sizeof s);
  const auto text = cyclehost::iec_string_to_text(s);
  cyclehost::IecText view;
  const bool parsed = view.parse(s);
  if (s.length > IEC_STRING_BODY) {
    if (text || parsed) std::abort();
    return 0;
  }
  if (!text || !parsed || *text != view.view() || !odstore::is_valid_utf8(*text)) std::abort();
  const std::string_view body(s.body, s.length);
  if (odstore::is_valid_utf8(body) != (*text == body)) std::abort();
  if (common::first_utf8_fault(body).has_value() == odstore::is_valid_utf8(body)) std::abort();

  IEC_STRING back;
  cyclehost::text_to_iec_string(*text, back);
  const std::size_t kept = text->size() < IEC_STRING_BODY ? text->size() : IEC_STRING_BODY;
  if (back.length != kept || std::memcmp(back.body, text->data(), kept) != 0) std::abort();
  for (std::size_t i = kept; i < IEC_STRING_BODY; ++i)
    if (back.body[i] != 0) std::abort();
  return 0;
}
