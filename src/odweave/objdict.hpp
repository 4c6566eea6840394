// The index map (ObjDict): 65,536 optional object handles addressed directly by the CANopen
// object index, the object key of every mapped index, and the name of the map's JSON document.
// Every operation locks what it needs, so the map can be used from any thread of the server
// process (the commands on the main thread, libcorelink's tasks on threads of their own).
//
// Lock order: the slot table's lock, then the key cache's lock, then an object's mutex. Nothing
// here waits for a map lock while it holds an object's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "odstore/registry.hpp"
#include "records.hpp"

struct RedisModuleCtx;

namespace odweave {

using common::Result;
using odstore::ObjectHandle;
using odstore::ObjectHandlePtr;
using odstore::SubindexValue;

class ObjDict {
 public:
  static constexpr std::size_t kSlotCount = 65536;
  // What a rebuild maps: index -> (object key as the document names it, the object's handle).
  // In ascending index order, each index once.
  using Entries = std::vector<std::pair<std::uint16_t, std::pair<std::string, ObjectHandlePtr>>>;

  explicit ObjDict(std::string json_key);
  ObjDict(const ObjDict&) = delete;
  ObjDict& operator=(const ObjDict&) = delete;

  const std::string& json_key() const noexcept { return json_key_; }

  // Maps `index` onto the handle's object, replacing an earlier mapping of the index.
  Result<void, ObjDictError> map_index(std::uint16_t index, ObjectHandlePtr handle);
  // AlreadyNotMapped when nothing is mapped at `index`.
  Result<void, ObjDictError> unmap_index(std::uint16_t index);
  // Replaces the whole map with `entries`.
  void rebuild(Entries entries);

  // A read through the object library (a read callback where one is installed).
  Result<SubindexValue, ObjDictError> get_value(std::uint16_t index, std::uint8_t subindex,
                                                bool check_access);
  // The same read handing the value to fn(const SubindexValue&), without copying a stored one.
  template <class F>
  Result<void, ObjDictError> read_value(std::uint16_t index, std::uint8_t subindex,
                                        bool check_access, F&& fn);
  // A write through the object library: observers notified (the mirror observer too when
  // `mirror`), a changed retained value replicated as SET_SUBINDEX through `ctx` (or the
  // thread's published context).
  Result<void, ObjDictError> set_value(RedisModuleCtx* ctx, std::uint16_t index,
                                       std::uint8_t subindex, SubindexValue value,
                                       bool check_access, bool mirror);

  // Runs fn(DictionaryObject&) on the object mapped at `index`, under the slot table's read lock
  // and the object's mutex; fn returns a Result<void, ObjDictError>. IndexDoesNotExist when the
  // slot is empty or its object was removed (the index is then unmapped, as get_value does).
  template <class F>
  Result<void, ObjDictError> with_object(std::uint16_t index, F&& fn);

  // Keeps the object of one index locked from one write to the next, for a thread that writes
  // runs of values of the same index (the link's receiver): with_object() on the index it holds
  // takes no lock again. It holds the slot table's read lock and the object's mutex, taken in the
  // map's order, so the owner must release() it before it waits for anything (input, another
  // lock, the main thread), and it lets go by itself after kMaxRun calls so that others waiting
  // for the object are not held up long.
  class ObjectHold {
   public:
    static constexpr unsigned kMaxRun = 256;
    explicit ObjectHold(ObjDict& dict) noexcept : dict_(dict) {}
    ~ObjectHold() { release(); }
    ObjectHold(const ObjectHold&) = delete;
    ObjectHold& operator=(const ObjectHold&) = delete;

    // What ObjDict::with_object() does, through the held locks when they are this index's.
    template <class F>
    Result<void, ObjDictError> with_object(std::uint16_t index, F&& fn);
    void release() noexcept;
    // Whether the object at `index` has stayed locked since the previous with_object() call,
    // which was for the same index.
    bool still_held() const noexcept { return run_ > 1; }

   private:
    ObjDict& dict_;
    std::shared_lock<std::shared_mutex> dict_lock_;
    std::unique_lock<std::mutex> object_lock_;
    ObjectHandle* handle_ = nullptr;
    std::uint16_t index_ = 0;
    unsigned run_ = 0;
  };

  // Tags the mirror's records of the object mapped at an index.
  using MirrorTag = std::uint32_t (*)(std::uint16_t index, std::string_view key);

  // The link's start: in one walk over the mapped indices (key cache order), per object and under
  // its mutex, installs an observer of `mirror` tagged tag_of(index, key) as the object's mirror
  // observer and, when `snapshot` is set, sends all its values through it as a whole-object read
  // gives them (DictionaryObject::all_values), so a write that follows the install always lands
  // after the snapshot's value. A key mapped at several indices is tagged by the last of them.
  // Indices whose object was removed are skipped and stay mapped. Returns the number of values
  // sent. Takes the slot table's and the cache's read locks, then one object's mutex at a time:
  // the main thread's order, the reverse of map_index, which also runs there alone.
  std::size_t install_mirror(const odstore::MirrorReceiver& mirror, MirrorTag tag_of,
                             bool snapshot);

  // The mapped indices and their object keys, in ascending index order.
  std::vector<std::pair<std::uint16_t, std::string>> index_list() const;
  // Calls count(number of entries), then fn(index, key) for every mapped index in ascending
  // order, all under the cache's read lock.
  template <class Count, class F>
  void for_each_entry(Count&& count, F&& fn) const {
    std::shared_lock lock(cache_lock_);
    count(cache_.size());
    for (const auto& [index, key] : cache_) fn(index, key);
  }
  std::size_t size() const;

  // A mapped index whose object was removed from the dictionary.
  struct StaleEntry {
    std::uint16_t index = 0;
    std::string key;               // the key the index was mapped under
    const ObjectHandle* handle{};  // the emptied handle the slot holds; compared, never used
  };
  std::vector<StaleEntry> stale_entries() const;
  // Settles a stale entry: the slot takes `replacement` (an object now under the same key) or,
  // when it is null, is emptied. Nothing happens when the slot no longer holds `stale`.
  void settle_stale(std::uint16_t index, const ObjectHandle* stale, ObjectHandlePtr replacement);

  // For tests: runs between the release of a stale slot's locks and its removal.
  void set_stale_unmap_hook(std::function<void(std::uint16_t)> hook) {
    stale_unmap_hook_ = std::move(hook);
  }

 private:
  // Empties slot `index` and its cache entry when the slot still holds `expected`: a mapping
  // made in between by another caller stays.
  void unmap_if_same(std::uint16_t index, const ObjectHandle* expected);
  void drop_stale(std::uint16_t index, const ObjectHandle* handle);

  const std::string json_key_;
  mutable std::shared_mutex dict_lock_;
  std::unique_ptr<ObjectHandlePtr[]> dict_;
  mutable std::shared_mutex cache_lock_;
  std::map<std::uint16_t, std::string> cache_;
  std::function<void(std::uint16_t)> stale_unmap_hook_;
};
using ObjDictPtr = std::shared_ptr<ObjDict>;

ObjDictError read_error(odstore::ObjectError error) noexcept;
ObjDictError write_error(odstore::ObjectError error) noexcept;

template <class F>
Result<void, ObjDictError> ObjDict::read_value(std::uint16_t index, std::uint8_t subindex,
                                               bool check_access, F&& fn) {
  const ObjectHandle* stale = nullptr;
  {
    std::shared_lock dict_lock(dict_lock_);
    ObjectHandle* handle = dict_[index].get();
    if (!handle) return common::fail(ObjDictError::IndexDoesNotExist);
    std::lock_guard object_lock(handle->mutex);
    if (handle->object) {
      auto read = handle->object->read_subindex_value(subindex, check_access, fn);
      if (!read) return common::fail(read_error(read.error()));
      return {};
    }
    stale = handle;
  }
  drop_stale(index, stale);
  return common::fail(ObjDictError::IndexDoesNotExist);
}

template <class F>
Result<void, ObjDictError> ObjDict::with_object(std::uint16_t index, F&& fn) {
  ObjectHold hold(*this);  // for this call only: the locks go when it returns
  return hold.with_object(index, std::forward<F>(fn));
}

inline void ObjDict::ObjectHold::release() noexcept {
  if (!handle_) return;
  object_lock_ = {};
  dict_lock_ = {};
  handle_ = nullptr;
  run_ = 0;
}

template <class F>
Result<void, ObjDictError> ObjDict::ObjectHold::with_object(std::uint16_t index, F&& fn) {
  if (handle_ && (index_ != index || run_ >= kMaxRun)) release();
  if (handle_) {
    ++run_;
    return fn(*handle_->object);
  }
  const ObjectHandle* stale = nullptr;
  {
    std::shared_lock dict_lock(dict_.dict_lock_);
    ObjectHandle* handle = dict_.dict_[index].get();
    if (!handle) return common::fail(ObjDictError::IndexDoesNotExist);
    std::unique_lock object_lock(handle->mutex);
    if (handle->object) {
      // The object cannot go while its mutex is held: the hold stays valid until released.
      dict_lock_ = std::move(dict_lock);
      object_lock_ = std::move(object_lock);
      handle_ = handle;
      index_ = index;
      run_ = 1;
      return fn(*handle->object);
    }
    stale = handle;
  }
  dict_.drop_stale(index, stale);
  return common::fail(ObjDictError::IndexDoesNotExist);
}

}  // namespace odweave
