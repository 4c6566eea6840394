// Each command takes one compact-encoded request and answers one bulk string: 00 and the
// payload, or 01 and a MappingError. Documents are reached through the JSON module; objects in
// process, through the index map.
#include "commands.hpp"

#include <memory>
#include <string>

#include "common/call_reply.hpp"
#include "common/mapping_key.hpp"
#include "common/module_key.hpp"
#include "document.hpp"
#include "map_type.hpp"
#include "odstore/client/client.hpp"
#include "odstore/client/command_frame.hpp"
#include "records.hpp"

namespace odweave {

namespace {

using common::fail;

constexpr logging::Target kLog{"odweave::commands"};

using odstore::client::reply_buffer;
using odstore::client::reply_ok;
using odstore::client::reply_with_buffer;

// The command frame; the dictionary store's services are bound on first use, so the module
// loads whatever its place in the load order.
template <class Request, class Body>
int run(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, Body&& body) noexcept {
  odstore::client::bind_store_services(ctx);
  return odstore::client::run_command<Request>(ctx, argv, argc, kLog, std::forward<Body>(body));
}

// 01 and the error. Called inside the command frame, which catches what it may throw.
int reply_failure(RedisModuleCtx* ctx, const MappingError& error) {
  std::string& out = reply_buffer();
  Encoder e(out);
  e.tag(1);
  encode(e, error);
  return reply_with_buffer(ctx, out);
}
int reply_failure(RedisModuleCtx* ctx, MappingErrorKind kind) {
  return reply_failure(ctx, MappingError::of(kind));
}
int reply_failure(RedisModuleCtx* ctx, ObjDictError error) {
  return reply_failure(ctx, MappingError::map(error));
}

// The map under an open key: `missing` when the key is empty, WrongType for a key of another type.
common::Result<ObjDictPtr, MappingError> map_of(const ModuleKey& key, MappingErrorKind missing) {
  if (key.empty()) return fail(MappingError::of(missing));
  if (const auto* cell = key.value_of<const MapCell>(map_type())) return cell->dict;
  return fail(MappingError::of(MappingErrorKind::WrongType));
}
// The same for the commands that only look at the map: a borrowed pointer, valid while the key
// is open (no reference counted on the hot path).
common::Result<ObjDict*, MappingError> borrowed_map_of(const ModuleKey& key) {
  if (key.empty()) return fail(MappingError::of(MappingErrorKind::DoesNotExist));
  if (const auto* cell = key.value_of<const MapCell>(map_type())) return cell->dict.get();
  return fail(MappingError::of(MappingErrorKind::WrongType));
}

// The dictionary object under an open key, when the key holds one.
const odstore::IndexCell* object_of(const ModuleKey& key) noexcept {
  const odstore::StoreServices* services = odstore::client::store_services();
  if (!services) return nullptr;
  return key.value_of<const odstore::IndexCell>(services->index_type);
}

using mapping_key::get_document;

// The map keys read and written by index: a handful, opened on every call.
KeyNames g_map_names;

int create_mapping(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ | REDISMODULE_WRITE);
    if (!key.empty()) return reply_failure(c, MappingErrorKind::AlreadyExists);
    std::unique_ptr<MapCell> cell(new_map(req.key));
    // An existing document is kept as it is, to be read by the next reload.
    if (!mapping_key::ensure_document(c, cell->dict->json_key()))
      return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    if (RedisModule_ModuleTypeSetValue(key.get(), map_type(), cell.get()) != REDISMODULE_OK)
      return reply_failure(c, MappingErrorKind::UnexpectedFailure);
    cell.release();  // the key owns it now
    RedisModule_ReplicateVerbatim(c);
    return reply_ok(c);
  });
}

int remove_mapping(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ | REDISMODULE_WRITE);
    auto dict = map_of(key, MappingErrorKind::DoesNotExist);
    if (!dict) return reply_failure(c, dict.error());
    if (RedisModule_DeleteKey(key.get()) != REDISMODULE_OK)
      return reply_failure(c, MappingErrorKind::UnexpectedFailure);
    RedisModule_ReplicateVerbatim(c);
    return reply_ok(c);
  });
}

// The entries of a rebuild: every member whose key holds a dictionary object, the last member
// visited for an index winning.
ObjDict::Entries entries_of(RedisModuleCtx* ctx, std::vector<DocumentMember>& members) {
  ObjDict::Entries entries;
  entries.reserve(members.size());
  // Members come by index: every entry goes at the end, or replaces the last one.
  for (auto& member : members) {
    ModuleKey object_key(ctx, member.key, REDISMODULE_READ);
    const odstore::IndexCell* cell = object_of(object_key);
    if (!cell) continue;
    if (!entries.empty() && entries.back().first == member.index)
      entries.back().second = std::pair(std::move(member.key), cell->handle);
    else
      entries.emplace_back(member.index, std::pair(std::move(member.key), cell->handle));
  }
  return entries;
}

int reload_mapping(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ | REDISMODULE_WRITE);
    auto dict = map_of(key, MappingErrorKind::DoesNotExist);
    if (!dict) return reply_failure(c, dict.error());
    std::optional<std::vector<DocumentMember>> members;
    {
      const CallReply document = get_document(c, (*dict)->json_key());
      const auto text = document.string();
      if (!text) return reply_failure(c, MappingErrorKind::CannotGetJSON);
      auto parsed = parse_mapping_document(*text);
      if (!parsed)
        return reply_failure(c, parsed.error() == DocumentError::NotJson
                                    ? MappingErrorKind::CannotParseJSON
                                    : MappingErrorKind::WrongFormatJSON);
      members.emplace(std::move(parsed).value());
    }
    (*dict)->rebuild(entries_of(c, *members));
    return reply_ok(c);
  });
}

int map_index(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<IndexMapRequest>(ctx, argv, argc, [](RedisModuleCtx* c, IndexMapRequest& req) {
    ModuleKey map_key(c, req.map_key, REDISMODULE_READ);
    ModuleKey object_key(c, req.object_key, REDISMODULE_READ);
    if (map_key.empty()) return reply_failure(c, MappingErrorKind::MapKeyDoesNotExist);
    if (object_key.empty()) return reply_failure(c, MappingErrorKind::ObjectKeyDoesNotExist);
    auto dict = borrowed_map_of(map_key);
    if (!dict) return reply_failure(c, dict.error());
    const odstore::IndexCell* object = object_of(object_key);
    if (!object) return reply_failure(c, MappingErrorKind::WrongType);
    auto mapped = (*dict)->map_index(req.index, object->handle);
    if (!mapped) return reply_failure(c, mapped.error());
    // The member's value is the key as a JSON string: quotes and backslashes escaped.
    const std::string& json_key = (*dict)->json_key();
    const std::string path = member_path(req.index);
    const std::string value = member_value(req.object_key);
    const CallReply set(RedisModule_Call(c, "JSON.SET", "!bbb", json_key.data(), json_key.size(),
                                         path.data(), path.size(), value.data(), value.size()));
    if (!set.succeeded()) return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    return reply_ok(c);
  });
}

int unmap_index(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<IndexUnmapRequest>(ctx, argv, argc, [](RedisModuleCtx* c, IndexUnmapRequest& req) {
    ModuleKey map_key(c, req.map_key, REDISMODULE_READ);
    auto dict = borrowed_map_of(map_key);
    if (!dict) return reply_failure(c, dict.error());
    auto unmapped = (*dict)->unmap_index(req.index);
    if (!unmapped) return reply_failure(c, unmapped.error());
    const std::string& json_key = (*dict)->json_key();
    const std::string name = member_name(req.index);
    const CallReply deleted(RedisModule_Call(c, "JSON.DEL", "!bb", json_key.data(), json_key.size(),
                                             name.data(), name.size()));
    if (!deleted.succeeded()) return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    return reply_ok(c);
  });
}

int get_value(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<IndexValueRequest>(ctx, argv, argc, [](RedisModuleCtx* c, IndexValueRequest& req) {
    ModuleKey map_key(c, g_map_names.get(req.map_key), REDISMODULE_READ);
    auto dict = borrowed_map_of(map_key);
    if (!dict) return reply_failure(c, dict.error());
    std::string& out = reply_buffer();
    Encoder e(out);
    odstore::encode_ok(e);
    auto read = (*dict)->read_value(req.index, req.subindex, req.check_access,
                                    [&](const odstore::SubindexValue& v) { encode(e, v); });
    return read ? reply_with_buffer(c, out) : reply_failure(c, read.error());
  });
}

int set_value(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<IndexValueWriteRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, IndexValueWriteRequest& req) {
        ModuleKey map_key(c, g_map_names.get(req.map_key), REDISMODULE_READ);
        auto dict = borrowed_map_of(map_key);
        if (!dict) return reply_failure(c, dict.error());
        // Write callbacks that write other objects replicate through this command.
        odstore::client::ContextScope published(c);
        auto written = (*dict)->set_value(c, req.index, req.subindex, std::move(req.value),
                                          req.check_access, /*mirror=*/true);
        return written ? reply_ok(c) : reply_failure(c, written.error());
      });
}

// Entries whose object was removed: re-mapped when an object is under the same key again,
// dropped otherwise.
void settle_stale_entries(RedisModuleCtx* ctx, ObjDict& dict) {
  for (const auto& stale : dict.stale_entries()) {
    ModuleKey object_key(ctx, stale.key, REDISMODULE_READ);
    const odstore::IndexCell* cell = object_of(object_key);
    dict.settle_stale(stale.index, stale.handle, cell ? cell->handle : nullptr);
  }
}

int list_map(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto dict = borrowed_map_of(key);
    if (!dict) return reply_failure(c, dict.error());
    settle_stale_entries(c, **dict);
    std::string& out = reply_buffer();
    Encoder e(out);
    odstore::encode_ok(e);
    (*dict)->for_each_entry([&](std::size_t count) { e.length(count); },
                            [&](std::uint16_t index, const std::string& object_key) {
                              e.varint(index);
                              e.string(object_key);
                            });
    return reply_with_buffer(c, out);
  });
}

int get_json(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto dict = borrowed_map_of(key);
    if (!dict) return reply_failure(c, dict.error());
    const CallReply document = get_document(c, (*dict)->json_key());
    const auto text = document.string();
    if (!text) return reply_failure(c, MappingErrorKind::CannotGetJSON);
    std::string& out = reply_buffer();
    Encoder e(out);
    odstore::encode_ok(e);
    e.string(*text);
    return reply_with_buffer(c, out);
  });
}

int set_json(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingJsonRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingJsonRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto dict = borrowed_map_of(key);
    if (!dict) return reply_failure(c, dict.error());
    if (!mapping_key::replace_document(c, (*dict)->json_key(), req.json))
      return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    return reply_ok(c);
  });
}

bool create(RedisModuleCtx* ctx, const char* name, RedisModuleCmdFunc fn, const char* flags) {
  return RedisModule_CreateCommand(ctx, name, fn, flags, 1, -1, 1) == REDISMODULE_OK;
}

}  // namespace

bool register_commands(RedisModuleCtx* ctx) noexcept {
  return create(ctx, "CANOPEN_CREATE_MAPPING", create_mapping, "write deny-oom") &&
         create(ctx, "CANOPEN_REMOVE_MAPPING", remove_mapping, "write") &&
         create(ctx, "CANOPEN_RELOAD_MAPPING", reload_mapping, "write") &&
         create(ctx, "CANOPEN_MAP", map_index, "write deny-oom") &&
         create(ctx, "CANOPEN_UNMAP", unmap_index, "write") &&
         create(ctx, "CANOPEN_GET", get_value, "readonly") &&
         create(ctx, "CANOPEN_SET", set_value, "write deny-oom") &&
         create(ctx, "ODSTORE_LIST", list_map, "readonly") &&
         create(ctx, "CANOPEN_GET_JSON_MAPPINGS", get_json, "readonly") &&
         // It replaces the document: a write, refused on read-only replicas like every write.
         create(ctx, "CANOPEN_SET_JSON_MAPPINGS", set_json, "write deny-oom");
}

}  // namespace odweave
