/*
 * Holds the process-wide key registry and turns object-library refusals into the program's result
 * codes. The read and write routines all reach their object through with_db_object, which finds
 * its handle and locks it. find_handle keeps a small per-thread cache tagged with the registry's
 * address and generation, so a repeated name skips the registry's shared lock until the registry
 * changes. get_db_value copies a value out through read_db_value's callback. set_db_value
 * replicates one write at once, and set_db_values collects its changed subindices into one batch
 * that is flushed after the loop.
 */
#include "db_access.hpp"

#include <array>
#include <shared_mutex>
#include <string>
#include <vector>

namespace cyclehost {

using odstore::ObjectError;
using odstore::SubindexValue;
namespace client = odstore::client;

namespace {
// Never destroyed: program threads may still call in while the process exits.
odstore::KeyRegistryPtr* g_registry = nullptr;
}  // namespace

// Only the first registry is kept; a call while one is set is ignored. If the nothrow allocation
// fails, the pointer stays null and every database routine answers DB_OTHER_ERROR.
void set_registry(odstore::KeyRegistryPtr registry) noexcept {
  if (!g_registry) g_registry = new (std::nothrow) odstore::KeyRegistryPtr(std::move(registry));
}

// Deleting null does nothing, so a second call is harmless, and set_registry can take a registry
// again afterwards.
void clear_registry() noexcept {
  delete g_registry;
  g_registry = nullptr;
}

namespace detail {
// Null before set_registry and after clear_registry, which with_db_object reports as
// DB_OTHER_ERROR.
odstore::KeyRegistry* registry() noexcept {
  return g_registry ? g_registry->get() : nullptr;
}

namespace {
// A thread's last looked-up keys, replaced in turn.
struct HandleCache {
  struct Entry {
    const odstore::KeyRegistry* registry = nullptr;
    std::uint64_t generation = 0;
    std::string key;
    odstore::ObjectHandlePtr handle;
  };
  // Eight slots reused in turn: the ninth distinct key overwrites the first.
  std::array<Entry, 8> entries;
  std::size_t next = 0;
};
}  // namespace

odstore::ObjectHandle* find_handle(odstore::KeyRegistry& registry, std::string_view name) {
  thread_local HandleCache cache;
  // An entry counts only if it was stored with this same generation, so any change to the registry
  // makes every cached entry miss.
  const std::uint64_t now = registry.generation.load(std::memory_order_acquire);
  for (const HandleCache::Entry& e : cache.entries) {
    if (e.registry == &registry && e.generation == now && e.handle && e.key == name)
      return e.handle.get();
  }
  std::shared_lock registry_lock(registry.lock);
  odstore::ObjectHandlePtr found = registry.find(name);
  // A miss is not cached, so an unknown name takes the shared lock on every call.
  if (!found) return nullptr;
  HandleCache::Entry& e = cache.entries[cache.next];
  // Assigning over the slot drops the handle it held before, which is why a returned pointer lasts
  // only until this thread's next call.
  cache.next = (cache.next + 1) % cache.entries.size();
  e.registry = &registry;
  // Read again under the lock instead of reusing now, so a change between the two reads leaves the
  // entry tagged with the later generation.
  e.generation = registry.generation.load(std::memory_order_relaxed);
  e.key.assign(name);
  e.handle = std::move(found);
  return e.handle.get();
}
}  // namespace detail

DbResultCode read_error_code(ObjectError error) noexcept {
  switch (error) {
    case ObjectError::SubindexDoesNotExist:
      return DB_NO_SUBINDEX;
    case ObjectError::SubindexIsWriteOnly:
      return DB_WRITE_ONLY;
    default:
      return DB_OTHER_ERROR;
  }
}

DbResultCode write_error_code(ObjectError error) noexcept {
  switch (error) {
    case ObjectError::SubindexDoesNotExist:
      return DB_NO_SUBINDEX;
    case ObjectError::SubindexIsReadOnly:
      return DB_READ_ONLY;
    case ObjectError::WrongDataType:
      return DB_TYPE_MISMATCH;
    default:
      return DB_OTHER_ERROR;
  }
}

common::Result<SubindexValue, DbResultCode> get_db_value(std::string_view name,
                                                         std::uint8_t subindex, bool check_access) {
  std::optional<SubindexValue> out;
  const DbResultCode code = read_db_value(name, subindex, check_access, [&](const auto& value) {
    // Copied because the callback's reference is only good while the object is locked.
    out = value;
    return DB_OK;
  });
  if (code != DB_OK) return common::fail(code);
  return std::move(*out);
}

DbResultCode set_db_value(std::string_view name, std::uint8_t subindex, SubindexValue value,
                          bool check_access) {
  return detail::with_db_object(name, [&](odstore::DictionaryObject& object) {
    auto written = client::set_subindex_value_and_replicate(
        object, nullptr, subindex, std::move(value), check_access, /*mirror=*/true);
    return written ? DB_OK : write_error_code(written.error());
  });
}

DbResultCode set_db_values(std::string_view name, std::span<const std::uint8_t> subindices,
                           std::span<SubindexValue> values, std::span<DbResultCode> codes,
                           bool check_access) {
  return detail::with_db_object(name, [&](odstore::DictionaryObject& object) {
    // On the main thread the changed pairs replicate as one command once all are written; any
    // other thread queues them for the main thread.
    client::ReplicationBatch batch(client::current_context(), check_access);
    // subindices and codes use the same index, so each must hold at least values.size() elements.
    // The caller's values are left moved-from.
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint8_t s = subindices[i];
      auto flag = object.set_subindex_value(s, std::move(values[i]), check_access,
                                            /*mirror=*/true);
      if (!flag) {
        codes[i] = write_error_code(flag.error());
        continue;
      }
      codes[i] = DB_OK;
      // A zero flag adds nothing to the batch, so that pair is written but not replicated.
      if (*flag != 0) batch.add(object, s);
    }
    // Flushed once after the loop, still under the object's lock, so all changed pairs go out
    // together.
    batch.flush();
    // DB_OK even when every pair was refused; each pair's result is only in codes.
    return DB_OK;
  });
}

}  // namespace cyclehost
