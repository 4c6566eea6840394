// State of the libodstore module: the "IndexType" data type, the key registry it exports and
// the module-wide server context shared by every object.
#pragma once

#include "odstore/registry.hpp"
#include "odstore/services.hpp"
#include "redismodule.h"

namespace odstore::store {

using odstore::IndexCell;

RedisModuleType* index_type() noexcept;
KeyRegistry& registry() noexcept;
const std::shared_ptr<SharedServerContext>& server_context() noexcept;

// This thread's published server context (see StoreServices).
RedisModuleCtx** current_context_slot() noexcept;

// Creates the data type; false when the server refuses it.
bool create_index_type(RedisModuleCtx* ctx) noexcept;
// Creates the registry and the shared context once and exports the registry and the services.
bool init_shared_state(RedisModuleCtx* ctx) noexcept;

// Wraps a new object in a handle and a cell (for a new key value), both in the server's memory.
IndexCell* new_cell(DictionaryObject object);
// Releases a cell new_cell or the loading made.
void delete_cell(IndexCell* cell) noexcept;

}  // namespace odstore::store
