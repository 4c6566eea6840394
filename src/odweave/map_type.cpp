#include "map_type.hpp"

#include <cstring>
#include <string>

#include "common/log/log.hpp"
#include "common/mapping_key.hpp"

namespace odweave {

namespace {

constexpr logging::Target kLog{"odweave::map_type"};
constexpr int kEncodingVersion = 0;
constexpr const char* kTypeName = "ODWEAVETY";

RedisModuleType* g_map_type = nullptr;
MapServices* g_services = nullptr;  // exported once, kept for the process's life

MapCell* cell_with_document(std::string json_key) {
  return new MapCell{std::make_shared<ObjDict>(std::move(json_key))};
}

// Replaying the creation command brings the key back empty; its map follows the document when
// loading ends.
void aof_rewrite(RedisModuleIO* aof, RedisModuleString* key, void*) noexcept {
  try {
    mapping_key::emit_creation(aof, key, "CANOPEN_CREATE_MAPPING");
  } catch (...) {
    kLog.error("Append-only rewrite of an index map failed",
               logging::field("error", logging::current_exception_text()));
  }
}

// Snapshot form: the document's key, so that a snapshot, a preamble rewrite or a replica's full
// sync carries the map key as the append-only file does.
void rdb_save(RedisModuleIO* rdb, void* value) noexcept {
  mapping_key::save_document_key(rdb, static_cast<const MapCell*>(value)->dict->json_key());
}

void* rdb_load(RedisModuleIO* rdb, int encver) noexcept {
  try {
    if (encver != kEncodingVersion) {
      kLog.error("Cannot load an index map of unknown encoding", logging::field("version", encver));
      return nullptr;
    }
    std::string json_key;
    if (!mapping_key::load_document_key(rdb, json_key)) return nullptr;
    return cell_with_document(std::move(json_key));
  } catch (...) {
    kLog.error("Loading an index map failed",
               logging::field("error", logging::current_exception_text()));
    return nullptr;
  }
}

void free_value(void* value) noexcept {
  // The map itself goes with its last reference (another module may still hold one).
  delete static_cast<MapCell*>(value);
}

}  // namespace

bool create_map_type(RedisModuleCtx* ctx) noexcept try {
  RedisModuleTypeMethods methods;
  std::memset(&methods, 0, sizeof(methods));
  methods.version = REDISMODULE_TYPE_METHOD_VERSION;
  methods.rdb_load = rdb_load;
  methods.rdb_save = rdb_save;
  methods.aof_rewrite = aof_rewrite;
  methods.free = free_value;
  g_map_type = RedisModule_CreateDataType(ctx, kTypeName, kEncodingVersion, &methods);
  if (!g_map_type) return false;
  RedisModule_Log(ctx, "notice", "Created data type %s", kTypeName);
  if (!g_services) g_services = new MapServices{g_map_type};
  return RedisModule_ExportSharedAPI(ctx, kMapServicesApi, g_services) == REDISMODULE_OK;
} catch (...) {
  return false;
}

RedisModuleType* map_type() noexcept {
  return g_map_type;
}

MapCell* new_map(std::string_view key) {
  return cell_with_document(mapping_key::document_key(key));
}

}  // namespace odweave
