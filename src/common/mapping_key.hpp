// What the mapping modules share about a mapping key: a key of the module's own type whose
// contents live in a JSON document under "<key>_JSON", reached through the JSON module. Only the
// key's existence is persisted (its creation command in the append-only file, the document's
// name in a snapshot); the contents come back from the document when loading ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/call_reply.hpp"
#include "odstore/codec.hpp"
#include "redismodule.h"

namespace mapping_key {

// The document of the mapping key `key`.
inline std::string document_key(std::string_view key) {
  std::string json_key(key);
  json_key += "_JSON";
  return json_key;
}

// Keeps an existing document as it is, otherwise makes the empty object the document (a write that
// reaches the append-only file and replicas). False when the JSON module cannot be asked or
// refuses.
inline bool ensure_document(RedisModuleCtx* ctx, const std::string& json_key) {
  CallReply existing(
      RedisModule_Call(ctx, "JSON.GET", "bc", json_key.data(), json_key.size(), "$"));
  if (!existing.succeeded()) return false;
  if (existing.type() != REDISMODULE_REPLY_NULL) return true;
  CallReply created(
      RedisModule_Call(ctx, "JSON.SET", "!bcc", json_key.data(), json_key.size(), "$", "{}"));
  return created.succeeded();
}

// The document's text (JSON.GET without a path), or a reply without a string.
inline CallReply get_document(RedisModuleCtx* ctx, const std::string& json_key) {
  return CallReply(RedisModule_Call(ctx, "JSON.GET", "b", json_key.data(), json_key.size()));
}

// Replaces the whole document; false when the JSON module refuses.
inline bool replace_document(RedisModuleCtx* ctx, const std::string& json_key,
                             std::string_view json) {
  const CallReply replaced(RedisModule_Call(ctx, "JSON.SET", "!bcb", json_key.data(),
                                            json_key.size(), "$", json.data(), json.size()));
  return replaced.succeeded();
}

// The append-only form of a mapping key: its creation command with the key's name as the one
// compact-encoded argument. Throws only on allocation failure.
inline void emit_creation(RedisModuleIO* aof, RedisModuleString* key, const char* command) {
  std::size_t len = 0;
  const char* name = RedisModule_StringPtrLen(key, &len);
  std::string request;
  odstore::Encoder e(request);
  e.string(std::string_view(name, len));
  RedisModule_EmitAOF(aof, command, "b", request.data(), request.size());
}

// The snapshot form: the document's name.
inline void save_document_key(RedisModuleIO* rdb, const std::string& json_key) {
  RedisModule_SaveStringBuffer(rdb, json_key.data(), json_key.size());
}

// Reads the snapshot form back. The document belongs to the key's own name: a value restored
// under another name (RESTORE of a DUMP) follows that name's document. False when nothing could
// be read.
inline bool load_document_key(RedisModuleIO* rdb, std::string& json_key) {
  std::size_t len = 0;
  char* stored = RedisModule_LoadStringBuffer(rdb, &len);
  if (!stored) return false;
  json_key.assign(stored, len);
  RedisModule_Free(stored);
  if (const RedisModuleString* key = RedisModule_GetKeyNameFromIO(rdb)) {
    std::size_t key_len = 0;
    const char* key_name = RedisModule_StringPtrLen(key, &key_len);
    json_key = document_key(std::string_view(key_name, key_len));
  }
  return true;
}

// The names of every key holding a value of `type`, in scan order.
inline std::vector<std::string> keys_of_type(RedisModuleCtx* ctx, RedisModuleType* type) {
  struct Scan {
    RedisModuleType* type;
    std::vector<std::string> names;
  } scan{type, {}};
  RedisModuleScanCursor* cursor = RedisModule_ScanCursorCreate();
  while (RedisModule_Scan(
      ctx, cursor,
      [](RedisModuleCtx*, RedisModuleString* name, RedisModuleKey* key, void* data) noexcept {
        auto* s = static_cast<Scan*>(data);
        try {
          if (!key || RedisModule_KeyType(key) != REDISMODULE_KEYTYPE_MODULE ||
              RedisModule_ModuleTypeGetType(key) != s->type || !RedisModule_ModuleTypeGetValue(key))
            return;
          std::size_t len = 0;
          const char* bytes = RedisModule_StringPtrLen(name, &len);
          s->names.emplace_back(bytes, len);
        } catch (...) {
          // Out of memory while collecting: that key is left as loading made it.
        }
      },
      &scan)) {
  }
  RedisModule_ScanCursorDestroy(cursor);
  return std::move(scan.names);
}

// Calls `command` (a reload) once per name, each with the name as its compact-encoded argument;
// fn(name, reply) sees every reply.
template <class F>
void call_per_key(RedisModuleCtx* ctx, const char* command, const std::vector<std::string>& names,
                  F&& fn) {
  for (const auto& name : names) {
    std::string request;
    odstore::Encoder e(request);
    e.string(name);
    const CallReply reply(RedisModule_Call(ctx, command, "b", request.data(), request.size()));
    fn(name, reply);
  }
}

}  // namespace mapping_key
