// Replication of writes made by threads of our own. Such a thread never waits for the server's
// global lock: a command on the main thread may be joining it or waiting for a mutex it holds.
// Its write is stored under the object's mutex as usual; when a retained value changed, the
// (object key, subindex) pair is queued here and the main thread woken. The main thread then
// replicates the current values of everything queued as SET_SUBINDEX or SET_SUBINDICES, so the
// append-only file and the replicas follow within one turn of its event loop. Pairs coalesce, so
// the queue holds at most one entry per subindex ever written this way.
#pragma once

#include <cstdint>
#include <string_view>

#include "redismodule.h"

namespace odstore::store {

// Sets up the queue's context for the main thread; false when the server refuses one.
bool init_deferred_replication(RedisModuleCtx* ctx) noexcept;

// Queues (key, subindex); wakes the main thread when nothing was queued yet. Any thread; called
// with the written object's mutex held, so it takes only its own lock and never waits for more.
void defer_replication(std::string_view key, std::uint8_t subindex) noexcept;

}  // namespace odstore::store
