// What libodstore shares with the other modules of the server besides the key registry, through
// the server's shared-API mechanism (modules load with RTLD_LOCAL, so nothing is shared through
// statics): the "IndexType" data type; this thread's published server context, so that a write
// made inside another module's scope replicates through the context that already holds the
// server's global lock; the fork gate; and the replication of writes made by threads of our own.
#pragma once

#include <cstdint>
#include <string_view>

struct RedisModuleCtx;
struct RedisModuleType;

namespace odstore {

inline constexpr const char* kStoreServicesApi = "ODSTORE_SERVICES_API";

struct StoreServices {
  RedisModuleType* index_type = nullptr;
  // This thread's slot for the context it runs under (a command's, a loading handler's, a
  // timer's).
  RedisModuleCtx** (*current_context_slot)() noexcept = nullptr;
  // The process-wide fork gate, held shared by every section of a thread of our own that locks
  // object mutexes (the outermost section of a thread takes it, nested ones only count).
  void (*enter_fork_gate)() noexcept = nullptr;
  void (*leave_fork_gate)() noexcept = nullptr;
  // Queues (object key, subindex) for replication by the main thread: called by a writer without
  // a server context, with the written object's mutex held; never waits for the main thread.
  void (*defer_replication)(std::string_view key, std::uint8_t subindex) noexcept = nullptr;
};

}  // namespace odstore
