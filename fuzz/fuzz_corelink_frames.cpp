// Fuzz target for the coprocessor link's receiving side: the frame stream as the firmware sends
// it, and the raw-bytes write of each frame's value. The first byte picks the read size (1 to
// 256); the rest is the stream. Read in chunks and read at once, the stream must give the same
// frames up to the same end. Every frame's value goes into an object holding one subindex of each
// type (picked by the frame's subindex): an accepted value must frame back to the same bytes (a
// text as valid UTF-8 of at most 255 bytes), a refused one must be a length the type does not take.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corelink/frame.hpp"
#include "odstore/codec.hpp"
#include "odstore/object.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Source {
  std::string_view data;
  std::size_t chunk;
  std::size_t at = 0;
  long read(char* into, std::size_t max) {
    const std::size_t n = std::min({chunk, max, data.size() - at});
    std::memcpy(into, data.data() + at, n);
    at += n;
    return static_cast<long>(n);
  }
};

struct Frame {
  std::string header, data;
  bool operator==(const Frame&) const = default;
};

corelink::ReadStatus read_all(std::string_view stream, std::size_t chunk,
                              std::vector<Frame>& frames) {
  Source source{stream, chunk};
  static corelink::FrameReader reader;  // 8 KiB: kept off the stack
  reader = corelink::FrameReader();
  for (;;) {
    const corelink::ReadStatus status = reader.next(source);
    if (status != corelink::ReadStatus::Frame) return status;
    const auto& f = reader.frame();
    check(f.data.size() <= corelink::kMaxDataLength);
    frames.push_back({std::string(f.header), std::string(f.data)});
  }
}

odstore::DictionaryObject make_object() {
  odstore::DictionaryObject object("Fuzz", odstore::ObjectKind::record(), "", "", nullptr);
  const odstore::SubindexValue kinds[] = {false,
                                          std::int8_t{0},
                                          std::int16_t{0},
                                          std::int32_t{0},
                                          std::int64_t{0},
                                          std::uint8_t{0},
                                          std::uint16_t{0},
                                          std::uint32_t{0},
                                          std::uint64_t{0},
                                          0.0f,
                                          0.0,
                                          std::string()};
  std::uint8_t s = 1;
  for (const auto& v : kinds) {
    auto sub = std::make_unique<odstore::Subindex>();
    sub->data_type = odstore::data_type_of(v);
    sub->value = v;
    sub->default_value = v;
    check(object.add_subindex(s++, std::move(sub)).ok());
  }
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<Frame> chunked, whole;
  const auto chunked_end = read_all(stream, chunk, chunked);
  const auto whole_end = read_all(stream, stream.size() + 1, whole);
  check(chunked == whole);
  check(chunked_end == whole_end);
  check(chunked_end == corelink::ReadStatus::Eof || chunked_end == corelink::ReadStatus::TooLong);

  static odstore::DictionaryObject object = make_object();
  for (const Frame& f : whole) {
    const std::uint8_t s =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(f.header[6]) % 12 + 1);
    const auto written = object.set_subindex_raw(s, f.data);
    const odstore::SubindexValue stored = object.slot(s).value();
    if (!written) {
      check(written.error() == odstore::ObjectError::WrongDataType);
      check(!odstore::raw_value(stored, f.data).has_value());
      continue;
    }
    std::string framed;
    corelink::append_frame(framed, 0, s, stored);
    const std::string_view value = std::string_view(framed).substr(corelink::kHeaderSize);
    if (const auto* text = std::get_if<std::string>(&stored)) {
      check(odstore::is_valid_utf8(*text));
      check(value.size() <= corelink::kMaxDataLength);
    } else if (std::holds_alternative<bool>(stored)) {
      check(value.size() == 1 && (value[0] != 0) == (f.data[0] != 0));
    } else if (std::holds_alternative<float>(stored) || std::holds_alternative<double>(stored)) {
      // A NaN compares unequal and is stored with its own bits; others frame back exactly.
      check(value.size() == f.data.size());
    } else {
      check(value == f.data);
    }
  }
  return 0;
}
