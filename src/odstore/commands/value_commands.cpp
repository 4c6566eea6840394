// GET_SUBINDEX, GET_SUBINDICES, GET_SUBINDICES_BATCH, GET_ALL_SUBINDICES, SET_SUBINDEX,
// SET_SUBINDICES and SET_SUBINDICES_BATCH. These reach objects through the key registry, never
// by opening keys, so they see exactly the objects the in-process modules see.
#include "frame.hpp"

namespace odstore::commands {

namespace {

// Per-item result used by the list readers: an ok marker followed by the value, or an item
// failure, so one bad subindex does not fail the whole reply.
void encode_item(Encoder& e, const common::Result<SubindexValue, ObjectError>& item) {
  if (item) {
    encode_ok(e);
    encode(e, *item);
  } else {
    encode_item_failure(e, item.error());
  }
}

int get_subindices(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<GetSubindicesRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, GetSubindicesRequest& req) {
        return with_registered_object(c, req.key, [&](DictionaryObject& object) {
          std::string& out = reply_buffer();
          Encoder e(out);
          encode_ok(e);
          // The count is the request's length. Every requested number, including a repeated one,
          // yields exactly one item, in request order.
          e.length(req.subindices.size());
          for (std::uint8_t s : req.subindices)
            encode_item(e, object.get_subindex_value(s, req.check_access));
          return reply_with_buffer(c, out);
        });
      });
}

int get_all_subindices(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SubindexListRequest>(ctx, argv, argc, [](RedisModuleCtx* c, SubindexListRequest& req) {
    return with_registered_object(c, req.key, [&](DictionaryObject& object) {
      // Subindex 0 is skipped only when it was asked for and the object is not a var. For example,
      // with a highest subindex of 3: skip on a record reads 1..3 (three items), while a var reads
      // 0..3 (four items).
      const unsigned first = (req.skip_entry_count && !object.is_var()) ? 1 : 0;
      const unsigned last = object.highest_subindex();
      std::string& out = reply_buffer();
      Encoder e(out);
      encode_ok(e);
      // first > last happens when 0 is skipped on an object whose highest subindex is 0. The
      // length is then 0 and the loop below does not run.
      e.length(first > last ? 0 : last - first + 1);
      // `s` is unsigned rather than std::uint8_t, so a last of 255 still ends the loop at 256
      // instead of wrapping. A number with no value inside the range yields an item failure, which
      // keeps positions aligned with first..last.
      for (unsigned s = first; s <= last; ++s)
        encode_item(e, object.get_subindex_value(static_cast<std::uint8_t>(s), req.check_access));
      return reply_with_buffer(c, out);
    });
  });
}

// The body goes into a separate buffer because the entry count is known only after the loop: keys
// without a registered object are left out. Each entry is the key, the pair count, then (subindex,
// value) pairs. Unlike GET_SUBINDICES, unreadable subindices are simply dropped.
int get_subindices_batch(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<GetSubindicesBatchRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, GetSubindicesBatchRequest& req) {
        KeyRegistry& reg = store::registry();
        std::string& out = reply_buffer();
        Encoder e(out);
        std::size_t entries = 0;
        std::string body;
        Encoder be(body);
        std::vector<SubindexValuePair> pairs;
        // A subindex is one byte, so one key never yields more than 256 pairs and the buffer is
        // not reallocated while it is refilled.
        pairs.reserve(256);
        for (const SubindexRange& range : req.ranges) {
          pairs.clear();
          {
            std::shared_lock registry_lock(reg.lock);
            ObjectHandle* handle = reg.peek(range.key);
            // The registry is read-locked before the object's mutex, the same order the batch
            // writer uses.
            if (!handle) continue;
            std::lock_guard lock(handle->mutex);
            if (!handle->object) continue;
            // With first > last nothing is read, but the key is still reported with zero pairs.
            for (unsigned s = range.first; s <= range.last; ++s) {
              auto value = handle->object->get_subindex_value(static_cast<std::uint8_t>(s),
                                                              req.check_access);
              if (value) pairs.emplace_back(static_cast<std::uint8_t>(s), std::move(value).value());
            }
          }
          be.string(range.key);
          be.length(pairs.size());
          for (const auto& [s, v] : pairs) {
            be.u8(s);
            encode(be, v);
          }
          ++entries;
        }
        e.length(entries);
        e.raw(body);
        return reply_with_buffer(c, out);
      });
}

int set_subindex(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SetSubindexRequest>(ctx, argv, argc, [](RedisModuleCtx* c, SetSubindexRequest& req) {
    // Write callbacks that write other objects replicate through this command.
    client::ContextScope published(c);
    return with_registered_object(c, req.key, [&](DictionaryObject& object) {
      auto flag =
          object.set_subindex_value(req.subindex, std::move(req.value), req.check_access, true);
      if (!flag) return reply_failure(c, DictionaryError::object(flag.error()));
      // Only a non-zero flag replicates. A write that succeeds with a zero flag is still answered
      // ok but sends nothing to the append-only file or replicas.
      if (*flag != 0) RedisModule_ReplicateVerbatim(c);
      return reply_ok(c);
    });
  });
}

// Writes the pairs in order into `e` as per-item results and returns the pairs to replicate.
std::vector<SubindexValuePair> write_pairs(DictionaryObject& object,
                                           std::vector<SubindexValuePair>& pairs, bool check_access,
                                           Encoder& e) {
  // Holds only the pairs that were written with a non-zero flag; failed and non-replicating writes
  // are left out.
  std::vector<SubindexValuePair> kept;
  e.length(pairs.size());
  for (auto& [s, v] : pairs) {
    // `v` is passed as an lvalue, so it is still available to be moved into `kept` after a
    // successful write.
    auto flag = object.set_subindex_value(s, v, check_access, true);
    if (!flag) {
      encode_item_failure(e, flag.error());
      continue;
    }
    encode_ok(e);
    if (*flag != 0) kept.emplace_back(s, std::move(v));
  }
  return kept;
}

// A key without a registered object is skipped entirely, so the reply's entry count can be smaller
// than the number of updates. Each key's changed pairs are replicated separately while its locks
// are still held.
int set_subindices_batch(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SetSubindicesBatchRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, SetSubindicesBatchRequest& req) {
        // Write callbacks that write other objects replicate through this command.
        client::ContextScope published(c);
        KeyRegistry& reg = store::registry();
        std::string& out = reply_buffer();
        std::string body;
        Encoder be(body);
        std::size_t entries = 0;
        for (auto& update : req.updates) {
          // The registry lock is shared, and the object mutex is taken after it, one key at a
          // time. Both are released at the end of each iteration.
          std::shared_lock registry_lock(reg.lock);
          ObjectHandle* handle = reg.peek(update.key);
          if (!handle) continue;
          std::lock_guard lock(handle->mutex);
          if (!handle->object) continue;
          be.string(update.key);
          const auto kept = write_pairs(*handle->object, update.values, req.check_access, be);
          if (!kept.empty()) replicate_set_subindices(c, update.key, req.check_access, kept);
          ++entries;
        }
        // `out` is written only now: the entry count, followed by the per-key results already
        // collected in `body`.
        Encoder e(out);
        e.length(entries);
        e.raw(body);
        return reply_with_buffer(c, out);
      });
}

}  // namespace

int get_subindex(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<GetSubindexRequest>(ctx, argv, argc, [](RedisModuleCtx* c, GetSubindexRequest& req) {
    return with_registered_object(c, req.key, [&](DictionaryObject& object) {
      auto value = object.get_subindex_value(req.subindex, req.check_access);
      // Unlike the list readers, a single read that fails is answered with an error reply rather
      // than an item failure.
      if (!value) return reply_failure(c, DictionaryError::object(value.error()));
      std::string& out = reply_buffer();
      Encoder e(out);
      encode_ok(e);
      encode(e, *value);
      return reply_with_buffer(c, out);
    });
  });
}

int set_subindices(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<SetSubindicesRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, SetSubindicesRequest& req) {
        // Write callbacks that write other objects replicate through this command.
        client::ContextScope published(c);
        return with_registered_object(c, req.key, [&](DictionaryObject& object) {
          std::string& out = reply_buffer();
          Encoder e(out);
          encode_ok(e);
          // write_pairs writes the item count and one result per pair after the ok marker. Only
          // the pairs it returns are replicated, as a single rebuilt command.
          const auto kept = write_pairs(object, req.values, req.check_access, e);
          if (!kept.empty()) replicate_set_subindices(c, req.key, req.check_access, kept);
          return reply_with_buffer(c, out);
        });
      });
}

bool register_value_commands(RedisModuleCtx* ctx) {
  // The readers are registered readonly and the writers write deny-oom; the first registration
  // that fails stops the chain and returns false.
  return create_command(ctx, "GET_SUBINDEX", get_subindex, "readonly") &&
         create_command(ctx, "GET_SUBINDICES", get_subindices, "readonly") &&
         create_command(ctx, "GET_SUBINDICES_BATCH", get_subindices_batch, "readonly") &&
         create_command(ctx, "GET_ALL_SUBINDICES", get_all_subindices, "readonly") &&
         create_command(ctx, "SET_SUBINDEX", set_subindex, "write deny-oom") &&
         create_command(ctx, "SET_SUBINDICES", set_subindices, "write deny-oom") &&
         create_command(ctx, "SET_SUBINDICES_BATCH", set_subindices_batch, "write deny-oom");
}

}  // namespace odstore::commands
