// Fuzz target for the CANopen daemon's reply decoders: the first byte picks the reply record, the
// rest is the reply. Never crashes; whatever decodes still decodes with garbage after it (bytes
// after a record are ignored).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "replies.hpp"

namespace {

template <class Decode>
void check(Decode decode, std::string_view bytes) {
  const auto first = decode(bytes);
  std::string longer(bytes);
  longer.append("\x02\xff\x00", 3);
  const auto again = decode(longer);
  if (first.ok() && !again.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(in + 1), size - 1);
  switch (in[0] % 6) {
    case 0:
      check(nodeherald::decode_value_reply, bytes);
      break;
    case 1:
      check(nodeherald::decode_unit_reply, bytes);
      break;
    case 2:
      check(nodeherald::decode_unit_results, bytes);
      break;
    case 3:
      check(nodeherald::decode_index_list, bytes);
      break;
    case 4:
      check(nodeherald::decode_keyed_values, bytes);
      break;
    default:
      check(nodeherald::decode_keyed_results, bytes);
      break;
  }
  return 0;
}
