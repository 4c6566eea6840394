#include "frame.hpp"

#include <bit>
#include <type_traits>

#include <fmt/format.h>

namespace corelink {

namespace {
template <class T>
void put_le(char* at, T value) {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<char>(bits >> (8 * i));
}
}  // namespace

std::size_t append_frame(std::string& out, std::uint16_t index, std::uint8_t subindex,
                         const odstore::SubindexValue& value) {
  char fixed[kHeaderSize + 8];
  std::string_view text;
  std::size_t length = std::visit(
      [&](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          text = std::string_view(v).substr(0, kMaxDataLength);
          return text.size();
        } else if constexpr (std::is_same_v<T, bool>) {
          fixed[kHeaderSize] = v ? 1 : 0;
          return 1;
        } else if constexpr (std::is_same_v<T, float>) {
          put_le(fixed + kHeaderSize, std::bit_cast<std::uint32_t>(v));
          return 4;
        } else if constexpr (std::is_same_v<T, double>) {
          put_le(fixed + kHeaderSize, std::bit_cast<std::uint64_t>(v));
          return 8;
        } else {
          put_le(fixed + kHeaderSize, v);
          return sizeof(T);
        }
      },
      value);
  put_le(fixed, static_cast<std::uint32_t>(length));
  put_le(fixed + 4, index);
  fixed[6] = static_cast<char>(subindex);
  if (!text.data()) {
    out.append(fixed, kHeaderSize + length);
  } else {
    out.append(fixed, kHeaderSize);
    out.append(text);
  }
  return kHeaderSize + length;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}",
                   static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
  }
  out += ']';
  return out;
}

}  // namespace corelink
