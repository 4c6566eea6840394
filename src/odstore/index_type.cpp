// The native data type "IndexType": append-only rewrite, RDB save and load (the same records
// as the append-only form), free and copy.
#include <cstring>
#include <memory>
#include <new>

#include "common/log/log.hpp"
#include "deferred_replication.hpp"
#include "fork_gate.hpp"
#include "odstore/client/client.hpp"
#include "store.hpp"

namespace odstore::store {

namespace {
constexpr logging::Target kLog{"odstore::index_type"};
// 1: the snapshot form also carries the change of a reshaped entry count (empty when none).
constexpr int kEncodingVersion = 1;

// Stays null until create_index_type succeeds; index_type() hands out this value.
RedisModuleType* g_index_type = nullptr;
// Created once at load and never released: other modules hold pointers into both.
KeyRegistryPtr* g_registry = nullptr;
// Heap-held and never freed, like the registry pointer; server_context() returns the shared_ptr it
// holds.
std::shared_ptr<SharedServerContext>* g_server_context = nullptr;
// Created once by init_shared_state and exported to other modules, so its address must stay fixed.
StoreServices* g_services = nullptr;
// One slot per thread; current_context_slot() hands out this thread's address of it.
thread_local RedisModuleCtx* t_current_context = nullptr;

// The server's memory (thread-safe), for the objects, their handles and cells and the registry;
// set at the module's start.
const ServerMemory& server_memory() noexcept {
  // Dereferences g_server_context, so it is valid only after init_shared_state has created it.
  return (*g_server_context)->memory;
}

std::shared_ptr<ObjectHandle> new_handle() {
  // The handle and its control block share one allocation from the server's allocator, so it
  // counts in used_memory.
  return std::allocate_shared<ObjectHandle>(ServerMemoryAllocator<ObjectHandle>(&server_memory()));
}

IndexCell* make_cell(ObjectHandlePtr handle) {
  // Placement new into raw server memory. Such a cell must be released with delete_cell, which
  // runs the destructor and then deallocates; plain delete must not be used.
  return new (server_memory().allocate(sizeof(IndexCell))) IndexCell{std::move(handle)};
}

std::string encode_header(const DictionaryObject& object) {
  std::string out;
  Encoder e(out);
  encode(e, object.header());
  return out;
}

std::string encode_defs(const DictionaryObject& object) {
  std::string out;
  Encoder e(out);
  encode(e, object.aof_defs());
  return out;
}

// The CHANGE_SUBINDEX and SET_SUBINDEX that restore a reshaped entry count (empty when none).
struct EntryCountRecords {
  std::string change;
  std::string write;
};
EntryCountRecords encode_entry_count(const DictionaryObject& object) {
  EntryCountRecords records;
  // Both strings stay empty when the object has no reshaped entry count; `write` stays empty when
  // the form has no write.
  if (const auto form = object.entry_count_form()) {
    Encoder change(records.change);
    encode(change, form->change);
    if (form->write) {
      Encoder write(records.write);
      encode(write, *form->write);
    }
  }
  return records;
}
// The same for the snapshot form: 00, or 01, the change, and the write as an option.
std::string encode_entry_count_option(const EntryCountRecords& records) {
  std::string out;
  Encoder e(out);
  e.boolean(!records.change.empty());
  if (records.change.empty()) return out;
  e.raw(records.change);
  e.boolean(!records.write.empty());
  // Appending an empty `write` adds no bytes. For example, a change without a write encodes as
  // true, the change, false.
  e.raw(records.write);
  return out;
}

// Runs under the object's mutex. An emptied handle emits nothing, so the rewritten file does not
// recreate it. Replay order is the header, then all definitions, then the entry count records.
void aof_rewrite(RedisModuleIO* aof, RedisModuleString*, void* value) noexcept {
  try {
    auto* cell = static_cast<IndexCell*>(value);
    std::lock_guard lock(cell->handle->mutex);
    if (!cell->handle->object) return;
    const std::string header = encode_header(*cell->handle->object);
    const std::string defs = encode_defs(*cell->handle->object);
    const EntryCountRecords entry_count = encode_entry_count(*cell->handle->object);
    RedisModule_EmitAOF(aof, "ADD_INDEX", "b", header.data(), header.size());
    RedisModule_EmitAOF(aof, "ADD_SUBINDICES", "b", defs.data(), defs.size());
    // After the subindices, which set the entry count again.
    if (!entry_count.change.empty())
      RedisModule_EmitAOF(aof, "CHANGE_SUBINDEX", "b", entry_count.change.data(),
                          entry_count.change.size());
    if (!entry_count.write.empty())
      RedisModule_EmitAOF(aof, "SET_SUBINDEX", "b", entry_count.write.data(),
                          entry_count.write.size());
  } catch (...) {
    // Records already emitted for this object before the failure stay in the rewritten file.
    kLog.error("Append-only rewrite of an object failed",
               logging::field("error", logging::current_exception_text()));
  }
}

// RDB form: a presence flag, then the records the append-only file carries (the entry count's
// change as an option).
void rdb_save(RedisModuleIO* rdb, void* value) noexcept {
  // Always writes the presence flag first, so rdb_load can turn an empty handle back into an empty
  // cell.
  try {
    auto* cell = static_cast<IndexCell*>(value);
    std::lock_guard lock(cell->handle->mutex);
    if (!cell->handle->object) {
      RedisModule_SaveUnsigned(rdb, 0);
      return;
    }
    const std::string header = encode_header(*cell->handle->object);
    const std::string defs = encode_defs(*cell->handle->object);
    const EntryCountRecords entry_count = encode_entry_count(*cell->handle->object);
    RedisModule_SaveUnsigned(rdb, 1);
    RedisModule_SaveStringBuffer(rdb, header.data(), header.size());
    RedisModule_SaveStringBuffer(rdb, defs.data(), defs.size());
    const std::string entry_count_option = encode_entry_count_option(entry_count);
    // Always saved, even as a single false, because rdb_load reads a third buffer whenever the
    // encoding version is 1 or more.
    RedisModule_SaveStringBuffer(rdb, entry_count_option.data(), entry_count_option.size());
  } catch (...) {
    kLog.error("Snapshot of an object failed",
               logging::field("error", logging::current_exception_text()));
  }
}

// Owns a buffer returned by RedisModule_LoadStringBuffer and frees it on every return path of
// rdb_load, including the early nullptr returns.
struct ModuleBuffer {
  char* data = nullptr;
  std::size_t size = 0;
  ~ModuleBuffer() {
    if (data) RedisModule_Free(data);
  }
  std::string_view view() const { return {data, size}; }
};

// Applies the entry count's snapshot form to a loaded object; false when it does not decode.
bool restore_entry_count(DictionaryObject& object, std::string_view bytes) {
  Decoder d(bytes);
  bool present = false;
  if (!d.option(present)) return false;
  if (!present) return true;
  ChangeSubindexRequest change;
  bool written = false;
  SetSubindexRequest write;
  // The reads mirror encode_entry_count_option: an option flag, then the change, then an option
  // flag and the write when that flag is set.
  if (!decode(d, change) || !d.option(written) || (written && !decode(d, write))) return false;
  if (change.subindex != 0 || !object.change_subindex(change)) return false;
  if (written && !object.set_subindex_value(0, std::move(write.value), false, false)) return false;
  return true;
}

void* rdb_load(RedisModuleIO* rdb, int encver) noexcept {
  try {
    // Version 0 is still accepted. It lacks the entry count buffer, so a version 0 value reads two
    // buffers and a version 1 value reads three.
    if (encver != 0 && encver != kEncodingVersion) {
      kLog.error("Cannot load an object of unknown encoding", logging::field("version", encver));
      return nullptr;
    }
    const bool present = RedisModule_LoadUnsigned(rdb) != 0;
    // An absent object becomes an empty cell that is not entered in the registry.
    if (!present)
      return make_cell(new_handle());

    ModuleBuffer header_bytes, defs_bytes, entry_count_bytes;
    header_bytes.data = RedisModule_LoadStringBuffer(rdb, &header_bytes.size);
    defs_bytes.data = RedisModule_LoadStringBuffer(rdb, &defs_bytes.size);
    // Returning null here is safe for memory: ModuleBuffer frees whichever buffer was loaded.
    if (!header_bytes.data || !defs_bytes.data) return nullptr;
    if (encver >= 1) {
      entry_count_bytes.data = RedisModule_LoadStringBuffer(rdb, &entry_count_bytes.size);
      if (!entry_count_bytes.data) return nullptr;
    }

    auto header = decode_from<AddIndexRequest>(header_bytes.view());
    if (!header) {
      kLog.error("Cannot decode a stored object header",
                 logging::field("error", decode_error_text(header.error())));
      return nullptr;
    }
    auto defs = decode_from<AddSubindicesRequest>(defs_bytes.view());
    if (!defs) {
      kLog.error("Cannot decode stored subindices", logging::field("key", header->key),
                 logging::field("error", decode_error_text(defs.error())));
      return nullptr;
    }
    DictionaryObject object(header->key, header->kind, header->name, header->comment,
                            server_context());
    // A refused definition is logged and skipped; the object still loads with the other
    // subindices.
    for (auto& def : defs->defs) {
      const std::uint8_t s = def.subindex;
      auto added = object.add_subindex(s, Subindex::from_def(std::move(def)));
      if (!added)
        kLog.warn("Stored subindex refused", logging::field("key", header->key),
                  logging::field("subindex", s),
                  logging::field("error", object_error_name(added.error())));
    }
    // Restored after all subindices have been added, as in the append-only replay. A refused entry
    // count leaves the object loaded without it.
    if (entry_count_bytes.data && !restore_entry_count(object, entry_count_bytes.view()))
      kLog.warn("Stored entry count refused", logging::field("key", header->key));
    IndexCell* cell = new_cell(std::move(object));
    // Registered under the key stored in the header, since the loader is not given the server key.
    registry().insert(cell->handle->object->key(), cell->handle);
    return cell;
  } catch (...) {
    kLog.error("Loading an object failed",
               logging::field("error", logging::current_exception_text()));
    return nullptr;
  }
}

// The object is reset under its mutex, so any other holder of the handle finds it empty. The
// registry is then updated only for an entry that is this handle, and the cell is deleted even
// when this fails.
void free_value(void* value) noexcept {
  auto* cell = static_cast<IndexCell*>(value);
  try {
    std::string key;
    bool had_object = false;
    {
      std::lock_guard lock(cell->handle->mutex);
      if (cell->handle->object) {
        key = cell->handle->object->key();
        cell->handle->object.reset();
        had_object = true;
      }
    }
    // The handle lock is released before the registry's is taken.
    if (had_object) registry().remove_if_same(key, cell->handle.get());
  } catch (...) {
    kLog.error("Freeing an object failed",
               logging::field("error", logging::current_exception_text()));
  }
  delete_cell(cell);
}

// The copy is built under the source's mutex. The new cell and its registry entry are made after
// that lock is released, under the destination key's name.
void* copy_value(RedisModuleString*, RedisModuleString* to_key, const void* value) noexcept {
  try {
    const auto* cell = static_cast<const IndexCell*>(value);
    std::size_t len = 0;
    const char* name = RedisModule_StringPtrLen(to_key, &len);
    std::optional<DictionaryObject> copy;
    {
      std::lock_guard lock(cell->handle->mutex);
      // An emptied source produces no copy.
      if (!cell->handle->object) return nullptr;
      copy.emplace(cell->handle->object->copy_as(std::string_view(name, len)));
    }
    IndexCell* new_one = new_cell(std::move(*copy));
    registry().insert(std::string_view(name, len), new_one->handle);
    return new_one;
  } catch (...) {
    kLog.error("Copying an object failed",
               logging::field("error", logging::current_exception_text()));
    return nullptr;
  }
}

}  // namespace

RedisModuleType* index_type() noexcept {
  return g_index_type;
}
RedisModuleCtx** current_context_slot() noexcept {
  return &t_current_context;
}
KeyRegistry& registry() noexcept {
  return **g_registry;
}
const std::shared_ptr<SharedServerContext>& server_context() noexcept {
  return *g_server_context;
}

// The object is moved into a fresh handle in server memory and wrapped in a cell that delete_cell
// must release.
IndexCell* new_cell(DictionaryObject object) {
  auto handle = new_handle();
  handle->object.emplace(std::move(object));
  return make_cell(std::move(handle));
}

void delete_cell(IndexCell* cell) noexcept {
  cell->~IndexCell();
  server_memory().deallocate(cell);
}

// Zeroing the method table leaves every callback not set here null. kEncodingVersion is what
// rdb_load later receives as encver.
bool create_index_type(RedisModuleCtx* ctx) noexcept {
  RedisModuleTypeMethods methods;
  std::memset(&methods, 0, sizeof(methods));
  methods.version = REDISMODULE_TYPE_METHOD_VERSION;
  methods.rdb_load = rdb_load;
  methods.rdb_save = rdb_save;
  methods.aof_rewrite = aof_rewrite;
  methods.free = free_value;
  methods.copy = copy_value;
  g_index_type = RedisModule_CreateDataType(ctx, "IndexType", kEncodingVersion, &methods);
  return g_index_type != nullptr;
}

// Each global is created only when it is still null, so a repeated call reuses them. The fork gate
// and deferred replication are set up before the services are exported, and a failure returns
// false before anything is exported.
bool init_shared_state(RedisModuleCtx* ctx) noexcept try {
  // Objects and the registry live in the server's memory: used_memory and maxmemory count them.
  const ServerMemory memory{RedisModule_Alloc, RedisModule_Realloc, RedisModule_Free};
  if (!g_registry) g_registry = new KeyRegistryPtr(std::make_shared<KeyRegistry>(memory));
  if (!g_server_context) {
    auto shared = std::make_shared<SharedServerContext>();
    // A thread-safe context not bound to any client, kept for the lifetime of the shared context.
    shared->ctx = RedisModule_GetThreadSafeContext(nullptr);
    shared->memory = memory;
    g_server_context = new std::shared_ptr<SharedServerContext>(std::move(shared));
  }
  if (!install_fork_gate() || !init_deferred_replication(ctx)) return false;
  if (!g_services)
    g_services = new StoreServices{g_index_type, &current_context_slot, &enter_fork_gate,
                                   &leave_fork_gate, &defer_replication};
  client::use_store_services(g_services);
  // Other modules receive the registry and service table through these exported pointers, which is
  // why the pointers are never freed.
  RedisModule_ExportSharedAPI(ctx, kSharedRegistryApi, g_registry);
  RedisModule_ExportSharedAPI(ctx, kStoreServicesApi, g_services);
  return true;
} catch (const std::exception&) {
  return false;
}

}  // namespace odstore::store
