#include "canopen-core/value_bytes.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

namespace canopen {

namespace {

template <class T>
void put_little_endian(T value, std::vector<std::uint8_t>& out) {
  using Unsigned = std::make_unsigned_t<
      std::conditional_t<std::is_same_v<T, float>, std::int32_t,
                         std::conditional_t<std::is_same_v<T, double>, std::int64_t, T>>>;
  Unsigned bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (std::size_t i = 0; i < sizeof bits; ++i)
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

void value_bytes(const odstore::SubindexValue& value, std::vector<std::uint8_t>& out) {
  out.clear();
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? 1 : 0);
        } else {
          put_little_endian(v, out);
        }
      },
      value);
}

std::vector<std::uint8_t> value_bytes(const odstore::SubindexValue& value) {
  std::vector<std::uint8_t> out;
  value_bytes(value, out);
  return out;
}

}  // namespace canopen
