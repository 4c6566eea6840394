// Fuzz target for the eRPC frame reader: the input is the byte stream of a connection, handed out
// in pieces whose size the first byte picks. Never crashes or reads past the stream; every frame
// it yields passes its body CRC and encodes back to a header that the reader accepts; the
// stream always ends in a close; a resynchronisation is reported once until a header passes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cyclehost/erpc/crc16.hpp"
#include "cyclehost/erpc/frame.hpp"

namespace {

class Source final : public erpc::ByteSource {
 public:
  Source(const std::uint8_t* data, std::size_t size, std::size_t step)
      : data_(data), size_(size), step_(step) {}
  long read(std::uint8_t* out, std::size_t size) noexcept override {
    if (position_ == size_) return 0;
    const std::size_t n = std::min({size, step_, size_ - position_});
    std::memcpy(out, data_ + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }
  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  if (size == 0) return 0;
  using Event = erpc::FrameReader::Event;
  Source source(in + 1, size - 1, std::size_t{1} + in[0] % 64);
  erpc::FrameReader reader;
  std::size_t events = 0;
  Event last = Event::Frame;
  for (;;) {
    const Event event = reader.next(source);
    if (++events > size + 1) std::abort();  // every event consumes at least one byte
    if (event == Event::HeaderMismatch && last == Event::HeaderMismatch) std::abort();
    if (event == Event::Frame) {
      const auto& body = reader.body();
      if (body.empty() || body.size() > erpc::kMaxBodySize) std::abort();
      std::uint8_t header[erpc::kFrameHeaderSize];
      erpc::encode_frame_header(body, header);
      const std::uint16_t crc_header = static_cast<std::uint16_t>(header[0] | header[1] << 8);
      const std::uint16_t body_size = static_cast<std::uint16_t>(header[2] | header[3] << 8);
      const std::uint16_t crc_body = static_cast<std::uint16_t>(header[4] | header[5] << 8);
      if (body_size != body.size() || crc_body != erpc::crc16(body) ||
          erpc::header_crc(body_size, crc_body) != crc_header)
        std::abort();
      (void)erpc::decode_request_header(body);
    }
    if (event == Event::Failed) std::abort();  // the source never fails
    if (event == Event::Closed) break;
    last = event;
  }
  if (source.position() != size - 1) std::abort();
  return 0;
}
