/*
 * Keeps outgoing frames in one byte string, alongside each frame's end offset, so a partly written
 * frame can be told apart from untouched ones. add appends a frame after compacting. consume
 * advances the written count and the first unfinished frame. drop_unstarted removes frames with no
 * byte written yet. Whenever nothing is left, all state resets to zero.
 */
#include "frame_buffer.hpp"

#include "frame.hpp"

namespace corelink {

void FrameBuffer::add(std::uint16_t index, std::uint8_t subindex,
                      const odstore::SubindexValue& value) {
  compact();
  append_frame(bytes_, index, subindex, value);
  ends_.push_back(bytes_.size());
}

void FrameBuffer::add(std::uint16_t index, const odstore::MirrorRecord& record) {
  compact();
  append_frame(bytes_, index, record);
  ends_.push_back(bytes_.size());
}

std::size_t FrameBuffer::unstarted_frames() const noexcept {
  if (first_ == ends_.size()) return 0;
  const std::size_t start = first_ == 0 ? 0 : ends_[first_ - 1];
  const std::size_t whole = ends_.size() - first_;
  // A first frame already partly written does not count as unstarted: ends {10, 25}, first 0, sent
  // 4 gives 1.
  return sent_ == start ? whole : whole - 1;
}

void FrameBuffer::consume(std::size_t n) noexcept {
  sent_ += n;
  while (first_ < ends_.size() && ends_[first_] <= sent_) ++first_;
  if (empty()) {
    bytes_.clear();
    ends_.clear();
    sent_ = first_ = 0;
  }
}

std::size_t FrameBuffer::drop_unstarted() noexcept {
  const std::size_t dropped = unstarted_frames();
  const std::size_t keep = ends_.size() - dropped;
  // The bytes are cut at the end of the last kept frame; with none kept, they are cut at the
  // written count.
  bytes_.resize(keep == 0 ? sent_ : ends_[keep - 1]);
  ends_.resize(keep);
  if (empty()) {
    bytes_.clear();
    ends_.clear();
    sent_ = first_ = 0;
  }
  return dropped;
}

// Gives back the written front once it is most of the buffer.
void FrameBuffer::compact() noexcept {
  // Compaction needs at least 4096 written bytes that also make up half the buffer or more, e.g.
  // 5000 of 8000.
  if (sent_ < 4096 || sent_ * 2 < bytes_.size()) return;
  bytes_.erase(0, sent_);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(first_));
  for (auto& end : ends_) end -= sent_;
  sent_ = 0;
  first_ = 0;
}

}  // namespace corelink
