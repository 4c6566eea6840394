// Frames and message headers. A frame is a 6-byte header (header CRC, body size, body CRC, all
// little-endian) and the body; a body begins with the 8-byte message header (header word:
// version, service, method, message type; then the sequence number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace erpc {

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kMaxBodySize = 65535;

// The header CRC: the CRC of the two size bytes plus the CRC of the two body-CRC bytes.
std::uint16_t header_crc(std::uint16_t message_size, std::uint16_t crc_body) noexcept;

// The 6 header bytes of a frame carrying `body` (at most kMaxBodySize bytes).
void encode_frame_header(std::span<const std::uint8_t> body,
                         std::uint8_t out[kFrameHeaderSize]) noexcept;

enum class MessageType : std::uint8_t { Invocation = 0, Oneway = 1, Reply = 2, Notification = 3 };

struct MessageHeader {
  std::uint8_t version = 1;
  std::uint8_t service = 0;
  std::uint8_t method = 0;
  MessageType type = MessageType::Invocation;
  std::uint32_t sequence = 0;
};

std::uint32_t header_word(const MessageHeader& header) noexcept;

// The message header of a request: refused when the body is too short, the version is not 1, or
// the type is not an invocation or a oneway call.
common::Result<MessageHeader, std::string> decode_request_header(
    std::span<const std::uint8_t> body);

// Where the frame reader takes its bytes from: up to `size` bytes into `out`; the count read, 0
// when the peer closed, or -errno.
class ByteSource {
 public:
  virtual long read(std::uint8_t* out, std::size_t size) noexcept = 0;

 protected:
  ~ByteSource() = default;
};

// Reads frames one after the other. After a header CRC mismatch it slides one byte at a time
// until a header passes its CRC, reporting the mismatch once per resynchronisation.
class FrameReader {
 public:
  enum class Event : std::uint8_t {
    Frame,           // body() holds a checked body of at least one byte
    Empty,           // a checked frame with no body: the peer ends the connection
    HeaderMismatch,  // a header failed its CRC: resynchronising
    BodyMismatch,    // the body failed its CRC: the frame is dropped
    Closed,          // the peer closed, also in the middle of a frame
    Failed,          // the source failed; error() holds the errno
  };

  Event next(ByteSource& source);
  std::vector<std::uint8_t>& body() noexcept { return body_; }
  int error() const noexcept { return error_; }
  // Whether bytes of a frame not yet complete have been taken (a source asked for more while
  // this is true waits in the middle of a frame).
  bool mid_frame() const noexcept { return have_ > 0 || filling_ > 0 || in_body_; }

 private:
  // Fills `size` bytes; Frame when complete, else Closed or Failed.
  Event fill(ByteSource& source, std::uint8_t* out, std::size_t size);
  void reset() noexcept {
    have_ = 0;
    filling_ = 0;
    in_body_ = false;
    resyncing_ = false;
  }

  std::uint8_t window_[kFrameHeaderSize] = {};
  std::size_t have_ = 0;
  std::size_t filling_ = 0;  // bytes of the current fill taken so far
  bool in_body_ = false;
  bool resyncing_ = false;
  int error_ = 0;
  std::vector<std::uint8_t> body_;
};

}  // namespace erpc
