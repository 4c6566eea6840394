/*
 * Client-side glue for modules that write dictionary objects in process. It binds the store's
 * services and the exported key registry through Redis's shared API and keeps them in one
 * process-wide pointer. It publishes a thread's context and holds the fork gate around sections of
 * a module's own threads. Writes that store a new retained value are replicated as SET_SUBINDEX or
 * SET_SUBINDICES through a context, or queued through the services for the main thread.
 * ReplicationBatch collects the encoded (subindex, value) pairs of one object and sends them as a
 * single command when the object changes or on flush.
 */
#include "client.hpp"

#include <algorithm>

#include "common/log/log.hpp"

namespace odstore::client {

namespace {
constexpr logging::Target kLog{"odstore::client"};
// Bound once per module: the services live as long as the process.
const StoreServices* g_services = nullptr;

// Only the key and subindex are queued, so the main thread later replicates whatever the subindex
// holds by then; without services the write is logged and not replicated.
void defer_or_log(const DictionaryObject& object, std::uint8_t s) noexcept {
  if (g_services) {
    g_services->defer_replication(object.key(), s);
    return;
  }
  kLog.error("Write without libodstore was not replicated", logging::field("key", object.key()),
             logging::field("subindex", s));
}
}  // namespace

bool bind_store_services(RedisModuleCtx* ctx) noexcept {
  // Already bound: no new lookup through the shared API.
  if (g_services) return true;
  g_services = static_cast<const StoreServices*>(RedisModule_GetSharedAPI(ctx, kStoreServicesApi));
  return g_services != nullptr;
}

void use_store_services(const StoreServices* services) noexcept {
  g_services = services;
}

const StoreServices* store_services() noexcept {
  return g_services;
}

common::Result<KeyRegistryPtr, std::string> shared_key_registry(RedisModuleCtx* ctx) {
  auto* exported = static_cast<KeyRegistryPtr*>(RedisModule_GetSharedAPI(ctx, kSharedRegistryApi));
  // Both lookups must succeed; a registry found while the services are missing still fails with
  // kRegistryMissing.
  if (!exported || !bind_store_services(ctx)) return common::fail(std::string(kRegistryMissing));
  return *exported;
}

RedisModuleCtx* current_context() noexcept {
  return g_services ? *g_services->current_context_slot() : nullptr;
}

ContextScope::ContextScope(RedisModuleCtx* ctx) noexcept {
  if (!g_services) return;
  RedisModuleCtx** slot = g_services->current_context_slot();
  // The previous context is kept so that nested scopes restore in reverse order.
  previous_ = *slot;
  *slot = ctx;
  // Set only when the services are bound, so the destructor then touches nothing.
  published_ = true;
}

ContextScope::~ContextScope() {
  if (published_) *g_services->current_context_slot() = previous_;
}

// The services are captured once, so the destructor leaves the same gate it entered even if
// use_store_services rebinds the pointer in between.
ThreadSection::ThreadSection() noexcept : services_(g_services) {
  if (services_) services_->enter_fork_gate();
}

ThreadSection::~ThreadSection() {
  if (services_) services_->leave_fork_gate();
}

void replicate_set_subindex(RedisModuleCtx* ctx, const SetSubindexRequest& request) {
  std::string bytes;
  Encoder e(bytes);
  encode(e, request);
  RedisModule_Replicate(ctx, "SET_SUBINDEX", "b", bytes.data(), bytes.size());
}

void replicate_set_subindices(RedisModuleCtx* ctx, std::string_view key, bool check_access,
                              const std::vector<SubindexValuePair>& pairs) {
  std::string bytes;
  Encoder e(bytes);
  e.string(key);
  e.boolean(check_access);
  e.length(pairs.size());
  // Same pair layout that ReplicationBatch collects: one byte of subindex, then the encoded value.
  for (const auto& [s, v] : pairs) {
    e.u8(s);
    encode(e, v);
  }
  RedisModule_Replicate(ctx, "SET_SUBINDICES", "b", bytes.data(), bytes.size());
}

bool ReplicationBatch::start_pair(const DictionaryObject& object, std::uint8_t s) {
  // A deferred value adds nothing to the pending pairs; false tells the caller to skip encoding
  // it.
  if (defers_replication(ctx_)) {
    defer_or_log(object, s);
    return false;
  }
  // Pending pairs of another object are sent before this object's key takes their place.
  if (&object != object_) {
    flush();
    object_ = &object;
    key_ = object.key();
  }
  // `pairs_` may carry spare room past `used_`; trimming it makes push_back write the subindex
  // right after the last encoded pair.
  pairs_.resize(used_);
  pairs_.push_back(static_cast<char>(s));
  ++used_;
  ++count_;
  return true;
}

void ReplicationBatch::grow() {
  // At least doubles, and leaves at least 64 bytes past `used_` and a size of at least 512: size
  // 600 with 590 used becomes 1200.
  pairs_.resize(std::max<std::size_t>({pairs_.size() * 2, used_ + 64, 512}));
}

void ReplicationBatch::add(const DictionaryObject& object, std::uint8_t s) {
  if (!start_pair(object, s)) return;
  Encoder e(pairs_);
  object.with_stored_value(s, [&](const SubindexValue& value) { encode(e, value); });
  // The Encoder appended to `pairs_`, so its size is now the end of the encoded pairs.
  used_ = pairs_.size();
}

void ReplicationBatch::flush() noexcept {
  if (count_ == 0) return;
  try {
    // SET_SUBINDEX carries key, check_access, subindex, value; SET_SUBINDICES the same with a
    // count of (subindex, value) pairs.
    std::string bytes;
    // The extra 16 bytes leave room for the flag and the count.
    bytes.reserve(key_.size() + used_ + 16);
    Encoder e(bytes);
    e.string(key_);
    e.boolean(check_access_);
    // A single pair omits the count, so its bytes match SET_SUBINDEX's layout of key,
    // check_access, subindex, value.
    if (count_ > 1) e.length(count_);
    e.raw(std::string_view(pairs_.data(), used_));
    RedisModule_Replicate(ctx_, count_ > 1 ? "SET_SUBINDICES" : "SET_SUBINDEX", "b", bytes.data(),
                          bytes.size());
  } catch (...) {
    kLog.error("Replicating stored values failed", logging::field("key", key_),
               logging::field("error", logging::current_exception_text()));
  }
  // Reset even after a failure: the failed pairs are dropped, and the buffer's size stays as room
  // for later pairs.
  used_ = 0;
  count_ = 0;
}

namespace {
// After a write that stored a new value in retained subindex `s`: replicates what the slot holds.
void replicate_stored(DictionaryObject& object, RedisModuleCtx* ctx, std::uint8_t s,
                      bool check_access) {
  // A null context falls back to the thread's published one; when that is null too, the write is
  // deferred.
  if (!ctx) ctx = current_context();
  if (defers_replication(ctx)) {
    // The main thread replicates the value the subindex holds by then.
    defer_or_log(object, s);
  } else {
    // Replicates the value the slot holds after the write, read under the object's mutex the
    // caller holds.
    object.with_stored_value(s, [&](const SubindexValue& value) {
      replicate_set_subindex(ctx, {object.key(), check_access, s, value});
    });
  }
}
}  // namespace

common::Result<void, ObjectError> set_subindex_value_and_replicate(DictionaryObject& object,
                                                                   RedisModuleCtx* ctx,
                                                                   std::uint8_t s,
                                                                   SubindexValue value,
                                                                   bool check_access, bool mirror) {
  auto flag = object.set_subindex_value(s, std::move(value), check_access, mirror);
  if (!flag) return common::fail(flag.error());
  // A nonzero flag means a new value was stored in a retained subindex; any other accepted write
  // replicates nothing.
  if (*flag != 0) replicate_stored(object, ctx, s, check_access);
  return {};
}

common::Result<void, ObjectError> set_subindex_raw_and_replicate(DictionaryObject& object,
                                                                 RedisModuleCtx* ctx,
                                                                 std::uint8_t s,
                                                                 std::string_view bytes) {
  auto flag = object.set_subindex_raw(s, bytes);
  if (!flag) return common::fail(flag.error());
  // Raw writes always replicate with check_access false.
  if (*flag != 0) replicate_stored(object, ctx, s, /*check_access=*/false);
  return {};
}

}  // namespace odstore::client
