// The sender's output buffer: frames enter it whole, and it keeps its unwritten tail across
// write errors and a stop, so the device never sees part of a frame followed by another frame.
// After an error only whole frames that had not begun are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "odstore/mirror.hpp"
#include "odstore/types.hpp"

namespace corelink {

class FrameBuffer {
 public:
  // About one device write's worth: the sender flushes once this much is buffered.
  static constexpr std::size_t kFlushSize = 8192;

  void add(std::uint16_t index, std::uint8_t subindex, const odstore::SubindexValue& value);
  void add(std::uint16_t index, const odstore::MirrorRecord& record);

  bool empty() const noexcept { return sent_ == bytes_.size(); }
  void clear() noexcept {
    bytes_.clear();
    ends_.clear();
    sent_ = first_ = 0;
  }
  std::size_t pending_bytes() const noexcept { return bytes_.size() - sent_; }
  std::string_view pending() const noexcept { return std::string_view(bytes_).substr(sent_); }
  // Whole frames waiting (not counting one that is partly written).
  std::size_t unstarted_frames() const noexcept;

  // Marks `n` pending bytes as written.
  void consume(std::size_t n) noexcept;
  // Drops every frame of which nothing was written; a partly written frame stays whole. Returns
  // how many were dropped.
  std::size_t drop_unstarted() noexcept;

  // Writes through `sink(const char*, size_t)` -> bytes written or -errno until everything is
  // written (0), the sink would block (-EAGAIN) or fails (-errno).
  template <class Sink>
  int write(Sink&& sink) {
    while (!empty()) {
      const std::string_view rest = pending();
      const long n = sink(rest.data(), rest.size());
      if (n < 0) return static_cast<int>(n);
      consume(static_cast<std::size_t>(n));
    }
    return 0;
  }

 private:
  void compact() noexcept;

  std::string bytes_;
  std::size_t sent_ = 0;
  std::vector<std::size_t> ends_;  // end offset of each frame in bytes_, ascending
  std::size_t first_ = 0;          // ends_[first_] is the end of the frame that sent_ is in
};

}  // namespace corelink
