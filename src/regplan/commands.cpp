// MODBUS_CREATE_MAPPING, MODBUS_REMOVE_MAPPING, MODBUS_RELOAD_MAPPING, MODBUS_MAP, MODBUS_UNMAP,
// MODBUS_GET_REGS, MODBUS_SET_REGS, MODBUS_GET_COILS, MODBUS_SET_COILS, MODBUS_MAPPING_LIST,
// MODBUS_GET_JSON_MAPPINGS and MODBUS_SET_JSON_MAPPINGS. Each takes one compact-encoded request
// and answers one bulk string: 00 and the payload, or 01 and a MappingError.
#include "commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "access.hpp"
#include "common/call_reply.hpp"
#include "common/mapping_key.hpp"
#include "common/module_key.hpp"
#include "mapping_type.hpp"
#include "odstore/client/client.hpp"
#include "odstore/client/command_frame.hpp"
#include "odstore/records.hpp"
#include "parser.hpp"
#include "rebuild.hpp"
#include "records.hpp"

namespace regplan {

namespace {

using common::fail;
using common::Result;

constexpr logging::Target kLog{"regplan::commands"};

// Decodes Request from the arguments through odstore::client::run_command, logging under this
// file's target, then calls body with the context and the decoded request.
template <class Request, class Body>
int run(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, Body&& body) noexcept {
  return odstore::client::run_command<Request>(ctx, argv, argc, kLog, std::forward<Body>(body));
}

using odstore::client::reply_buffer;
using odstore::client::reply_ok;
using odstore::client::reply_with_buffer;

// 01 and the error. Called inside the command frame, which catches what it may throw.
int reply_failure(RedisModuleCtx* ctx, const MappingError& error) {
  // The reply is built in the string that reply_buffer returns, then sent from it.
  std::string& out = reply_buffer();
  Encoder e(out);
  // Tag 1 marks failure; success replies start with odstore::encode_ok instead.
  e.tag(1);
  encode(e, error);
  return reply_with_buffer(ctx, out);
}
int reply_failure(RedisModuleCtx* ctx, MappingErrorKind kind) {
  return reply_failure(ctx, MappingError::of(kind));
}

// The holder of the mapping under an open key: `missing` when the key is empty, WrongType for a
// key of another type or without a value.
Result<MappingHolderPtr, MappingError> mapping_of(const ModuleKey& key, MappingErrorKind missing) {
  // An empty key gives the caller's own kind: DoesNotExist for most commands, MapKeyDoesNotExist
  // for MAP and UNMAP.
  if (key.empty()) return fail(MappingError::of(missing));
  // A key holding another module type, or no value, fails here and becomes WrongType.
  if (const auto* cell = key.value_of<const MappingCell>(mapping_type())) return cell->holder;
  return fail(MappingError::of(MappingErrorKind::WrongType));
}

using mapping_key::get_document;

int create_mapping(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    // Opened for writing because the value may be set on it.
    ModuleKey key(c, req.key, REDISMODULE_READ | REDISMODULE_WRITE);
    // Any existing key refuses, whatever its type.
    if (!key.empty()) return reply_failure(c, MappingErrorKind::AlreadyExists);
    std::unique_ptr<MappingCell> cell(new_mapping(req.key));
    // The JSON document is made before the cell is set on the key. If this fails, the unique_ptr
    // frees the cell on return and the key stays empty.
    if (!mapping_key::ensure_document(c, cell->holder->mapping.json_key))
      return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    if (RedisModule_ModuleTypeSetValue(key.get(), mapping_type(), cell.get()) != REDISMODULE_OK)
      return reply_failure(c, MappingErrorKind::UnexpectedFailure);
    // Without the release, the unique_ptr would free a cell that the key now holds.
    cell.release();  // the key owns it now
    // Replication happens only after success, so a refused create sends nothing to replicas.
    RedisModule_ReplicateVerbatim(c);
    return reply_ok(c);
  });
}

int remove_mapping(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ | REDISMODULE_WRITE);
    // Through mapping_of, an empty key gives DoesNotExist and a key of another type gives
    // WrongType, so REMOVE never deletes a key it does not own.
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    if (RedisModule_DeleteKey(key.get()) != REDISMODULE_OK)
      return reply_failure(c, MappingErrorKind::UnexpectedFailure);
    RedisModule_ReplicateVerbatim(c);
    return reply_ok(c);
  });
}

int reload_mapping(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ | REDISMODULE_WRITE);
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    // Exclusive lock, because rebuild_maps replaces the range maps that the GET, SET and LIST
    // commands read under the shared lock.
    std::unique_lock lock((*holder)->lock);
    ModbusMapping& mapping = (*holder)->mapping;
    const CallReply document = get_document(c, mapping.json_key);
    // A missing or non-string document gives no text, and the reply is CannotGetJSON.
    const auto text = document.string();
    if (!text) return reply_failure(c, MappingErrorKind::CannotGetJSON);
    // The maps are rebuilt from whatever parse_mapping_document returns for the text.
    rebuild_maps(mapping, c, parse_mapping_document(*text));
    return reply_ok(c);
  });
}

// MAP and UNMAP edit one member of the document through `edit(json_key, member path)`.
template <class Request, class Edit>
int edit_member(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, Edit&& edit) noexcept {
  return run<Request>(ctx, argv, argc, [&](RedisModuleCtx* c, Request& req) {
    // Opened read-only: MAP and UNMAP change only the JSON document through edit, and nothing here
    // rebuilds the range maps.
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto holder = mapping_of(key, MappingErrorKind::MapKeyDoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    // The shared lock keeps RELOAD out while json_key is read.
    std::shared_lock lock((*holder)->lock);
    // The member name is checked before it goes between quotes. For example, "temp" gives the path
    // "['temp']".
    if (!is_safe_member_name(req.member))
      return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    std::string path = "['";
    path.append(req.member);
    path.append("']");
    const CallReply reply = edit(c, req, (*holder)->mapping.json_key, path);
    // Any unsuccessful reply becomes CannotCreateJSON, for UNMAP as well as MAP.
    if (!reply.succeeded()) return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    return reply_ok(c);
  });
}

int map_member(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return edit_member<ModbusMapRequest>(
      ctx, argv, argc,
      [](RedisModuleCtx* c, const ModbusMapRequest& req, const std::string& json_key,
         const std::string& path) {
        const std::string value = member_value_json(req.object_key, req.start, req.count);
        // In the format string, "!" has the server replicate the call, and each "b" passes a
        // buffer with its length: key, path and value.
        return CallReply(RedisModule_Call(c, "JSON.SET", "!bbb", json_key.data(), json_key.size(),
                                          path.data(), path.size(), value.data(), value.size()));
      });
}

int unmap_member(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return edit_member<ModbusUnmapRequest>(
      ctx, argv, argc,
      [](RedisModuleCtx* c, const ModbusUnmapRequest&, const std::string& json_key,
         const std::string& path) {
        // The same with two buffers, key and path, deleting the member at path.
        return CallReply(RedisModule_Call(c, "JSON.DEL", "!bb", json_key.data(), json_key.size(),
                                          path.data(), path.size()));
      });
}

// GET_REGS and GET_COILS: 00, then the data as a byte sequence of `size` bytes.
template <class Read>
int read_range(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, std::size_t unit_bits,
               Read&& read) noexcept {
  return run<ModbusRangeRequest>(ctx, argv, argc, [&](RedisModuleCtx* c, ModbusRangeRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    // The shared lock lets reads and writes of ranges run side by side; only RELOAD excludes them.
    std::shared_lock lock((*holder)->lock);
    std::string& out = reply_buffer();
    Encoder e(out);
    odstore::encode_ok(e);
    // The length prefix is count times unit_bits, rounded up to whole bytes. For example, 10
    // registers give (160 + 7) / 8 = 20 bytes, and 10 coils give (10 + 7) / 8 = 2 bytes. The read
    // appends exactly that many bytes after it.
    e.length((std::size_t{req.count} * unit_bits + 7) / 8);
    auto done = read((*holder)->mapping, req, out);
    // On failure the error reply is sent instead of the partly filled buffer.
    return done ? reply_with_buffer(c, out) : reply_failure(c, done.error());
  });
}

int get_regs(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  // Each register is 16 bits.
  return read_range(ctx, argv, argc, 16,
                    [](const ModbusMapping& m, const ModbusRangeRequest& r, std::string& out) {
                      return read_registers(m, r.address, r.count, r.allow_gaps, out);
                    });
}
int get_coils(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  // Each coil is 1 bit.
  return read_range(ctx, argv, argc, 1,
                    [](const ModbusMapping& m, const ModbusRangeRequest& r, std::string& out) {
                      return read_coils(m, r.address, r.count, r.allow_gaps, out);
                    });
}

// SET_REGS and SET_COILS; the command's context is published so that write callbacks writing
// further objects replicate through it too.
template <class Write>
int write_range(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, Write&& write) noexcept {
  return run<ModbusWriteRequest>(ctx, argv, argc, [&](RedisModuleCtx* c, ModbusWriteRequest& req) {
    // Opened read-only: the value writes go to dictionary objects through the mapping, and the
    // key's own value is not replaced.
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    std::shared_lock lock((*holder)->lock);
    // Stays published while write runs and is left when the lambda returns.
    odstore::client::ContextScope published(c);
    auto done = write((*holder)->mapping, c, req);
    // The error is the MappingError from the write, such as a Modbus exception or a device
    // failure.
    return done ? reply_ok(c) : reply_failure(c, done.error());
  });
}

int set_regs(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return write_range(ctx, argv, argc,
                     [](const ModbusMapping& m, RedisModuleCtx* c, const ModbusWriteRequest& r) {
                       return write_registers(m, c, r.address, r.count, r.data, r.allow_gaps);
                     });
}
int set_coils(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return write_range(ctx, argv, argc,
                     [](const ModbusMapping& m, RedisModuleCtx* c, const ModbusWriteRequest& r) {
                       return write_coils(m, c, r.address, r.count, r.data, r.allow_gaps);
                     });
}

// One entry per range, in the map's order, with its first and last numbers and the mapped
// subindex's key, number and description fields.
std::vector<MappingListEntry> list_of(const RangeMap& map) {
  std::vector<MappingListEntry> entries;
  entries.reserve(map.ranges().size());
  for (const auto& range : map.ranges()) {
    const MappedSubindex& s = range.value;
    entries.push_back({range.first, range.last, s.key, s.subindex, s.name, s.data_type, s.size,
                       s.access, s.comment});
  }
  return entries;
}

int mapping_list(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    std::shared_lock lock((*holder)->lock);
    const ModbusMapping& mapping = (*holder)->mapping;
    std::string& out = reply_buffer();
    Encoder e(out);
    odstore::encode_ok(e);
    // Registers are listed before coils, each from its own RangeMap.
    encode(e, MappingListReply{list_of(mapping.registers), list_of(mapping.coils)});
    return reply_with_buffer(c, out);
  });
}

int get_json(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingKeyRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    std::shared_lock lock((*holder)->lock);
    // Read from the same document that RELOAD parses, so it may hold edits that the maps do not
    // reflect yet.
    const CallReply document = get_document(c, (*holder)->mapping.json_key);
    const auto text = document.string();
    if (!text) return reply_failure(c, MappingErrorKind::CannotGetJSON);
    std::string& out = reply_buffer();
    Encoder e(out);
    odstore::encode_ok(e);
    // The reply is 00 followed by the document text as an encoded string.
    e.string(*text);
    return reply_with_buffer(c, out);
  });
}

int set_json(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<MappingJsonRequest>(ctx, argv, argc, [](RedisModuleCtx* c, MappingJsonRequest& req) {
    ModuleKey key(c, req.key, REDISMODULE_READ);
    auto holder = mapping_of(key, MappingErrorKind::DoesNotExist);
    if (!holder) return reply_failure(c, holder.error());
    std::string json_key;
    {
      // Only json_key is read under the shared lock, which is released before the document is
      // replaced.
      std::shared_lock lock((*holder)->lock);
      json_key = (*holder)->mapping.json_key;
    }
    // Only the document is replaced; the range maps change when RELOAD rebuilds them from it.
    if (!mapping_key::replace_document(c, json_key, req.json))
      return reply_failure(c, MappingErrorKind::CannotCreateJSON);
    return reply_ok(c);
  });
}

bool create(RedisModuleCtx* ctx, const char* name, RedisModuleCmdFunc fn, const char* flags) {
  // Key positions: first 1, last -1 (the final argument), step 1.
  return RedisModule_CreateCommand(ctx, name, fn, flags, 1, -1, 1) == REDISMODULE_OK;
}

}  // namespace

bool register_commands(RedisModuleCtx* ctx) noexcept {
  // The && chain stops at the first registration that fails and returns false. The GET commands
  // and LIST are registered readonly; all the others are registered as writes.
  return create(ctx, "MODBUS_CREATE_MAPPING", create_mapping, "write") &&
         create(ctx, "MODBUS_REMOVE_MAPPING", remove_mapping, "write") &&
         create(ctx, "MODBUS_RELOAD_MAPPING", reload_mapping, "write") &&
         create(ctx, "MODBUS_MAP", map_member, "write") &&
         create(ctx, "MODBUS_UNMAP", unmap_member, "write") &&
         create(ctx, "MODBUS_GET_REGS", get_regs, "readonly") &&
         create(ctx, "MODBUS_SET_REGS", set_regs, "write") &&
         create(ctx, "MODBUS_GET_COILS", get_coils, "readonly") &&
         create(ctx, "MODBUS_SET_COILS", set_coils, "write") &&
         create(ctx, "MODBUS_MAPPING_LIST", mapping_list, "readonly") &&
         create(ctx, "MODBUS_GET_JSON_MAPPINGS", get_json, "readonly") &&
         // It replaces the document: a write, refused on read-only replicas like every write.
         create(ctx, "MODBUS_SET_JSON_MAPPINGS", set_json, "write deny-oom");
}

}  // namespace regplan
