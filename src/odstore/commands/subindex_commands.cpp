// ADD_SUBINDEX, ADD_SUBINDICES, REMOVE_SUBINDEX, REMOVE_SUBINDICES and CHANGE_SUBINDEX.
#include "frame.hpp"

namespace odstore::commands {

namespace {

int add_subindex(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<AddSubindexRequest>(ctx, argv, argc, [](RedisModuleCtx* c, AddSubindexRequest& req) {
    return with_object(c, req.key, true, [&](DictionaryObject& object) {
      // The number is read here because the definition is moved into the new subindex on the next
      // line, after which req.def can no longer be relied on.
      const std::uint8_t s = req.def.subindex;
      auto added = object.add_subindex(s, Subindex::from_def(std::move(req.def)));
      // A refused definition gets an error reply and nothing is replicated, so the append-only
      // file and replicas only ever see additions that took effect here.
      if (!added) return reply_failure(c, DictionaryError::object(added.error()));
      // Replication happens only after the object accepted the subindex; the command goes out
      // exactly as it arrived.
      RedisModule_ReplicateVerbatim(c);
      return reply_ok(c);
    });
  });
}

int remove_subindex(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<RemoveSubindexRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, RemoveSubindexRequest& req) {
        return with_object(c, req.key, true, [&](DictionaryObject& object) {
          auto removed = object.remove_subindex(req.subindex);
          if (!removed) return reply_failure(c, DictionaryError::object(removed.error()));
          RedisModule_ReplicateVerbatim(c);
          return reply_ok(c);
        });
      });
}

// Replication of a list command: all items succeeded: the command as it came; some: a rebuilt
// command carrying only what changed; none (or an empty list): nothing.
template <class Rebuilt>
void replicate_partial(RedisModuleCtx* ctx, const char* command, std::size_t requested,
                       std::size_t succeeded, const Rebuilt& rebuilt) {
  if (succeeded == 0) return;
  if (succeeded == requested) {
    RedisModule_ReplicateVerbatim(ctx);
    return;
  }
  // The rebuilt request is encoded and sent as one binary argument. For example, ADD_SUBINDICES
  // for subindices 1, 2 and 3, where 2 is refused, goes out as ADD_SUBINDICES carrying only 1 and
  // 3.
  std::string bytes;
  Encoder e(bytes);
  encode(e, rebuilt);
  RedisModule_Replicate(ctx, command, "b", bytes.data(), bytes.size());
}

int add_subindices(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<AddSubindicesRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, AddSubindicesRequest& req) {
        return with_object(c, req.key, true, [&](DictionaryObject& object) {
          // Reply layout: an ok marker, the request's item count, then one result per requested
          // definition in request order, so a client can match results by position.
          std::string& out = reply_buffer();
          Encoder e(out);
          encode_ok(e);
          e.length(req.defs.size());
          // Taken before the loop; the loop moves each definition out, but the vector's size does
          // not change.
          const std::size_t requested = req.defs.size();
          // Starts with the same key and no definitions; only accepted definitions are added to
          // it, and only it is replicated when some fail.
          AddSubindicesRequest added{req.key, {}};
          for (auto& def : req.defs) {
            const std::uint8_t s = def.subindex;
            // Keep the definition for a partial replication before the object takes it.
            SubindexDef kept = def;
            // After this call `def` has been moved from; the copy in `kept` is what a partial
            // replication sends.
            auto result = object.add_subindex(s, Subindex::from_def(std::move(def)));
            if (result) {
              encode_ok(e);
              added.defs.push_back(std::move(kept));
            } else {
              encode_item_failure(e, result.error());
            }
          }
          // Called before the reply is sent; it decides between verbatim, rebuilt or no
          // replication from the two counts.
          replicate_partial(c, "ADD_SUBINDICES", requested, added.defs.size(), added);
          return reply_with_buffer(c, out);
        });
      });
}

int remove_subindices(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<RemoveSubindicesRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, RemoveSubindicesRequest& req) {
        return with_object(c, req.key, true, [&](DictionaryObject& object) {
          std::string& out = reply_buffer();
          Encoder e(out);
          encode_ok(e);
          e.length(req.subindices.size());
          // Collects the subindex numbers whose removal succeeded, in request order, for a partial
          // REMOVE_SUBINDICES.
          RemoveSubindicesRequest removed{req.key, {}};
          for (std::uint8_t s : req.subindices) {
            auto result = object.remove_subindex(s);
            if (result) {
              encode_ok(e);
              removed.subindices.push_back(s);
            } else {
              encode_item_failure(e, result.error());
            }
          }
          // For example, removing 4 and 7 where only 7 exists replicates REMOVE_SUBINDICES with 7
          // alone.
          replicate_partial(c, "REMOVE_SUBINDICES", req.subindices.size(),
                            removed.subindices.size(), removed);
          return reply_with_buffer(c, out);
        });
      });
}

int change_subindex(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return run<ChangeSubindexRequest>(
      ctx, argv, argc, [](RedisModuleCtx* c, ChangeSubindexRequest& req) {
        return with_object(c, req.key, true, [&](DictionaryObject& object) {
          // The whole request is passed on, so the object reads the subindex and its new settings
          // from it.
          auto changed = object.change_subindex(req);
          if (!changed) return reply_failure(c, DictionaryError::object(changed.error()));
          RedisModule_ReplicateVerbatim(c);
          return reply_ok(c);
        });
      });
}

}  // namespace

bool register_subindex_commands(RedisModuleCtx* ctx) {
  // Only the two adding commands carry deny-oom, so the server refuses them above maxmemory, while
  // removals and changes still run there. The && chain stops at the first registration that fails.
  return create_command(ctx, "ADD_SUBINDEX", add_subindex, "write deny-oom") &&
         create_command(ctx, "ADD_SUBINDICES", add_subindices, "write deny-oom") &&
         create_command(ctx, "REMOVE_SUBINDEX", remove_subindex, "write") &&
         create_command(ctx, "REMOVE_SUBINDICES", remove_subindices, "write") &&
         create_command(ctx, "CHANGE_SUBINDEX", change_subindex, "write");
}

}  // namespace odstore::commands
