// The in-memory register and coil maps of a mapping key: disjoint inclusive ranges of register
// or coil numbers (counted from 1), each standing for one subindex of one dictionary object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "odstore/registry.hpp"
#include "odstore/types.hpp"
#include "parser.hpp"

namespace regplan {

struct MappedSubindex {
  std::string key;
  std::string name;
  std::string comment;
  std::uint32_t size = 0;  // bytes of the value's image
  odstore::Access access = odstore::Access::ReadOnly;
  odstore::DataType data_type = odstore::DataType::Boolean;
  std::uint8_t subindex = 0;
  friend bool operator==(const MappedSubindex&, const MappedSubindex&) = default;
};

struct MappedRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  MappedSubindex value;
  // The range before it in its map maps the same object: a walk over consecutive ranges keeps
  // that object instead of looking its key up again.
  bool same_key_as_previous = false;
};

// One document member with the subindices its object has in the member's run.
struct DescribedEntry {
  std::uint16_t address = 0;
  std::vector<MappedSubindex> subindices;
};
// Held as a sorted vector: lookups and walks over consecutive ranges stay in contiguous memory.
// Only place_entries changes it.
class RangeMap {
 public:
  using Ranges = std::vector<MappedRange>;  // ascending, disjoint
  using Iterator = Ranges::const_iterator;

  // The ranges sharing a number with first..last (last may lie past 65535), ascending.
  std::pair<Iterator, Iterator> overlapping(std::uint32_t first, std::uint32_t last) const;
  // Every number of first..last lies in a range, or with gaps allowed only `first` must.
  bool covers(std::uint32_t first, std::uint32_t last, bool allow_gaps) const;

  const Ranges& ranges() const noexcept { return ranges_; }
  void clear() noexcept { ranges_.clear(); }

 private:
  friend void place_entries(RangeMap&, MapKind, const std::vector<DescribedEntry>&);
  Ranges ranges_;
};
using RegisterMap = RangeMap;
using CoilMap = RangeMap;

// Bytes of a subindex's image by data type: 1, 2, 4 or 8 for booleans and numbers, 64 for a
// visible string whatever its length.
std::uint32_t image_size(odstore::DataType type) noexcept;
// Registers (size halved, rounded up) or coils (size x 8) a subindex of that size takes.
std::uint32_t span_of(std::uint32_t size, MapKind kind) noexcept;

// Lays each entry's subindices one after the other from its address on. A subindex that would
// end past 65535, or collide with a range already placed, is skipped; a collision still moves
// the next subindex past it.
void place_entries(RangeMap& map, MapKind kind, const std::vector<DescribedEntry>& entries);

// The value of a mapping key.
struct ModbusMapping {
  std::string json_key;  // the companion document's key: the mapping key's name + "_JSON"
  odstore::KeyRegistryPtr registry;
  RegisterMap registers;
  CoilMap coils;
};

// Shared by the key's value and every command using it: commands that only read the maps take
// the lock shared, a rebuild takes it exclusively.
struct MappingHolder {
  mutable std::shared_mutex lock;
  ModbusMapping mapping;
};
using MappingHolderPtr = std::shared_ptr<MappingHolder>;

}  // namespace regplan
