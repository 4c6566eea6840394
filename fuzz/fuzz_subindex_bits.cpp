// Fuzz target for the conversion of bits into a subindex value: any data type, data and length.
// Input: one byte choosing the data type (its high bit keeps the 32-bit length as it is, else the
// length is folded into the data's range), four bytes of length (little-endian), then the data.
// Never crashes; an accepted value has the variant of its data type, came from enough data and
// does not depend on the bits past the length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "odstore/bits.hpp"
#include "odstore/codec.hpp"

namespace {

// The outcome in comparable form: the encoded value, or "refused".
std::string outcome(const common::Result<odstore::SubindexValue, odstore::ObjectError>& r) {
  return r ? odstore::encode_to_string(*r) : std::string("refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size < 5) return 0;
  const odstore::DataType type = odstore::kDataTypes[in[0] % odstore::kDataTypeCount];
  std::uint32_t length =
      static_cast<std::uint32_t>(in[1]) | static_cast<std::uint32_t>(in[2]) << 8 |
      static_cast<std::uint32_t>(in[3]) << 16 | static_cast<std::uint32_t>(in[4]) << 24;
  const std::string_view data(reinterpret_cast<const char*>(in + 5), size - 5);
  if ((in[0] & 0x80) == 0) length %= static_cast<std::uint32_t>(8 * data.size() + 72);

  const auto value = odstore::value_from_bits(type, data, length);
  if (value) {
    if (value->index() != odstore::wire_index(type)) std::abort();
    if ((std::uint64_t{length} + 7) / 8 > data.size()) std::abort();
    if (type != odstore::DataType::VisibleString && length == 0) std::abort();
  } else if (value.error() != odstore::kBitLengthRefused) {
    std::abort();
  }

  // Setting every bit past the length changes nothing.
  std::string padded(data);
  for (std::uint64_t bit = length; bit < 8 * padded.size(); ++bit)
    padded[bit / 8] = static_cast<char>(padded[bit / 8] | (1u << (bit % 8)));
  if (outcome(odstore::value_from_bits(type, padded, length)) != outcome(value)) std::abort();
  return 0;
}
