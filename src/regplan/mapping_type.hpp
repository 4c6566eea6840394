// The native type REGPLANTY: the value of a mapping key, one reference to the mapping's holder.
// It persists only the key's existence (and its document's name): the maps are rebuilt from the
// document when loading ends.
#pragma once

#include <string_view>

#include "maps.hpp"
#include "redismodule.h"

namespace regplan {

struct MappingCell {
  MappingHolderPtr holder;
};

bool create_mapping_type(RedisModuleCtx* ctx) noexcept;
RedisModuleType* mapping_type() noexcept;

// The registry taken at load, shared by every mapping; set once.
bool set_registry(odstore::KeyRegistryPtr registry) noexcept;
const odstore::KeyRegistryPtr& registry() noexcept;

// A new value for the mapping key `key`, with empty maps.
MappingCell* new_mapping(std::string_view key);

}  // namespace regplan
