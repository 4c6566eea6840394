#include "mapping_type.hpp"

#include <cstring>
#include <exception>
#include <string>

#include "common/log/log.hpp"
#include "common/mapping_key.hpp"
#include "records.hpp"

namespace regplan {

namespace {

constexpr logging::Target kLog{"regplan::mapping_type"};
constexpr int kEncodingVersion = 0;

RedisModuleType* g_mapping_type = nullptr;
odstore::KeyRegistryPtr* g_registry = nullptr;  // set once at load, kept for the process's life

MappingCell* cell_with_document(std::string json_key) {
  auto holder = std::make_shared<MappingHolder>();
  holder->mapping.json_key = std::move(json_key);
  holder->mapping.registry = registry();
  return new MappingCell{std::move(holder)};
}

// Replaying the creation command brings the key back empty; its maps follow the document when
// loading ends.
void aof_rewrite(RedisModuleIO* aof, RedisModuleString* key, void*) noexcept {
  try {
    mapping_key::emit_creation(aof, key, "MODBUS_CREATE_MAPPING");
  } catch (...) {
    kLog.error("Append-only rewrite of a mapping failed",
               logging::field("error", logging::current_exception_text()));
  }
}

// Snapshot form: the document's key, so that a snapshot, a preamble rewrite or a replica's full
// sync carries the mapping key like the append-only file does.
void rdb_save(RedisModuleIO* rdb, void* value) noexcept {
  mapping_key::save_document_key(rdb,
                                 static_cast<const MappingCell*>(value)->holder->mapping.json_key);
}

void* rdb_load(RedisModuleIO* rdb, int encver) noexcept {
  try {
    if (encver != kEncodingVersion) {
      kLog.error("Cannot load a mapping of unknown encoding", logging::field("version", encver));
      return nullptr;
    }
    std::string json_key;
    if (!mapping_key::load_document_key(rdb, json_key)) return nullptr;
    return cell_with_document(std::move(json_key));
  } catch (...) {
    kLog.error("Loading a mapping failed",
               logging::field("error", logging::current_exception_text()));
    return nullptr;
  }
}

void free_value(void* value) noexcept {
  delete static_cast<MappingCell*>(value);
}

}  // namespace

bool create_mapping_type(RedisModuleCtx* ctx) noexcept {
  RedisModuleTypeMethods methods;
  std::memset(&methods, 0, sizeof(methods));
  methods.version = REDISMODULE_TYPE_METHOD_VERSION;
  methods.rdb_load = rdb_load;
  methods.rdb_save = rdb_save;
  methods.aof_rewrite = aof_rewrite;
  methods.free = free_value;
  g_mapping_type = RedisModule_CreateDataType(ctx, "REGPLANTY", kEncodingVersion, &methods);
  return g_mapping_type != nullptr;
}

RedisModuleType* mapping_type() noexcept {
  return g_mapping_type;
}

bool set_registry(odstore::KeyRegistryPtr registry) noexcept {
  if (g_registry) return false;
  try {
    g_registry = new odstore::KeyRegistryPtr(std::move(registry));
  } catch (...) {
    return false;
  }
  return true;
}

const odstore::KeyRegistryPtr& registry() noexcept {
  return *g_registry;
}

MappingCell* new_mapping(std::string_view key) {
  return cell_with_document(mapping_key::document_key(key));
}

}  // namespace regplan
