// Fuzz target for one request record (chosen at build time with FUZZ_REQUEST, a qualified name): decoding never
// crashes, and whatever decodes re-encodes to bytes that decode to the same encoding again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "odstore/records.hpp"
#ifdef FUZZ_MAPPING_RECORDS
#include "regplan/records.hpp"
#endif
#ifdef FUZZ_INDEX_MAP_RECORDS
#include "odweave/records.hpp"
#endif

using Request = FUZZ_REQUEST;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = odstore::decode_from<Request>(input);
  if (!first) {
    if (odstore::decode_error_text(first.error()).empty()) std::abort();
    return 0;
  }
  const std::string encoded = odstore::encode_to_string(*first);
  auto second = odstore::decode_from<Request>(encoded);
  if (!second) std::abort();
  if (odstore::encode_to_string(*second) != encoded) std::abort();
  return 0;
}
