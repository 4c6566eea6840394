// The object handle (a mutex-guarded slot holding one object or nothing) and the key registry
// (a read-write-locked map from object key to handle) that libodstore exports to the other
// modules of the server. Lock order: server global lock, then registry lock, then an index map's
// locks, then handle.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "object.hpp"

namespace odstore {

struct ObjectHandle {
  std::mutex mutex;
  std::optional<DictionaryObject> object;  // empty once the key was removed or freed
};
using ObjectHandlePtr = std::shared_ptr<ObjectHandle>;

// The module value of an "IndexType" key: one reference to the key's object handle.
struct IndexCell {
  ObjectHandlePtr handle;
};

// std::hash over the bytes: no per-process seed, the same in every module.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

struct KeyRegistry {
  using Map =
      std::unordered_map<std::string, ObjectHandlePtr, KeyHash, std::equal_to<>,
                         ServerMemoryAllocator<std::pair<const std::string, ObjectHandlePtr>>>;

  explicit KeyRegistry(ServerMemory memory = {})
      : memory_(memory), map(Map::allocator_type(&memory_)) {}
  KeyRegistry(const KeyRegistry&) = delete;
  KeyRegistry& operator=(const KeyRegistry&) = delete;

 private:
  ServerMemory memory_;  // before the map, which takes its memory from it

 public:
  mutable std::shared_mutex lock;
  Map map;
  // Counts the changes of `map` (made under the exclusive lock): a thread that remembers where a
  // key led may use that handle again, without the lock, for as long as this has not moved.
  std::atomic<std::uint64_t> generation{0};

  // Caller holds `lock` (shared or exclusive).
  ObjectHandlePtr find(std::string_view key) const {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
  // Caller holds `lock`; the pointer is valid while it does.
  ObjectHandle* peek(std::string_view key) const {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.get();
  }
  // Runs fn(object) on the object registered under `key`, with the registry's read lock and the
  // object's mutex held: DoesNotExist when no entry, UnexpectedFailure when the object is gone.
  // A thread of a module's own calls this inside a client::ThreadSection.
  template <class F>
  auto with_object(std::string_view key, F&& fn)
      -> common::Result<std::invoke_result_t<F, DictionaryObject&>, DictionaryError>
  requires(!std::is_void_v<std::invoke_result_t<F, DictionaryObject&>>) {
    std::shared_lock registry_lock(lock);
    ObjectHandle* handle = peek(key);
    if (!handle) return common::fail(DictionaryError::of(DictionaryErrorKind::DoesNotExist));
    std::lock_guard object_lock(handle->mutex);
    if (!handle->object)
      return common::fail(DictionaryError::of(DictionaryErrorKind::UnexpectedFailure));
    return fn(*handle->object);
  }

  // Takes the write lock. An entry already under the key is replaced.
  void insert(std::string_view key, ObjectHandlePtr handle) {
    std::unique_lock guard(lock);
    auto [it, inserted] = map.try_emplace(std::string(key), handle);
    if (!inserted) it->second = std::move(handle);
    generation.fetch_add(1, std::memory_order_release);
  }
  // Takes the write lock. Removes the entry only while it still designates `handle` (a newer
  // object may have taken the key, for instance by COPY ... REPLACE).
  void remove_if_same(std::string_view key, const ObjectHandle* handle) {
    std::unique_lock guard(lock);
    auto it = map.find(key);
    if (it != map.end() && it->second.get() == handle) map.erase(it);
    generation.fetch_add(1, std::memory_order_release);
  }
  void remove(std::string_view key) {
    std::unique_lock guard(lock);
    auto it = map.find(key);
    if (it != map.end()) map.erase(it);
    generation.fetch_add(1, std::memory_order_release);
  }
};
using KeyRegistryPtr = std::shared_ptr<KeyRegistry>;

// The name under which libodstore exports the registry (a pointer to a KeyRegistryPtr).
inline constexpr const char* kSharedRegistryApi = "CANOPEN_KEYS_SHARED_API";

}  // namespace odstore
