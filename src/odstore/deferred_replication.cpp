#include "deferred_replication.hpp"

#include <strings.h>

#include <bitset>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log/log.hpp"
#include "odstore/client/client.hpp"
#include "odstore/records.hpp"
#include "store.hpp"

namespace odstore::store {

namespace {

constexpr logging::Target kLog{"odstore::deferred_replication"};
constexpr long long kPausedRetryMs = 50;

struct Pending {
  std::bitset<256> subindices;
  bool queued = false;
};

struct Queue {
  std::mutex lock;
  // An entry stays while its object does, so a key written again finds it without allocating;
  // the keys of removed objects go at the next turn that finds them gone.
  std::unordered_map<std::string, Pending, KeyHash, std::equal_to<>> table;
  std::vector<std::pair<const std::string*, std::bitset<256>>> order;  // queued since the last turn
  bool wake_scheduled = false;
};

Queue* g_queue = nullptr;
RedisModuleCtx* g_timer_ctx = nullptr;  // a detached context of libodstore, for its timers

// On the main thread, with every pair queued so far: each object's current values of the queued
// retained subindices, as one SET_SUBINDEX or SET_SUBINDICES.
void replicate_queued(RedisModuleCtx* ctx, void*) noexcept {
  // While clients are paused (a failover, a shutdown waiting for its replicas) nothing may be
  // propagated: the queue waits for the pause to end.
  if (RedisModule_AvoidReplicaTraffic()) {
    if (RedisModule_CreateTimer(g_timer_ctx, kPausedRetryMs, replicate_queued, nullptr) == 0)
      kLog.error("Could not schedule the replication of module threads' writes");
    return;
  }
  try {
    std::vector<std::pair<const std::string*, std::bitset<256>>> taken;
    {
      std::lock_guard guard(g_queue->lock);
      taken.swap(g_queue->order);
      for (auto& [key, bits] : taken) {
        Pending& pending = g_queue->table.find(*key)->second;
        bits = pending.subindices;
        pending.subindices.reset();
        pending.queued = false;
      }
      g_queue->wake_scheduled = false;
    }
    KeyRegistry& reg = registry();
    client::ReplicationBatch batch(ctx, /*check_access=*/false);
    std::vector<const std::string*> removed;
    for (const auto& [key, bits] : taken) {
      std::shared_lock registry_lock(reg.lock);
      ObjectHandle* handle = reg.peek(*key);
      if (!handle) {  // removed since: nothing left to replicate
        removed.push_back(key);
        continue;
      }
      std::lock_guard object_lock(handle->mutex);
      if (!handle->object) continue;
      const DictionaryObject& object = *handle->object;
      batch.begin(object);
      for (unsigned s = 0; s < 256; ++s) {
        if (!bits.test(s)) continue;
        const SubindexView sub = object.slot(static_cast<std::uint8_t>(s));
        if (sub && sub.retention() != kVolatile) batch.add(object, static_cast<std::uint8_t>(s));
      }
      batch.flush();
    }
    // Entries of removed objects go unless a thread queued the key again meanwhile.
    std::lock_guard guard(g_queue->lock);
    for (const std::string* key : removed) {
      const auto it = g_queue->table.find(*key);
      if (it != g_queue->table.end() && !it->second.queued) g_queue->table.erase(it);
    }
  } catch (...) {
    kLog.error("Replicating the writes of module threads failed",
               logging::field("error", logging::current_exception_text()));
  }
}

// SHUTDOWN writes out the append-only file and ends the process inside its own command, before
// the event loop turns again: what threads wrote just before must be handed over first. The
// values are replicated through a thread-safe context (main thread, lock held); a command of ours
// called from here then ends in a context whose release hands everything to the server.
void before_shutdown(RedisModuleCommandFilterCtx* filter) noexcept {
  // Every command passes here: its name is all that is looked at before it is a SHUTDOWN.
  if (RedisModule_CommandFilterArgsCount(filter) < 1) return;
  std::size_t len = 0;
  const char* name = RedisModule_StringPtrLen(RedisModule_CommandFilterArgGet(filter, 0), &len);
  if (len != 8 || strncasecmp(name, "shutdown", 8) != 0 || RedisModule_AvoidReplicaTraffic())
    return;
  try {
    std::string first_key;
    {
      std::lock_guard guard(g_queue->lock);
      if (g_queue->order.empty()) return;
      first_key = *g_queue->order.front().first;
    }
    RedisModuleCtx* ctx = RedisModule_GetThreadSafeContext(nullptr);
    if (RedisModule_GetContextFlags(ctx) & REDISMODULE_CTX_FLAGS_LOADING) {
      // Nothing is propagated while loading: the queue waits for its timer.
      RedisModule_FreeThreadSafeContext(ctx);
      return;
    }
    replicate_queued(ctx, nullptr);
    const std::string request = encode_to_string(ObjectKeyRequest{first_key});
    // With "!", so that the call keeps replication on while it hands the values over.
    RedisModuleCallReply* reply =
        RedisModule_Call(ctx, "INDEX_INFO", "!b", request.data(), request.size());
    if (reply) RedisModule_FreeCallReply(reply);
    RedisModule_FreeThreadSafeContext(ctx);
  } catch (...) {
    kLog.error("Replicating the writes of module threads before shutdown failed",
               logging::field("error", logging::current_exception_text()));
  }
}

// The one-shot callback runs on the main thread but without a context of its own: a timer due at
// once gives the replication a context whose end hands it to the server.
void on_wake(void*) noexcept {
  if (RedisModule_CreateTimer(g_timer_ctx, 0, replicate_queued, nullptr) == 0)
    kLog.error("Could not schedule the replication of module threads' writes");
}

}  // namespace

bool init_deferred_replication(RedisModuleCtx* ctx) noexcept try {
  if (!g_queue) g_queue = new Queue();
  if (!g_timer_ctx) g_timer_ctx = RedisModule_GetDetachedThreadSafeContext(ctx);
  return g_timer_ctx != nullptr && RedisModule_RegisterCommandFilter(ctx, before_shutdown, 0);
} catch (...) {
  return false;
}

void defer_replication(std::string_view key, std::uint8_t subindex) noexcept {
  bool wake = false;
  try {
    std::lock_guard guard(g_queue->lock);
    auto it = g_queue->table.find(key);
    if (it == g_queue->table.end()) it = g_queue->table.try_emplace(std::string(key)).first;
    Pending& pending = it->second;
    pending.subindices.set(subindex);
    if (!pending.queued) {
      // Marked only once it is in line: a failed emplace leaves it to be queued again.
      g_queue->order.emplace_back(&it->first, std::bitset<256>{});
      pending.queued = true;
    }
    if (!g_queue->wake_scheduled) g_queue->wake_scheduled = wake = true;
  } catch (...) {
    kLog.error("A write of a module thread could not be queued for replication",
               logging::field("key", key), logging::field("subindex", subindex));
    return;
  }
  if (wake && RedisModule_EventLoopAddOneShot(on_wake, nullptr) != REDISMODULE_OK) {
    kLog.error("Could not wake the main thread for replication");
    std::lock_guard guard(g_queue->lock);
    g_queue->wake_scheduled = false;
  }
}

}  // namespace odstore::store
