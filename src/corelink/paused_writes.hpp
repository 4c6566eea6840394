// Values written into mirrored objects while no link runs and the firmware keeps running. The
// stopped sender's queue is held instead of closed, and what reaches it is kept as the latest
// value of each (tag, subindex), in the order each was first written, so the pause costs memory
// per mapped subindex, never per write. The next link's sender sends them first: the firmware,
// which did not restart and gets no snapshot, then holds what the dictionary holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "odstore/mirror.hpp"

namespace corelink {

// The latest record of each (tag, subindex), in the order of each one's first record.
class LatestValues {
 public:
  void put(odstore::MirrorRecord record);
  // Moves every record into `out` (appending) and empties this; returns how many.
  std::size_t take(std::vector<odstore::MirrorRecord>& out);
  void clear() noexcept;
  std::size_t size() const noexcept { return records_.size(); }

 private:
  std::vector<odstore::MirrorRecord> records_;
  std::unordered_map<std::uint64_t, std::size_t> position_;  // (tag, subindex) -> in records_
};

// Lives as long as the process: a writer may still call its waker after the queue is let go.
class PausedWrites {
 public:
  PausedWrites() = default;
  PausedWrites(const PausedWrites&) = delete;
  PausedWrites& operator=(const PausedWrites&) = delete;

  // The stopped sender: takes over its queue, with `unsent`, the values it had taken from the
  // queue and not framed (kept before what the queue holds). From now on every record that
  // reaches the queue is taken at once, on the writer's thread, and merged. The link's own
  // device-control values (kLinkControlTag) are dropped: they belonged to the link that ended.
  void hold(odstore::MirrorReceiver queue, std::vector<odstore::MirrorRecord>& unsent);
  // The next link's sender, after the start has mirrored the objects into its own queue: appends
  // the values kept to `out` and lets go of the held queue (later records to it are dropped).
  // Returns how many.
  std::size_t release(std::vector<odstore::MirrorRecord>& out);
  // The firmware starts afresh and gets a snapshot: the values kept are dropped, the queue let go.
  void discard();

 private:
  // The held queue's waker.
  static void collect(void* self) noexcept;
  void take_queued();  // lock_ held
  void keep(odstore::MirrorRecord record);

  // Taken before the queue's own lock, never inside it: a writer calls the waker after it has let
  // go of the queue.
  std::mutex lock_;
  std::optional<odstore::MirrorReceiver> queue_;
  LatestValues values_;
  std::vector<odstore::MirrorRecord> incoming_;
};

}  // namespace corelink
