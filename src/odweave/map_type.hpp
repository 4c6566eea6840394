// The native type ODWEAVETY: the value of an index map key. It persists only the key's existence
// (and its document's name); the map is refilled from its document when loading ends.
#pragma once

#include <string_view>

#include "redismodule.h"
#include "services.hpp"

namespace odweave {

// Creates the type and exports its handle to the other modules; false when the server refuses.
bool create_map_type(RedisModuleCtx* ctx) noexcept;
RedisModuleType* map_type() noexcept;

// A new value for the map key `key`: an empty map whose document is "<key>_JSON".
MapCell* new_map(std::string_view key);

}  // namespace odweave
