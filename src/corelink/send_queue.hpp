// The sender's queue of values for the firmware. It is unbounded up to a cap; while the firmware
// does not read and the queue holds more than the cap, records coalesce by (tag, subindex), that
// is by object and subindex: a record keeps the place of the first queued record of its
// (tag, subindex) and carries the latest value, so the firmware still ends up with every object's
// latest value and writers never wait. Device-control records are events, not states, and are
// never merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "odstore/mirror.hpp"

namespace corelink {

// A mirror record's tag is the index its object is mapped at, kDeviceControlTag for the
// device-control object, or kLinkControlTag for the device-control values the link sends itself
// (kept apart: they belong to the link that sent them, and are not kept past its end). The sender
// frames both of the last two at the index the device-control object is mapped at.
inline constexpr std::uint32_t kDeviceControlTag = 0x10000;
inline constexpr std::uint32_t kLinkControlTag = 0x10001;
inline bool is_device_control(std::uint32_t tag) noexcept {
  return tag == kDeviceControlTag || tag == kLinkControlTag;
}
std::uint32_t mirror_tag(std::uint16_t index, std::string_view key) noexcept;

class SendQueue {
 public:
  static constexpr std::size_t kDefaultCap = 100'000;

  explicit SendQueue(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // Appends (or, while coalescing, merges) a record. True when this push began a coalescing
  // episode (the caller warns once).
  bool push(odstore::MirrorRecord record);
  // Moves up to `max` records from the front into `out` (appending).
  std::size_t pop(std::size_t max, std::vector<odstore::MirrorRecord>& out);
  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  bool coalescing() const noexcept { return coalescing_; }

 private:
  struct Slot {
    odstore::MirrorRecord record;
    bool live = true;  // false once merged into an earlier record
  };

  void begin_coalescing();
  static bool is_event(const odstore::MirrorRecord& record) noexcept {
    return is_device_control(record.tag);
  }
  // (tag, subindex) as one number.
  static std::uint64_t pair_of(const odstore::MirrorRecord& record) noexcept {
    return std::uint64_t{record.tag} << 8 | record.subindex;
  }

  std::size_t cap_;
  std::deque<Slot> slots_;
  std::uint64_t head_seq_ = 0;  // sequence number of slots_.front()
  std::size_t live_ = 0;
  bool coalescing_ = false;
  // While coalescing: the sequence number of the queued record of each (tag, subindex).
  std::unordered_map<std::uint64_t, std::uint64_t> position_;
};

}  // namespace corelink
