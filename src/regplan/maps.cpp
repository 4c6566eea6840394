#include "maps.hpp"

#include <iterator>

namespace regplan {

using odstore::DataType;

std::pair<RangeMap::Iterator, RangeMap::Iterator> RangeMap::overlapping(std::uint32_t first,
                                                                        std::uint32_t last) const {
  if (first > last || first > 0xFFFF) return {ranges_.end(), ranges_.end()};
  auto begin = ranges_.upper_bound(static_cast<std::uint16_t>(first));
  if (begin != ranges_.begin()) {
    auto before = std::prev(begin);
    if (before->second.last >= first) begin = before;
  }
  const auto end =
      last >= 0xFFFF ? ranges_.end() : ranges_.upper_bound(static_cast<std::uint16_t>(last));
  return {begin, end};
}

bool RangeMap::overlaps(std::uint32_t first, std::uint32_t last) const {
  const auto [begin, end] = overlapping(first, last);
  return begin != end;
}

bool RangeMap::covers(std::uint32_t first, std::uint32_t last, bool allow_gaps) const {
  const auto [begin, end] = overlapping(first, last);
  if (allow_gaps) return begin != end && begin->second.first <= first;
  std::uint32_t next = first;  // the first number not yet known to be covered
  for (auto it = begin; it != end && next <= last; ++it) {
    if (it->second.first > next) return false;
    next = std::uint32_t{it->second.last} + 1;
  }
  return next > last;
}

void RangeMap::insert(std::uint16_t first, std::uint16_t last, MappedSubindex value) {
  auto after = ranges_.upper_bound(first);
  if (after != ranges_.end() && std::uint32_t{last} + 1 == after->second.first &&
      after->second.value == value) {
    last = after->second.last;
    after = ranges_.erase(after);
  }
  if (after != ranges_.begin()) {
    auto before = std::prev(after);
    if (std::uint32_t{before->second.last} + 1 == first && before->second.value == value) {
      before->second.last = last;
      return;
    }
  }
  ranges_.emplace_hint(after, first, MappedRange{first, last, std::move(value)});
}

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
  for (const auto& entry : entries) {
    std::uint32_t next = entry.address;  // wide: never wraps past 65535
    for (const auto& subindex : entry.subindices) {
      const std::uint32_t last = next + span_of(subindex.size, kind) - 1;
      if (last > 0xFFFF) continue;
      if (!map.overlaps(next, last))
        map.insert(static_cast<std::uint16_t>(next), static_cast<std::uint16_t>(last), subindex);
      next = last + 1;
    }
  }
}

}  // namespace regplan
