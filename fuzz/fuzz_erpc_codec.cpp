// Fuzz target for the eRPC basic codec: the first bytes choose a sequence of reads, the rest is
// the message body. Never crashes or reads past the body; a list count never promises more
// elements than the bytes left can hold; strings are valid UTF-8; what was read, written again,
// reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8/utf8.hpp"
#include "cyclehost/erpc/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t ops = std::min<std::size_t>(in[0] % 16, size - 1);
  const std::uint8_t* script = in + 1;
  erpc::Codec codec(std::vector<std::uint8_t>(in + 1 + ops, in + size));
  erpc::Codec copy;
  std::vector<int> kinds;
  std::size_t consumed = 0;  // behind the last read that succeeded
  for (std::size_t i = 0; i < ops; ++i) {
    const std::size_t before = codec.position();
    bool ok = false;
    switch (script[i] % 5) {
      case 0:
        if (auto v = codec.read_u8()) copy.write_u8(*v), ok = true;
        break;
      case 1:
        if (auto v = codec.read_u32()) copy.write_u32(*v), ok = true;
        break;
      case 2:
        if (auto v = codec.read_binary()) copy.write_binary(*v), ok = true;
        break;
      case 3:
        if (auto v = codec.read_string()) {
          if (common::first_utf8_fault(*v)) std::abort();
          copy.write_string(*v);
          ok = true;
        }
        break;
      default: {
        const std::size_t element = 1 + script[i] % 16;
        if (auto v = codec.read_count(element)) {
          if (std::uint64_t{*v} * element > codec.remaining()) std::abort();
          copy.write_u32(*v);
          ok = true;
        }
        break;
      }
    }
    if (codec.position() > codec.buffer().size()) std::abort();
    if (!ok) {
      if (script[i] % 5 <= 1 && codec.position() != before)
        std::abort();  // a short read takes nothing
      break;
    }
    kinds.push_back(script[i] % 5);
    consumed = codec.position();
  }
  // What was read comes out of the copy unchanged.
  erpc::Codec reread(copy.buffer());
  for (const int kind : kinds) {
    const bool ok = kind == 0   ? reread.read_u8().ok()
                    : kind == 1 ? reread.read_u32().ok()
                    : kind == 2 ? reread.read_binary().ok()
                    : kind == 3 ? reread.read_string().ok()
                                : reread.read_count(0).ok();
    if (!ok) std::abort();
  }
  if (reread.remaining() != 0) std::abort();
  if (std::vector<std::uint8_t>(codec.buffer().begin(),
                                codec.buffer().begin() + static_cast<long>(consumed)) !=
      copy.buffer())
    std::abort();
  return 0;
}
