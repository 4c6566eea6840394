// The sender's queue of values for the firmware. It is unbounded up to a cap; while the firmware
// does not read and the queue holds more than the cap, records coalesce by (key, subindex): a
// record keeps the place of the first queued record of its (key, subindex) and carries the latest
// value, so the firmware still ends up with every object's latest value and writers never wait.
// Device-control records are events, not states, and are never merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "odstore/channel.hpp"

namespace corelink {

class SendQueue {
 public:
  static constexpr std::size_t kDefaultCap = 100'000;

  explicit SendQueue(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // Appends (or, while coalescing, merges) a record. True when this push began a coalescing
  // episode (the caller warns once).
  bool push(odstore::Notification record);
  // Moves up to `max` records from the front into `out` (appending).
  std::size_t pop(std::size_t max, std::vector<odstore::Notification>& out);
  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  bool coalescing() const noexcept { return coalescing_; }

 private:
  struct Slot {
    odstore::Notification record;
    bool live = true;  // false once merged into an earlier record
  };
  struct PairKey {
    std::string key;
    std::uint8_t subindex;
    bool operator==(const PairKey&) const = default;
  };
  struct PairHash {
    std::size_t operator()(const PairKey& k) const noexcept {
      return std::hash<std::string>{}(k.key) * 31 + k.subindex;
    }
  };

  void begin_coalescing();
  static bool is_event(const odstore::Notification& record) noexcept;

  std::size_t cap_;
  std::deque<Slot> slots_;
  std::uint64_t head_seq_ = 0;  // sequence number of slots_.front()
  std::size_t live_ = 0;
  bool coalescing_ = false;
  // While coalescing: the sequence number of the queued record of each (key, subindex).
  std::unordered_map<PairKey, std::uint64_t, PairHash> position_;
};

}  // namespace corelink
