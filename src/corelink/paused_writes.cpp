/*
 * Keeps the latest value of each (tag, subindex) while a stopped sender's queue is held. hold
 * merges the sender's unsent records, then installs collect as the queue's waker, so records from
 * writers are drained into LatestValues under lock_. release or discard ends the hold.
 */
#include "paused_writes.hpp"

#include "common/log/log.hpp"
#include "send_queue.hpp"

namespace corelink {

namespace {
constexpr logging::Target kLog{"corelink::message_sender"};

std::uint64_t pair_of(const odstore::MirrorRecord& record) noexcept {
  return std::uint64_t{record.tag} << 8 | record.subindex;
}
}  // namespace

void LatestValues::put(odstore::MirrorRecord record) {
  // The new record's slot would be the current end of records_. An existing key keeps its first
  // slot, and only its value is replaced.
  const auto [it, inserted] = position_.try_emplace(pair_of(record), records_.size());
  if (!inserted) {
    records_[it->second] = std::move(record);
    return;
  }
  try {
    records_.push_back(std::move(record));
  } catch (...) {
    // Undoes the map entry so that position_ never points past the end of records_.
    position_.erase(it);
    throw;
  }
}

std::size_t LatestValues::take(std::vector<odstore::MirrorRecord>& out) {
  const std::size_t n = records_.size();
  out.reserve(out.size() + n);
  for (auto& record : records_) out.push_back(std::move(record));
  clear();
  return n;
}

void LatestValues::clear() noexcept {
  records_.clear();
  position_.clear();
}

void PausedWrites::hold(odstore::MirrorReceiver queue, std::vector<odstore::MirrorRecord>& unsent) {
  std::lock_guard lock(lock_);
  // Unsent records are merged first, so that queued records, written later, overwrite them.
  for (auto& record : unsent) keep(std::move(record));
  unsent.clear();
  queue_.emplace(std::move(queue));
  queue_->set_waker({&PausedWrites::collect, this});
  // What came before the waker was in place.
  take_queued();
}

std::size_t PausedWrites::release(std::vector<odstore::MirrorRecord>& out) {
  std::lock_guard lock(lock_);
  // Drains once more before letting go, so records queued since the last wake are not lost.
  take_queued();
  queue_.reset();
  return values_.take(out);
}

void PausedWrites::discard() {
  std::lock_guard lock(lock_);
  queue_.reset();
  values_.clear();
}

void PausedWrites::take_queued() {
  if (!queue_) return;
  incoming_.clear();
  queue_->drain(incoming_);
  for (auto& record : incoming_) keep(std::move(record));
  incoming_.clear();
}

void PausedWrites::keep(odstore::MirrorRecord record) {
  if (record.tag != kLinkControlTag) values_.put(std::move(record));
}

void PausedWrites::collect(void* self) noexcept {
  try {
    auto& paused = *static_cast<PausedWrites*>(self);
    std::lock_guard lock(paused.lock_);
    paused.take_queued();
  } catch (...) {
    kLog.error("A value written while the link is stopped was lost",
               logging::field("err", logging::current_exception_text()));
  }
}

}  // namespace corelink
