/*
 * Implements the index map as a 65,536-slot handle table plus a sorted index-to-key cache, each
 * behind its own reader-writer lock. Changes to the map take the slot table's lock and then the
 * cache's lock, both exclusively. Reads and writes of values hold the slot table's lock shared and
 * then the object's mutex. When one of them finds a handle whose object is gone, it lets go of its
 * locks and then empties the slot, but only if the slot still holds that same handle.
 * Object-library errors are folded into ObjDictError by read_error and write_error.
 */
#include "objdict.hpp"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "odstore/client/client.hpp"

namespace odweave {

ObjDictError read_error(odstore::ObjectError error) noexcept {
  // Every read failure other than a write-only subindex is reported as a missing subindex.
  return error == odstore::ObjectError::SubindexIsWriteOnly ? ObjDictError::SubindexIsWriteOnly
                                                            : ObjDictError::SubindexDoesNotExist;
}

ObjDictError write_error(odstore::ObjectError error) noexcept {
  // Only read-only and wrong-type errors pass through; any other write error becomes
  // SubindexDoesNotExist.
  switch (error) {
    case odstore::ObjectError::SubindexIsReadOnly:
      return ObjDictError::SubindexIsReadOnly;
    case odstore::ObjectError::WrongDataType:
      return ObjDictError::WrongDataType;
    default:
      return ObjDictError::SubindexDoesNotExist;
  }
}

// Every slot is allocated up front and starts null, so any 16-bit index addresses a slot directly.
ObjDict::ObjDict(std::string json_key)
    : json_key_(std::move(json_key)), dict_(std::make_unique<ObjectHandlePtr[]>(kSlotCount)) {}

Result<void, ObjDictError> ObjDict::map_index(std::uint16_t index, ObjectHandlePtr handle) {
  // The key is copied under the object's mutex alone; the map's locks come after it is released.
  std::optional<std::string> key;
  {
    std::lock_guard object_lock(handle->mutex);
    if (handle->object) key = handle->object->key();
  }
  std::unique_lock dict_lock(dict_lock_);
  std::unique_lock cache_lock(cache_lock_);
  dict_[index] = std::move(handle);  // an earlier mapping of the index is released here
  // A handle whose object is already gone still fills the slot but leaves no cache entry.
  if (key)
    cache_.insert_or_assign(index, std::move(*key));
  else
    cache_.erase(index);
  return {};
}

Result<void, ObjDictError> ObjDict::unmap_index(std::uint16_t index) {
  std::unique_lock dict_lock(dict_lock_);
  // An empty slot is rejected before the cache lock is taken, and the cache is left untouched.
  if (!dict_[index]) return common::fail(ObjDictError::AlreadyNotMapped);
  std::unique_lock cache_lock(cache_lock_);
  dict_[index].reset();
  cache_.erase(index);
  return {};
}

void ObjDict::rebuild(Entries entries) {
  std::vector<ObjectHandlePtr> released;  // freed after the locks are given back
  std::unique_lock dict_lock(dict_lock_);
  std::unique_lock cache_lock(cache_lock_);
  // Both sorted by index: one walk keeps what is unchanged, replaces what changed, drops the rest.
  auto it = cache_.begin();
  // Moves each cached slot below `index` into `released` and erases its cache entry. Example: with
  // cache {1000, 1A00, 2000} and entries {1A00}, 1000 goes at 1A00 and 2000 goes at the final
  // call.
  const auto drop_before = [&](std::uint32_t index) {
    while (it != cache_.end() && it->first < index) {
      released.push_back(std::move(dict_[it->first]));
      it = cache_.erase(it);
    }
  };
  for (auto& [index, entry] : entries) {
    auto& [key, handle] = entry;
    drop_before(index);
    // The same handle keeps the slot as it is; a different one sends the old handle, possibly
    // null, to `released`.
    if (dict_[index] != handle) released.push_back(std::exchange(dict_[index], std::move(handle)));
    if (it != cache_.end() && it->first == index) {
      if (it->second != key) it->second = std::move(key);
      ++it;
    } else {
      // The hint is the next cached index above this one, because entries must arrive in ascending
      // order.
      cache_.emplace_hint(it, index, std::move(key));
    }
  }
  // 65,536 is above every 16-bit index, so this drops every cache entry the walk did not reach.
  drop_before(kSlotCount);
  dict_lock.unlock();
  cache_lock.unlock();
}

Result<SubindexValue, ObjDictError> ObjDict::get_value(std::uint16_t index, std::uint8_t subindex,
                                                       bool check_access) {
  std::optional<SubindexValue> value;
  auto read =
      read_value(index, subindex, check_access, [&](const SubindexValue& v) { value.emplace(v); });
  if (!read) return common::fail(read.error());
  return std::move(*value);
}

Result<void, ObjDictError> ObjDict::set_value(RedisModuleCtx* ctx, std::uint16_t index,
                                              std::uint8_t subindex, SubindexValue value,
                                              bool check_access, bool mirror) {
  const ObjectHandle* stale = nullptr;
  {
    std::shared_lock dict_lock(dict_lock_);
    ObjectHandle* handle = dict_[index].get();
    if (!handle) return common::fail(ObjDictError::IndexDoesNotExist);
    std::lock_guard object_lock(handle->mutex);
    if (handle->object) {
      auto written = odstore::client::set_subindex_value_and_replicate(
          *handle->object, ctx, subindex, std::move(value), check_access, mirror);
      if (!written) return common::fail(write_error(written.error()));
      return {};
    }
    stale = handle;
  }
  // Runs after the shared slot lock is released, because unmap_if_same needs that lock
  // exclusively.
  drop_stale(index, stale);
  return common::fail(ObjDictError::IndexDoesNotExist);
}

void ObjDict::drop_stale(std::uint16_t index, const ObjectHandle* handle) {
  // The hook runs with no map or object lock held.
  if (stale_unmap_hook_) stale_unmap_hook_(index);
  unmap_if_same(index, handle);
}

void ObjDict::unmap_if_same(std::uint16_t index, const ObjectHandle* expected) {
  // It is declared before the locks, so a handle's last reference is destroyed after they are
  // released.
  ObjectHandlePtr released;
  std::unique_lock dict_lock(dict_lock_);
  if (dict_[index].get() != expected) return;
  std::unique_lock cache_lock(cache_lock_);
  released = std::move(dict_[index]);
  cache_.erase(index);
}

std::vector<std::pair<std::uint16_t, std::string>> ObjDict::index_list() const {
  std::vector<std::pair<std::uint16_t, std::string>> list;
  std::shared_lock lock(cache_lock_);
  list.reserve(cache_.size());
  for (const auto& [index, key] : cache_) list.emplace_back(index, key);
  return list;
}

std::size_t ObjDict::install_mirror(const odstore::MirrorReceiver& mirror, MirrorTag tag_of,
                                    bool snapshot) {
  std::size_t sent = 0;
  std::shared_lock dict_lock(dict_lock_);
  std::shared_lock cache_lock(cache_lock_);
  // A key mapped at several indices is mirrored to the last of them.
  std::unordered_map<std::string_view, std::uint16_t> last_index;
  // The cache ascends, so a later index overwrites an earlier one: a key at 2000 and 3000 is
  // tagged 3000. The views stay valid while the cache lock is held.
  for (const auto& [index, key] : cache_) last_index[key] = index;
  for (const auto& [index, key] : cache_) {
    ObjectHandle* handle = dict_[index].get();
    if (!handle) continue;
    std::lock_guard object_lock(handle->mutex);
    if (!handle->object) continue;
    odstore::DictionaryObject& object = *handle->object;
    const odstore::MirrorObserver& observer =
        object.mirror_observer().emplace(mirror.observer(tag_of(last_index[key], key)));
    // Without a snapshot only observers are installed, and the count stays 0.
    if (!snapshot) continue;
    for (const auto& [s, value] : object.all_values()) {
      observer.send(s, value);
      ++sent;
    }
  }
  return sent;
}

std::size_t ObjDict::size() const {
  std::shared_lock lock(cache_lock_);
  return cache_.size();
}

std::vector<ObjDict::StaleEntry> ObjDict::stale_entries() const {
  std::vector<StaleEntry> stale;
  std::shared_lock dict_lock(dict_lock_);
  std::shared_lock cache_lock(cache_lock_);
  for (const auto& [index, key] : cache_) {
    ObjectHandle* handle = dict_[index].get();
    if (!handle) continue;
    std::lock_guard object_lock(handle->mutex);
    // The handle is kept only for settle_stale to compare, because the slot may change once these
    // locks go.
    if (!handle->object) stale.push_back({index, key, handle});
  }
  return stale;
}

void ObjDict::settle_stale(std::uint16_t index, const ObjectHandle* stale,
                           ObjectHandlePtr replacement) {
  if (!replacement) {
    unmap_if_same(index, stale);
    return;
  }
  ObjectHandlePtr released;
  std::unique_lock dict_lock(dict_lock_);
  // The cache keeps its entry, since the replacement is under the same key.
  if (dict_[index].get() != stale) return;
  released = std::exchange(dict_[index], std::move(replacement));
}

}  // namespace odweave
