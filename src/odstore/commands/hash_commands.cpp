// GET_SUBINDEX_HASH, GET_SUBINDEX_BATCH_HASH, SET_SUBINDEX_HASH, SET_SUBINDICES_HASH,
// SET_SUBINDEX_BITS and SET_SUBINDEX_BATCH_HASH: the forms the CANopen daemon sends. They reach
// objects through the key registry as the value commands do, and the single-object forms answer
// exactly as GET_SUBINDEX, SET_SUBINDEX and SET_SUBINDICES. None of them is ever replicated
// itself: what a write changed in a retained subindex replicates as SET_SUBINDEX or
// SET_SUBINDICES carrying the values stored.
#include <fmt/format.h>

#include "frame.hpp"
#include "odstore/bits.hpp"

namespace odstore::commands {

namespace {

// End of the run of elements from `first` on that name the same key: they are served under one
// lock of their object.
template <class Element>
std::size_t same_key_run_end(const std::vector<Element>& elements, std::size_t first) noexcept {
  std::size_t end = first + 1;
  while (end < elements.size() && elements[end].key == elements[first].key) ++end;
  return end;
}

int set_subindex_hash(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SetSubindexRequest>(ctx, argv, argc, [](RedisModuleCtx* c, SetSubindexRequest& req) {
    // Write callbacks that write other objects replicate through this command.
    client::ContextScope published(c);
    return with_registered_object(c, req.key, [&](DictionaryObject& object) {
      auto flag =
          object.set_subindex_value(req.subindex, std::move(req.value), req.check_access, true);
      if (!flag) return reply_failure(c, DictionaryError::object(flag.error()));
      if (*flag != 0) {
        client::ReplicationBatch replication(c, req.check_access);
        replication.add(object, req.subindex);
      }
      return reply_ok(c);
    });
  });
}

// The reply has no room for a failed read, and its elements pair with the refs by position
// only: one failing ref fails the whole command, naming the ref.
int reply_ref_failure(RedisModuleCtx* ctx, std::size_t position, const SubindexRef& ref,
                      const DictionaryError& error) {
  const std::string text = fmt::format("ERR ref {} (key \"{}\", subindex {}) failed: {}", position,
                                       ref.key, ref.subindex, debug_string(error));
  return RedisModule_ReplyWithError(ctx, text.c_str());
}

int get_subindex_batch_hash(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<GetSubindexBatchHashRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, GetSubindexBatchHashRequest& req) {
        const auto& refs = req.subindices;
        KeyRegistry& reg = store::registry();
        std::string& out = reply_buffer();
        Encoder e(out);
        e.length(refs.size());
        for (std::size_t i = 0; i < refs.size();) {
          const std::size_t end = same_key_run_end(refs, i);
          std::shared_lock registry_lock(reg.lock);
          ObjectHandle* handle = reg.peek(refs[i].key);
          if (!handle)
            return reply_ref_failure(c, i, refs[i],
                                     DictionaryError::of(DictionaryErrorKind::DoesNotExist));
          std::lock_guard lock(handle->mutex);
          if (!handle->object)
            return reply_ref_failure(c, i, refs[i],
                                     DictionaryError::of(DictionaryErrorKind::UnexpectedFailure));
          for (; i < end; ++i) {
            auto read = handle->object->read_subindex_value(refs[i].subindex, req.check_access,
                                                            [&](const SubindexValue& value) {
                                                              e.string(refs[i].key);
                                                              encode(e, value);
                                                            });
            if (!read)
              return reply_ref_failure(c, i, refs[i], DictionaryError::object(read.error()));
          }
        }
        return reply_with_buffer(c, out);
      });
}

void encode_keyed_result(Encoder& e, std::string_view key, const DictionaryError* error) {
  e.string(key);
  if (error)
    encode_failure(e, *error);
  else
    encode_ok(e);
}

// Runs `write(object, element)` for each element in request order and answers one KeyedResult
// per element, missing keys included. The values stored in retained subindices replicate per run
// of writes to one object, as SET_SUBINDEX or SET_SUBINDICES.
template <class Element, class Write>
int write_each(RedisModuleCtx* c, bool check_access, std::vector<Element>& elements,
               Write&& write) {
  // Write callbacks that write other objects replicate through this command.
  client::ContextScope published(c);
  KeyRegistry& reg = store::registry();
  std::string& out = reply_buffer();
  Encoder e(out);
  e.length(elements.size());
  client::ReplicationBatch replication(c, check_access);
  for (std::size_t i = 0; i < elements.size();) {
    const std::size_t end = same_key_run_end(elements, i);
    std::shared_lock registry_lock(reg.lock);
    ObjectHandle* handle = reg.peek(elements[i].key);
    if (!handle) {
      const auto missing = DictionaryError::of(DictionaryErrorKind::DoesNotExist);
      for (; i < end; ++i) encode_keyed_result(e, elements[i].key, &missing);
      continue;
    }
    std::lock_guard lock(handle->mutex);
    if (!handle->object) {
      const auto gone = DictionaryError::of(DictionaryErrorKind::UnexpectedFailure);
      for (; i < end; ++i) encode_keyed_result(e, elements[i].key, &gone);
      continue;
    }
    DictionaryObject& object = *handle->object;
    for (; i < end; ++i) {
      replication.begin(object);
      const common::Result<std::uint8_t, ObjectError> flag = write(object, elements[i]);
      if (!flag) {
        const auto refused = DictionaryError::object(flag.error());
        encode_keyed_result(e, elements[i].key, &refused);
        continue;
      }
      encode_keyed_result(e, elements[i].key, nullptr);
      if (*flag != 0) replication.add(object, elements[i].subindex);
    }
    // Sent while the object is still locked.
    replication.flush();
  }
  return reply_with_buffer(c, out);
}

int set_subindex_batch_hash(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SetSubindexBatchHashRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, SetSubindexBatchHashRequest& req) {
        return write_each(c, req.check_access, req.writes,
                          [&](DictionaryObject& object, SubindexWrite& w) {
                            return object.set_subindex_value(w.subindex, std::move(w.value),
                                                             req.check_access, true);
                          });
      });
}

int set_subindex_bits(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SetSubindexBitsRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, SetSubindexBitsRequest& req) {
        return write_each(c, req.check_access, req.writes,
                          [&](DictionaryObject& object, const SubindexBitsWrite& w) {
                            return odstore::set_subindex_bits(object, w.subindex, w.data, w.length,
                                                              req.check_access, true);
                          });
      });
}

}  // namespace

bool register_hash_commands(RedisModuleCtx* ctx) {
  return create_command(ctx, "GET_SUBINDEX_HASH", get_subindex, "readonly") &&
         create_command(ctx, "GET_SUBINDEX_BATCH_HASH", get_subindex_batch_hash, "readonly") &&
         create_command(ctx, "SET_SUBINDEX_HASH", set_subindex_hash, "write deny-oom") &&
         create_command(ctx, "SET_SUBINDICES_HASH", set_subindices, "write deny-oom") &&
         create_command(ctx, "SET_SUBINDEX_BITS", set_subindex_bits, "write deny-oom") &&
         create_command(ctx, "SET_SUBINDEX_BATCH_HASH", set_subindex_batch_hash, "write deny-oom");
}

}  // namespace odstore::commands
