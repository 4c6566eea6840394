/*
 * Keeps each map as a sorted vector of disjoint ranges, so overlapping and covers answer by binary
 * search, while place_entries moves the current ranges into a RangeBuilder tree, adds each
 * subindex there and takes the sorted vector back. image_size and span_of turn a data type into
 * the registers or coils a subindex occupies.
 */
#include "maps.hpp"

#include <algorithm>
#include <iterator>

namespace regplan {

using odstore::DataType;

std::pair<RangeMap::Iterator, RangeMap::Iterator> RangeMap::overlapping(std::uint32_t first,
                                                                        std::uint32_t last) const {
  if (first > last) return {ranges_.end(), ranges_.end()};
  // The first range ending at or after `first`, up to the first one starting after `last`.
  const auto begin = std::partition_point(ranges_.begin(), ranges_.end(),
                                          [&](const MappedRange& r) { return r.last < first; });
  // Both predicates flip only once along the vector because the ranges are sorted and disjoint.
  // Example: with ranges 10..12, 13..20 and 30..31, the query 12..25 gives begin at 10..12 and end
  // at 30..31.
  const auto end = std::partition_point(begin, ranges_.end(),
                                        [&](const MappedRange& r) { return r.first <= last; });
  return {begin, end};
}

bool RangeMap::covers(std::uint32_t first, std::uint32_t last, bool allow_gaps) const {
  const auto [begin, end] = overlapping(first, last);
  if (allow_gaps) return begin != end && begin->first <= first;
  std::uint32_t next = first;  // the first number not yet known to be covered
  for (auto it = begin; it != end && next <= last; ++it) {
    if (it->first > next) return false;
    // Widened so that a range ending at 65535 moves `next` to 65536 instead of wrapping to 0.
    // Example: 10..12 and 13..20 cover 11..15 (next goes 11, 13, 21), but 10..12 and 14..20 do
    // not, since 14 > 13.
    next = std::uint32_t{it->last} + 1;
  }
  return next > last;
}

namespace {

// Placement works on an ordered tree (members arrive in name order, not address order) and
// hands the map its sorted ranges at the end.
class RangeBuilder {
 public:
  explicit RangeBuilder(std::vector<MappedRange> ranges) {
    for (auto& r : ranges) tree_.emplace_hint(tree_.end(), r.first, std::move(r));
  }
  bool overlaps(std::uint32_t first, std::uint32_t last) const {
    // Only the range starting last at or before `last` can overlap, because any earlier range ends
    // before that one starts. The clamp keeps a `last` past 65535 from wrapping in the 16-bit key.
    auto after =
        tree_.upper_bound(static_cast<std::uint16_t>(std::min<std::uint32_t>(last, 0xFFFF)));
    if (after == tree_.begin()) return false;
    return std::prev(after)->second.last >= first;
  }
  // Adds a range that overlaps none; it merges with a touching neighbour holding an equal value.
  void insert(std::uint16_t first, std::uint16_t last, MappedSubindex value) {
    auto after = tree_.upper_bound(first);
    // Example with 10..11 and 14..15 both holding A: inserting 12..13 of A first absorbs 14..15,
    // then the check below extends 10..11 to 10..15.
    if (after != tree_.end() && std::uint32_t{last} + 1 == after->second.first &&
        after->second.value == value) {
      last = after->second.last;
      after = tree_.erase(after);
    }
    if (after != tree_.begin()) {
      auto before = std::prev(after);
      if (std::uint32_t{before->second.last} + 1 == first && before->second.value == value) {
        before->second.last = last;
        return;
      }
    }
    tree_.emplace_hint(after, first, MappedRange{first, last, std::move(value)});
  }
  std::vector<MappedRange> finish() {
    std::vector<MappedRange> ranges;
    ranges.reserve(tree_.size());
    for (auto& [first, range] : tree_) {
      // Set from the order of the finished vector, so it also marks neighbours that map the same
      // object key but were never merged.
      range.same_key_as_previous = !ranges.empty() && ranges.back().value.key == range.value.key;
      ranges.push_back(std::move(range));
    }
    return ranges;
  }

 private:
  std::map<std::uint16_t, MappedRange> tree_;
};

}  // namespace

std::uint32_t image_size(DataType type) noexcept {
  switch (type) {
    case DataType::Boolean:
    case DataType::Integer8:
    case DataType::Unsigned8:
      return 1;
    case DataType::Integer16:
    case DataType::Unsigned16:
      return 2;
    case DataType::Integer32:
    case DataType::Unsigned32:
    case DataType::Real32:
      return 4;
    case DataType::Integer64:
    case DataType::Unsigned64:
    case DataType::Real64:
      return 8;
    case DataType::VisibleString:
      return 64;
  }
  return 1;
}

std::uint32_t span_of(std::uint32_t size, MapKind kind) noexcept {
  return kind == MapKind::Registers ? (size + 1) / 2 : size * 8;
}

void place_entries(RangeMap& map, MapKind kind, const std::vector<DescribedEntry>& entries) {
  RangeBuilder builder(std::move(map.ranges_));
  for (const auto& entry : entries) {
    std::uint32_t next = entry.address;  // wide: never wraps past 65535
    for (const auto& subindex : entry.subindices) {
      const std::uint32_t last = next + span_of(subindex.size, kind) - 1;
      // A skipped subindex does not move `next`, so a later, narrower subindex may still fit at
      // the same place.
      if (last > 0xFFFF) continue;
      if (!builder.overlaps(next, last))
        builder.insert(static_cast<std::uint16_t>(next), static_cast<std::uint16_t>(last),
                       subindex);
      next = last + 1;
    }
  }
  map.ranges_ = builder.finish();
}

}  // namespace regplan
