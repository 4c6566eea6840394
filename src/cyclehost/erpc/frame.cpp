/*
 * Builds frame headers, decodes request headers, and reads frames from a ByteSource.
 * FrameReader::next fills a 6-byte header window, checks the header CRC, then reads the body of
 * the announced size and checks its CRC. After a header mismatch it drops the window's first byte
 * and reads one more, reporting only the first miss of each run. fill keeps its progress in
 * filling_ so mid_frame can see a half-read frame while the source waits. A close or failure
 * resets all progress, so the next call starts on a fresh header.
 */
#include "frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "crc16.hpp"

namespace erpc {

namespace {

std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void store_u16(std::uint8_t* p, std::uint16_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::uint16_t header_crc(std::uint16_t message_size, std::uint16_t crc_body) noexcept {
  std::uint8_t size_bytes[2];
  std::uint8_t crc_bytes[2];
  store_u16(size_bytes, message_size);
  store_u16(crc_bytes, crc_body);
  // The sum, wrapping at 16 bits, of two separate CRCs that each start from kCrcInit, not one CRC
  // over four bytes.
  return static_cast<std::uint16_t>(crc16(size_bytes, 2) + crc16(crc_bytes, 2));
}

void encode_frame_header(std::span<const std::uint8_t> body,
                         std::uint8_t out[kFrameHeaderSize]) noexcept {
  // Truncated to 16 bits, so the body must not exceed kMaxBodySize. Layout: header CRC at 0, size
  // at 2, body CRC at 4.
  const auto size = static_cast<std::uint16_t>(body.size());
  const std::uint16_t crc_body = crc16(body);
  store_u16(out, header_crc(size, crc_body));
  store_u16(out + 2, size);
  store_u16(out + 4, crc_body);
}

std::uint32_t header_word(const MessageHeader& header) noexcept {
  // Version 1, service 2, method 3 and type Reply (2) give 0x01020302.
  return static_cast<std::uint32_t>(header.version) << 24 |
         static_cast<std::uint32_t>(header.service) << 16 |
         static_cast<std::uint32_t>(header.method) << 8 | static_cast<std::uint8_t>(header.type);
}

common::Result<MessageHeader, std::string> decode_request_header(
    std::span<const std::uint8_t> body) {
  if (body.size() < kMessageHeaderSize)
    return common::fail(fmt::format("Message of {} bytes is shorter than its header", body.size()));
  // Rebuilt from two little-endian halves: body bytes 02 03 02 01 give 0x0302 and 0x0102, so the
  // word is 0x01020302, matching what write_u32 of header_word produces.
  const std::uint32_t word = static_cast<std::uint32_t>(load_u16(body.data())) |
                             static_cast<std::uint32_t>(load_u16(body.data() + 2)) << 16;
  MessageHeader header;
  header.version = static_cast<std::uint8_t>(word >> 24);
  header.service = static_cast<std::uint8_t>(word >> 16);
  header.method = static_cast<std::uint8_t>(word >> 8);
  const auto type = static_cast<std::uint8_t>(word);
  header.sequence = static_cast<std::uint32_t>(load_u16(body.data() + 4)) |
                    static_cast<std::uint32_t>(load_u16(body.data() + 6)) << 16;
  if (header.version != 1) return common::fail(std::string("Invalid version"));
  // The raw byte is checked before the cast, so MessageType never holds a value outside 0 to 3.
  if (type > 3) return common::fail(fmt::format("Invalid MessageType value: {}", type));
  header.type = static_cast<MessageType>(type);
  if (header.type == MessageType::Reply || header.type == MessageType::Notification)
    return common::fail(std::string("Invalid message type"));
  return header;
}

FrameReader::Event FrameReader::fill(ByteSource& source, std::uint8_t* out, std::size_t size) {
  filling_ = 0;
  while (filling_ < size) {
    // Short reads are appended at out + filling_ until size bytes have arrived.
    const long n = source.read(out + filling_, size - filling_);
    if (n == 0) {
      reset();
      return Event::Closed;
    }
    if (n < 0) {
      reset();
      // The source returns -errno, so negating gives the errno back.
      error_ = static_cast<int>(-n);
      return Event::Failed;
    }
    filling_ += static_cast<std::size_t>(n);
  }
  filling_ = 0;
  return Event::Frame;
}

FrameReader::Event FrameReader::next(ByteSource& source) {
  for (;;) {
    // Asks only for the missing header bytes: all six normally, one after a slide.
    if (const Event filled = fill(source, window_ + have_, kFrameHeaderSize - have_);
        filled != Event::Frame)
      return filled;
    have_ = kFrameHeaderSize;
    const std::uint16_t crc_header = load_u16(window_);
    const std::uint16_t size = load_u16(window_ + 2);
    const std::uint16_t crc_body = load_u16(window_ + 4);
    if (header_crc(size, crc_body) != crc_header) {
      // Slides one byte: five bytes are kept, so the next pass reads a single new byte.
      std::memmove(window_, window_ + 1, kFrameHeaderSize - 1);
      have_ = kFrameHeaderSize - 1;
      // Only the first miss of a run returns, with five bytes kept for the next call. Later misses
      // slide silently until a header passes.
      if (!resyncing_) {
        resyncing_ = true;
        return Event::HeaderMismatch;
      }
      continue;
    }
    resyncing_ = false;
    // have_ is cleared before the body is read, so during the body mid_frame rests on in_body_.
    have_ = 0;
    body_.resize(size);
    in_body_ = true;
    if (const Event filled = fill(source, body_.data(), size); filled != Event::Frame)
      return filled;
    in_body_ = false;
    // A bad body drops only this frame. The next call reads a fresh header without
    // resynchronising.
    if (crc16(body_) != crc_body) return Event::BodyMismatch;
    // Checked after the CRC, so even an empty body has to match; the CRC of nothing is kCrcInit.
    if (size == 0) return Event::Empty;
    return Event::Frame;
  }
}

}  // namespace erpc
