// The value frames exchanged with the coprocessor's firmware, in both directions: a 7-byte header
// (unsigned 32-bit data length, unsigned 16-bit CANopen object index, unsigned 8-bit subindex, all
// little-endian) and then the value's bytes. Frames follow each other with no separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "odstore/mirror.hpp"
#include "odstore/types.hpp"

namespace corelink {

inline constexpr std::size_t kHeaderSize = 7;
// Longest value either side sends (a String is cut there, even inside a character).
inline constexpr std::uint32_t kMaxDataLength = 255;
inline constexpr std::size_t kMaxFrameSize = kHeaderSize + kMaxDataLength;

// The device-control values towards the firmware, sent as Uint32 values of subindex 1 of
// "Device/Device Control" (index 0x2002 when written directly).
inline constexpr std::string_view kDeviceControlKey = "Device/Device Control";
inline constexpr std::uint16_t kDeviceControlIndex = 0x2002;
inline constexpr std::uint8_t kDeviceControlSubindex = 1;
inline constexpr std::uint32_t kFirmwareStarted = 0x00080000;
inline constexpr std::uint32_t kReceiving = 0x00090000;
inline constexpr std::uint32_t kRestoring = 0x00100000;

// Appends the frame of (index, subindex, value) to `out`; returns its size (7 + data length).
std::size_t append_frame(std::string& out, std::uint16_t index, std::uint8_t subindex,
                         const odstore::SubindexValue& value);
// The same for the value and subindex a mirror record carries.
std::size_t append_frame(std::string& out, std::uint16_t index,
                         const odstore::MirrorRecord& record);

// One received frame: views into the reader's buffer, valid until it reads again.
struct FrameView {
  std::string_view header;  // the 7 header bytes
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::string_view data;
};

// "[0, 1, 0, 0]": bytes as a bracketed list of decimal values.
std::string byte_list(std::string_view bytes);

// What reading the next frame gave.
enum class ReadStatus : std::uint8_t {
  Frame,      // a whole frame (FrameReader::frame)
  TooLong,    // a data length above 255 (FrameReader::length_bytes); the stream is out of step
  Eof,        // the end of input before a frame was complete
  Error,      // the source's error (FrameReader::error)
  Cancelled,  // the source was told to stop
};

// The reading side of the stream over an 8,192-byte buffer. `Source` gives bytes with
// `long read(char* into, std::size_t max)`: the count read, 0 at the end of input, -errno on an
// error, kSourceCancelled, or kSourceQuiet when a source with a time limit got nothing in time.
inline constexpr long kSourceCancelled = -1'000'000;
inline constexpr long kSourceQuiet = -1'000'001;

class FrameReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  template <class Source>
  ReadStatus next(Source& source) {
    if (auto status = fill(source, 4); status != ReadStatus::Frame) return status;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_ + begin_);
    const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
    if (length > kMaxDataLength) {
      length_bytes_ = std::string_view(buffer_ + begin_, 4);
      begin_ += 4;
      return ReadStatus::TooLong;
    }
    if (auto status = fill(source, kHeaderSize + length); status != ReadStatus::Frame)
      return status;
    p = reinterpret_cast<const std::uint8_t*>(buffer_ + begin_);
    frame_.header = std::string_view(buffer_ + begin_, kHeaderSize);
    frame_.index = static_cast<std::uint16_t>(p[4] | (p[5] << 8));
    frame_.subindex = p[6];
    frame_.data = std::string_view(buffer_ + begin_ + kHeaderSize, length);
    begin_ += kHeaderSize + length;
    return ReadStatus::Frame;
  }

  // Waits until the buffer holds input (unless it does already; as long as the source waits) and
  // returns it, unconsumed. Views taken before may move.
  template <class Source>
  std::string_view peek(Source& source) {
    if (begin_ == end_) fill(source, 1);
    return buffered();
  }
  std::string_view buffered() const noexcept {
    return std::string_view(buffer_ + begin_, end_ - begin_);
  }
  void discard() noexcept { begin_ = end_ = 0; }

  const FrameView& frame() const noexcept { return frame_; }
  std::string_view length_bytes() const noexcept { return length_bytes_; }
  int error() const noexcept { return error_; }

 private:
  // Until `need` bytes are buffered; Frame when they are.
  template <class Source>
  ReadStatus fill(Source& source, std::size_t need) {
    if (end_ - begin_ >= need) return ReadStatus::Frame;
    if (kBufferSize - begin_ < need) {  // no room behind: move what is left to the front
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < need) {
      const long n = source.read(buffer_ + end_, kBufferSize - end_);
      if (n == kSourceCancelled) return ReadStatus::Cancelled;
      if (n == 0 || n == kSourceQuiet) return ReadStatus::Eof;
      if (n < 0) {
        error_ = static_cast<int>(-n);
        return ReadStatus::Error;
      }
      end_ += static_cast<std::size_t>(n);
    }
    return ReadStatus::Frame;
  }

  char buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameView frame_;
  std::string_view length_bytes_;
  int error_ = 0;
};

}  // namespace corelink
