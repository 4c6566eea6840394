// The frame every dictionary command shares: exactly one compact-encoded argument, failures of
// the key or object travelling back as data in one bulk-string reply, and only malformed calls
// answered with Redis errors. Nothing thrown inside a command leaves it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "odstore/client/client.hpp"
#include "odstore/client/command_frame.hpp"
#include "odstore/records.hpp"
#include "odstore/store.hpp"

namespace odstore::commands {

inline constexpr logging::Target kLog{"odstore::commands"};

using client::reply_buffer;
using client::reply_ok;
using client::reply_with_buffer;
int reply_failure(RedisModuleCtx* ctx, const DictionaryError& error) noexcept;
inline int reply_failure(RedisModuleCtx* ctx, DictionaryErrorKind kind) noexcept {
  return reply_failure(ctx, DictionaryError::of(kind));
}

// Runs `body(ctx, request)` after the argument check and the request decode.
template <class Request, class Body>
int run(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, Body&& body) noexcept {
  return client::run_command<Request>(ctx, argv, argc, kLog, std::forward<Body>(body));
}

// Opens the request's key the way the index and definition commands do and takes a reference
// to its object handle. Write access fails DoesNotExist on an empty key; both fail WrongType on
// a key of another type.
common::Result<ObjectHandlePtr, DictionaryError> open_handle(RedisModuleCtx* ctx,
                                                             std::string_view key, bool for_write);

// Runs `op(object)` with the handle locked; an emptied handle answers UnexpectedFailure.
template <class Op>
int with_object(RedisModuleCtx* ctx, std::string_view key, bool for_write, Op&& op) {
  auto handle = open_handle(ctx, key, for_write);
  if (!handle) return reply_failure(ctx, handle.error());
  std::unique_lock lock((*handle)->mutex);
  if (!(*handle)->object) return reply_failure(ctx, DictionaryErrorKind::UnexpectedFailure);
  return op(*(*handle)->object);
}

// Runs `op(object)` on the object the registry holds under `key`, with the registry's read lock
// and the object's mutex held, as the value commands reach objects.
template <class Op>
int with_registered_object(RedisModuleCtx* ctx, std::string_view key, Op&& op) {
  auto replied = store::registry().with_object(key, std::forward<Op>(op));
  return replied ? *replied : reply_failure(ctx, replied.error());
}

using client::replicate_set_subindices;

// GET_SUBINDEX and SET_SUBINDICES, which GET_SUBINDEX_HASH and SET_SUBINDICES_HASH answer as.
int get_subindex(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept;
int set_subindices(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept;

// Registration of the command groups.
bool register_index_commands(RedisModuleCtx* ctx);
bool register_subindex_commands(RedisModuleCtx* ctx);
bool register_value_commands(RedisModuleCtx* ctx);
bool register_hash_commands(RedisModuleCtx* ctx);
bool create_command(RedisModuleCtx* ctx, const char* name, RedisModuleCmdFunc fn,
                    const char* flags);

}  // namespace odstore::commands
