// What libodweave shares with the other modules of the server through the server's shared-API
// mechanism: the handle of its data type ODWEAVETY, by which a module recognises a map key's
// value (MapCell) before it takes a reference to the map.
#pragma once

#include "objdict.hpp"

struct RedisModuleType;

namespace odweave {

inline constexpr const char* kMapServicesApi = "ODWEAVE_SERVICES_API";

// The value of an ODWEAVETY key: one shared reference to its index map.
struct MapCell {
  ObjDictPtr dict;
};

struct MapServices {
  RedisModuleType* map_type = nullptr;
};

}  // namespace odweave
