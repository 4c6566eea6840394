// What libodstore shares with the other modules of the server besides the key registry, through
// the server's shared-API mechanism (modules load with RTLD_LOCAL, so nothing is shared through
// statics): the "IndexType" data type, and this thread's published server context, so that a
// write made inside another module's scope replicates through the context that already holds
// the server's global lock.
#pragma once

struct RedisModuleCtx;
struct RedisModuleType;

namespace odstore {

inline constexpr const char* kStoreServicesApi = "ODSTORE_SERVICES_API";

struct StoreServices {
  RedisModuleType* index_type = nullptr;
  // This thread's slot for the context it runs under (a command's, or a ServerLock's).
  RedisModuleCtx** (*current_context_slot)() noexcept = nullptr;
};

}  // namespace odstore
