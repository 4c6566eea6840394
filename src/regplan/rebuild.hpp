// Rebuilding a mapping's maps from its parsed document: each member's object is described by
// libodstore (INDEX_DESCRIPTOR), and the subindices of the member's run are placed one after the
// other from the member's address on.
#pragma once

#include <optional>
#include <vector>

#include "maps.hpp"
#include "parser.hpp"
#include "redismodule.h"

namespace regplan {

// The subindices of the entry's run that its object has, in ascending order; nothing when the
// object cannot be described or has none of them.
std::optional<std::vector<MappedSubindex>> describe_entry(RedisModuleCtx* ctx,
                                                          const MappingEntry& entry);

// Empties both maps and places every entry that can be described. The caller holds the
// mapping's lock exclusively.
void rebuild_maps(ModbusMapping& mapping, RedisModuleCtx* ctx, const MappingEntries& entries);

}  // namespace regplan
