// ADD_INDEX, REMOVE_INDEX, CHANGE_INDEX, INDEX_INFO, INDEX_CONTENTS and INDEX_DESCRIPTOR.
#include "frame.hpp"

namespace odstore::commands {

namespace {

// Creates the object only on an empty key; a key of any type, this one's included, answers
// AlreadyExists.
int add_index(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<AddIndexRequest>(ctx, argv, argc, [](RedisModuleCtx* c, AddIndexRequest& req) {
    RedisModuleString* name = RedisModule_CreateString(c, req.key.data(), req.key.size());
    auto* key = static_cast<RedisModuleKey*>(
        RedisModule_OpenKey(c, name, REDISMODULE_READ | REDISMODULE_WRITE));
    RedisModule_FreeString(c, name);
    if (RedisModule_KeyType(key) != REDISMODULE_KEYTYPE_EMPTY) {
      RedisModule_CloseKey(key);
      return reply_failure(c, DictionaryErrorKind::AlreadyExists);
    }
    store::IndexCell* cell = store::new_cell(
        DictionaryObject(req.key, req.kind, req.name, req.comment, store::server_context()));
    if (RedisModule_ModuleTypeSetValue(key, store::index_type(), cell) != REDISMODULE_OK) {
      RedisModule_CloseKey(key);
      // The key did not take the cell, so it is freed here, and the command answers a plain Redis
      // error rather than a failure reply.
      store::delete_cell(cell);
      return RedisModule_ReplyWithError(c, "UnexpectedFailure");
    }
    // The handle is copied out of the cell before the key is closed, then registered under the
    // key's name, which is how the value and hash commands find the object.
    ObjectHandlePtr handle = cell->handle;
    RedisModule_CloseKey(key);
    store::registry().insert(req.key, std::move(handle));
    // Replication happens only after the key is stored and registered, so a refused or failed add
    // is never replicated.
    RedisModule_ReplicateVerbatim(c);
    return reply_ok(c);
  });
}

int remove_index(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<ObjectKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, ObjectKeyRequest& req) {
    RedisModuleString* name = RedisModule_CreateString(c, req.key.data(), req.key.size());
    auto* key = static_cast<RedisModuleKey*>(
        RedisModule_OpenKey(c, name, REDISMODULE_READ | REDISMODULE_WRITE));
    RedisModule_FreeString(c, name);
    const int type = RedisModule_KeyType(key);
    store::IndexCell* cell = nullptr;
    // Only a module value of the index type counts; an empty key answers DoesNotExist, and any
    // other value answers WrongType.
    if (type == REDISMODULE_KEYTYPE_MODULE &&
        RedisModule_ModuleTypeGetType(key) == store::index_type())
      cell = static_cast<store::IndexCell*>(RedisModule_ModuleTypeGetValue(key));
    if (!cell) {
      RedisModule_CloseKey(key);
      return reply_failure(c, type == REDISMODULE_KEYTYPE_EMPTY ? DictionaryErrorKind::DoesNotExist
                                                                : DictionaryErrorKind::WrongType);
    }
    ObjectHandlePtr handle = cell->handle;
    {
      // Emptying the object under its mutex lets anyone still holding the handle see it gone;
      // with_object and the batch writes then answer UnexpectedFailure.
      std::lock_guard lock(handle->mutex);
      handle->object.reset();
    }
    RedisModule_DeleteKey(key);
    RedisModule_CloseKey(key);
    // The registry entry is dropped only if it still refers to this handle.
    store::registry().remove_if_same(req.key, handle.get());
    RedisModule_ReplicateVerbatim(c);
    return reply_ok(c);
  });
}

int change_index(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<ChangeIndexRequest>(ctx, argv, argc, [](RedisModuleCtx* c, ChangeIndexRequest& req) {
    // Opened for writing, so an empty key answers DoesNotExist; a name or comment left out of the
    // request stays unchanged.
    return with_object(c, req.key, true, [&](DictionaryObject& object) {
      if (req.name) object.set_name(*req.name);
      if (req.comment) object.set_comment(*req.comment);
      RedisModule_ReplicateVerbatim(c);
      return reply_ok(c);
    });
  });
}

int index_info(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<ObjectKeyRequest>(ctx, argv, argc, [](RedisModuleCtx* c, ObjectKeyRequest& req) {
    return with_object(c, req.key, false, [&](DictionaryObject& object) {
      std::string& out = reply_buffer();
      Encoder e(out);
      // Reply: the success marker, then the object kind, name and comment, in that order.
      encode_ok(e);
      encode(e, object.kind());
      e.string(object.name());
      e.string(object.comment());
      return reply_with_buffer(c, out);
    });
  });
}

int index_contents(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<IndexContentsRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, IndexContentsRequest& req) {
        return with_object(c, req.key, false, [&](DictionaryObject& object) {
          std::string& out = reply_buffer();
          Encoder e(out);
          encode_ok(e);
          // The reply is the success marker followed by the definitions as a length-prefixed
          // sequence of SubindexDef records.
          const auto defs = object.contents(req.check_access);
          encode_seq(e, defs, [](Encoder& ee, const SubindexDef& d) { encode(ee, d); });
          return reply_with_buffer(c, out);
        });
      });
}

int index_descriptor(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SubindexListRequest>(ctx, argv, argc, [](RedisModuleCtx* c, SubindexListRequest& req) {
    return with_object(c, req.key, false, [&](DictionaryObject& object) {
      std::string& out = reply_buffer();
      Encoder e(out);
      encode_ok(e);
      // Both request flags are passed straight to describe, whose result is encoded after the
      // success marker.
      encode(e, object.describe(req.check_access, req.skip_entry_count));
      return reply_with_buffer(c, out);
    });
  });
}

}  // namespace

bool register_index_commands(RedisModuleCtx* ctx) {
  // The && chain stops at the first registration that fails and returns false.
  return create_command(ctx, "ADD_INDEX", add_index, "write deny-oom") &&
         create_command(ctx, "REMOVE_INDEX", remove_index, "write") &&
         create_command(ctx, "CHANGE_INDEX", change_index, "write") &&
         create_command(ctx, "INDEX_INFO", index_info, "readonly") &&
         create_command(ctx, "INDEX_CONTENTS", index_contents, "readonly") &&
         create_command(ctx, "INDEX_DESCRIPTOR", index_descriptor, "readonly");
}

}  // namespace odstore::commands
