// Fuzz target for the unpacking of received PDO data: a mapping of any field lengths, some of
// them placeholders, over any frame data.
// Input: one byte with the number of entries (low 6 bits), then per entry one length byte and
// one byte whose low bit marks a placeholder, then the frame data (at most 8 bytes are taken,
// as a CAN frame holds).
// Never crashes; a mapping that fits the data gives fields of exactly their lengths which,
// packed again in order (placeholders as zeros), give back the data's bits; one that does not
// fit takes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "canopen-core/pdo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = in[0] & 0x3F;
  if (size < 1 + 2 * count) return 0;
  struct Entry {
    unsigned length;
    bool placeholder;
  };
  std::vector<Entry> mapping;
  unsigned total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    mapping.push_back({in[1 + 2 * i], (in[2 + 2 * i] & 1) != 0});
    total += in[1 + 2 * i];
  }
  const std::size_t offset = 1 + 2 * count;
  const std::span<const std::uint8_t> data(in + offset, std::min<std::size_t>(size - offset, 8));

  // The walk of RPDO reception: every field within the data, or none.
  const bool fits = total <= data.size() * 8;
  std::vector<std::optional<canopen::BitField>> fields;
  unsigned at = 0;
  for (const Entry& entry : mapping) {
    const auto field = canopen::extract_field(data, at, entry.length);
    if (fits && !field) std::abort();
    if (field && (field->length != entry.length || field->size != (entry.length + 7) / 8))
      std::abort();
    if (field && entry.length % 8 != 0 &&
        (field->bytes[field->size - 1] >> (entry.length % 8)) != 0)
      std::abort();  // unused high bits must be 0
    fields.push_back(entry.placeholder ? std::nullopt : field);
    at += entry.length;
  }
  if (!fits) {
    // Past the data: the last field that reaches beyond it is refused.
    if (!mapping.empty() && canopen::extract_field(data, total - mapping.back().length,
                                                   mapping.back().length))
      std::abort();
    return 0;
  }

  // Packed again in order: the data's first `total` bits.
  canopen::PdoPacker packer;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    bool added = false;
    if (!fields[i]) {
      added = packer.add_zeros(mapping[i].length);
    } else {
      std::uint64_t raw = 0;
      for (std::size_t b = 0; b < fields[i]->size; ++b)
        raw |= std::uint64_t{fields[i]->bytes[b]} << (8 * b);
      added = packer.add(odstore::SubindexValue(raw), mapping[i].length);
    }
    if (!added) std::abort();  // within 8 bytes of data, never past 64 bits
  }
  if (packer.bits() != total) std::abort();
  at = 0;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    for (unsigned bit = 0; bit < mapping[i].length; ++bit, ++at) {
      const bool packed = (packer.data()[at / 8] >> (at % 8)) & 1;
      const bool original = (data[at / 8] >> (at % 8)) & 1;
      if (packed != (fields[i] ? original : false)) std::abort();
    }
  }
  return 0;
}
