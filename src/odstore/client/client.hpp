// The object library's client side, built into every module that works on dictionary objects in
// process: taking the key registry that libodstore exports, writing a subindex with the same
// replication that libodstore's SET_SUBINDEX would give it, and the rules for threads of a
// module's own.
//
// Lock order, everywhere: server global lock, then registry lock, then an index map's locks, then
// object mutex. Code on the main thread (commands, loading handlers, timers) passes its own
// context, or publishes it with a ContextScope so that write callbacks further down replicate
// through it as well. A thread of a module's own never waits for the global lock (a command may be
// joining it or waiting for a mutex it holds): it opens a ThreadSection around every section that
// locks object mutexes, finds the object through the registry (KeyRegistry::with_object) and
// writes it with set_subindex_value_and_replicate without a context; a changed retained value is
// then replicated by the main thread shortly after.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "odstore/registry.hpp"
#include "odstore/services.hpp"
#include "redismodule.h"

namespace odstore::client {

inline constexpr const char* kRegistryMissing =
    "Failed to access CANOPEN_KEYS: Shared API is not registered";

// Takes a counted reference to the registry libodstore exports (kept for the life of the
// process) and binds the store's services; fails with kRegistryMissing before libodstore loads.
common::Result<KeyRegistryPtr, std::string> shared_key_registry(RedisModuleCtx* ctx);

// libodstore itself hands its own services over at load.
void use_store_services(const StoreServices* services) noexcept;

// The store's services, once bound (by shared_key_registry or bind_store_services); null before.
const StoreServices* store_services() noexcept;
// Binds the services through a context whose module is set (a command's, a loading handler's or
// a detached thread-safe context under the global lock). False while libodstore is not loaded.
bool bind_store_services(RedisModuleCtx* ctx) noexcept;

// The context published for this thread (by a command of libodstore or a ContextScope), or null.
RedisModuleCtx* current_context() noexcept;

// Publishes `ctx` as this thread's context for the scope; restores the previous one after.
class ContextScope {
 public:
  explicit ContextScope(RedisModuleCtx* ctx) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  RedisModuleCtx* previous_ = nullptr;
  bool published_ = false;
};

// Held by a thread of a module's own around every section that locks object mutexes (with_object
// and the like): the server does not fork while one is under way, so a snapshot's child never
// finds an object mutex held by a thread it lacks. Sections nest; only the outermost one counts.
// Never opened on the main thread, which is the thread that forks, and never held while waiting
// for the main thread.
class ThreadSection {
 public:
  ThreadSection() noexcept;
  ~ThreadSection();
  ThreadSection(const ThreadSection&) = delete;
  ThreadSection& operator=(const ThreadSection&) = delete;

 private:
  const StoreServices* services_;
};

// Whether a write made under `ctx` goes to the main thread's queue rather than through `ctx`: with
// no context, and while clients are paused (CLIENT PAUSE, a failover), when the server must not
// propagate anything; a read-only command or a timer still runs then, and its writes replicate
// once the pause ends.
inline bool defers_replication(RedisModuleCtx* ctx) noexcept {
  return !ctx || RedisModule_AvoidReplicaTraffic();
}

// Replicates one SET_SUBINDEX {key, check_access, subindex, value} through `ctx`.
void replicate_set_subindex(RedisModuleCtx* ctx, const SetSubindexRequest& request);

// Replicates one SET_SUBINDICES {key, check_access, pairs} through `ctx`: the same as one
// SET_SUBINDEX per pair, in one command.
void replicate_set_subindices(RedisModuleCtx* ctx, std::string_view key, bool check_access,
                              const std::vector<SubindexValuePair>& pairs);

// Replication of values stored in a run of writes: the values of one object replicate as one
// SET_SUBINDICES (a single value as SET_SUBINDEX), sent when the next value belongs to another
// object, on flush() and when the batch goes. Without a context, or while clients are paused, each
// value is queued for the main thread instead, as set_subindex_value_and_replicate does. The caller
// holds the written object's mutex while adding its values, and keeps every object it added alive
// until the batch is sent.
class ReplicationBatch {
 public:
  ReplicationBatch(RedisModuleCtx* ctx, bool check_access) noexcept
      : ctx_(ctx), check_access_(check_access) {}
  ~ReplicationBatch() { flush(); }
  ReplicationBatch(const ReplicationBatch&) = delete;
  ReplicationBatch& operator=(const ReplicationBatch&) = delete;

  // Called before writing `object`: sends what is pending for another object first, so that
  // writes a write callback makes on the way replicate after everything written before them.
  void begin(const DictionaryObject& object) noexcept {
    if (&object != object_) flush();
  }
  // Adds the value subindex `s` of `object` now holds.
  void add(const DictionaryObject& object, std::uint8_t s);
  // The same for a subindex that now holds the number of `type` stored as `bits`
  // (DictionaryObject::set_number_bits).
  void add_number(const DictionaryObject& object, std::uint8_t s, std::uint8_t type,
                  std::uint64_t bits) {
    // A further value of the object whose values are pending needs none of start_pair's work.
    if (&object == object_ && !defers_replication(ctx_)) [[likely]] {
      if (pairs_.size() < used_ + 1 + detail::kMaxNumberEncoding) grow();
      pairs_[used_++] = static_cast<char>(s);
      ++count_;
    } else if (!start_pair(object, s)) {
      return;
    } else if (pairs_.size() < used_ + detail::kMaxNumberEncoding) {
      grow();
    }
    used_ += detail::encode_number(type, bits, pairs_.data() + used_);
  }
  void flush() noexcept;

 private:
  // False when the value goes to the main thread's queue instead; otherwise the pending values
  // are those of `object`, and the pair's subindex is appended: `pairs_` then ends at `used_`.
  bool start_pair(const DictionaryObject& object, std::uint8_t s);
  // Room for one more pair past `used_`.
  void grow();

  RedisModuleCtx* ctx_;
  bool check_access_;
  const DictionaryObject* object_ = nullptr;
  std::string key_;
  // The encoded (subindex, value) pairs are its first `used_` bytes; what follows is room.
  std::string pairs_;
  std::size_t used_ = 0;
  std::uint32_t count_ = 0;
};

// Runs the object's set routine and, when it stored a new value in a retained subindex,
// replicates SET_SUBINDEX. The caller holds the object's mutex. `ctx` may be null: then the
// thread's published context is used (a command's or a ContextScope's); a thread with none, a
// thread of a module's own, queues the write for the main thread to replicate and never waits
// for it. So does a write on the main thread while clients are paused, when the server must not
// propagate.
common::Result<void, ObjectError> set_subindex_value_and_replicate(DictionaryObject& object,
                                                                   RedisModuleCtx* ctx,
                                                                   std::uint8_t s,
                                                                   SubindexValue value,
                                                                   bool check_access, bool mirror);

// The raw-bytes write (DictionaryObject::set_subindex_raw) with the same replication: a changed
// retained value replicates as SET_SUBINDEX {key, false, subindex, value} through `ctx`, the
// thread's published context, or (a thread of a module's own) the main thread's queue.
common::Result<void, ObjectError> set_subindex_raw_and_replicate(DictionaryObject& object,
                                                                 RedisModuleCtx* ctx,
                                                                 std::uint8_t s,
                                                                 std::string_view bytes);

}  // namespace odstore::client
