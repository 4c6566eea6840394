// Fuzz target for the walk over the value buffers of the batch functions. Input: a count byte
// (at most 32 entries), one type code per entry, then the values buffer (zero-padded to the
// largest it can need). Never crashes or reads past that buffer; a batch with an unknown type
// code or an over-long STRING is refused whole; an accepted one gives one value of each entry's
// type, and writing those values back through the read side's output puts them in the same
// slots, so reading that buffer again gives the same values (a text that grew past 126 bytes when
// its invalid bytes were replaced is cut on the way back, and not compared).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cyclehost/iec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t count = in[0] % 33;
  if (size < 1 + count) return 0;
  const std::uint8_t* types = in + 1;
  std::vector<unsigned char> values(count * 128, 0);
  const std::size_t rest = size - 1 - count;
  std::memcpy(values.data(), in + 1 + count, rest < values.size() ? rest : values.size());

  std::vector<odstore::SubindexValue> read;
  bool known = true;
  for (std::uint32_t i = 0; i < count; ++i) known = known && cyclehost::slot_size(types[i]) != 0;
  if (!cyclehost::read_batch(count, types, values.data(), read)) return 0;
  if (!known || read.size() != count) std::abort();

  std::vector<unsigned char> written(count * 128, 0);
  std::vector<DbResultCode> results(count, 0xFFFFFFFF);
  cyclehost::BatchOutput out(types, written.data(), results.data());
  std::size_t used = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!cyclehost::value_matches(types[i], read[i])) std::abort();
    out.put(i, read[i]);
    if (results[i] != DB_OK) std::abort();
    used += cyclehost::slot_size(types[i]);
  }
  if (out.used() != used) std::abort();
  std::vector<odstore::SubindexValue> again;
  if (!cyclehost::read_batch(count, types, written.data(), again)) std::abort();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* text = std::get_if<std::string>(&read[i]);
    if (text && text->size() > IEC_STRING_BODY) continue;
    // A NaN never equals itself.
    if (again[i] != read[i] && again[i] == again[i]) std::abort();
  }
  return 0;
}
