/*
 * Queues records for the firmware and switches to merging per (tag, subindex) once the live count
 * reaches the cap. It switches back once pops bring that count to half. Each slot has a sequence
 * number, head_seq_ plus its index, so recorded positions stay valid across pops.
 */
#include "send_queue.hpp"

#include "frame.hpp"

namespace corelink {

std::uint32_t mirror_tag(std::uint16_t index, std::string_view key) noexcept {
  return key == kDeviceControlKey ? kDeviceControlTag : index;
}

bool SendQueue::push(odstore::MirrorRecord record) {
  bool began = false;
  if (!coalescing_ && live_ >= cap_) {
    begin_coalescing();
    began = true;
  }
  if (coalescing_ && !is_event(record)) {
    auto [it, inserted] = position_.try_emplace(pair_of(record), head_seq_ + slots_.size());
    // An entry behind head_seq_ names a record already popped, so the new record is queued afresh
    // and the entry is rewritten. For example, with head_seq_ 10 and an entry of 12, slot 2 takes
    // the new value.
    if (!inserted && it->second >= head_seq_) {
      slots_[it->second - head_seq_].record = std::move(record);
      return began;
    }
    it->second = head_seq_ + slots_.size();
  }
  slots_.push_back({std::move(record), true});
  ++live_;
  return began;
}

// Merges what is queued already: per (tag, subindex) the first record takes the last value and
// the later ones are dropped.
void SendQueue::begin_coalescing() {
  coalescing_ = true;
  position_.clear();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (!slot.live || is_event(slot.record)) continue;
    auto [it, inserted] = position_.try_emplace(pair_of(slot.record), head_seq_ + i);
    if (inserted) continue;
    slots_[it->second - head_seq_].record = std::move(slot.record);
    slot.live = false;
    --live_;
  }
}

std::size_t SendQueue::pop(std::size_t max, std::vector<odstore::MirrorRecord>& out) {
  std::size_t taken = 0;
  while (taken < max && !slots_.empty()) {
    Slot& slot = slots_.front();
    if (slot.live) {
      if (coalescing_ && !is_event(slot.record)) {
        const auto it = position_.find(pair_of(slot.record));
        // The entry is erased only when it names this slot, so an entry pointing at a later record
        // stays.
        if (it != position_.end() && it->second == head_seq_) position_.erase(it);
      }
      out.push_back(std::move(slot.record));
      ++taken;
      --live_;
    }
    slots_.pop_front();
    ++head_seq_;
  }
  // The episode ends once the firmware has caught up.
  if (coalescing_ && live_ <= cap_ / 2) {
    coalescing_ = false;
    position_.clear();
  }
  return taken;
}

}  // namespace corelink
