/*
 * Out-of-line parts of the command frame: the failure reply, the lookup from key to handle, and
 * command registration.
 */
#include "frame.hpp"

#include "common/module_key.hpp"

namespace odstore::commands {

int reply_failure(RedisModuleCtx* ctx, const DictionaryError& error) noexcept {
  // Byte 1, then the error kind and, for ObjectError, the object error, each as one byte; this
  // equals the varint encoding while each value is below 0x80.
  char bytes[3];
  std::size_t n = 0;
  bytes[n++] = 1;
  bytes[n++] = static_cast<char>(error.kind);
  if (error.kind == DictionaryErrorKind::ObjectError)
    bytes[n++] = static_cast<char>(error.object_error);
  return RedisModule_ReplyWithStringBuffer(ctx, bytes, n);
}

common::Result<ObjectHandlePtr, DictionaryError> open_handle(RedisModuleCtx* ctx,
                                                             std::string_view key, bool for_write) {
  const ModuleKey k(ctx, key,
                    for_write ? (REDISMODULE_READ | REDISMODULE_WRITE) : REDISMODULE_READ);
  if (k.empty()) return common::fail(DictionaryError::of(DictionaryErrorKind::DoesNotExist));
  if (const auto* cell = k.value_of<const store::IndexCell>(store::index_type()))
    return cell->handle;
  return common::fail(DictionaryError::of(DictionaryErrorKind::WrongType));
}

bool create_command(RedisModuleCtx* ctx, const char* name, RedisModuleCmdFunc fn,
                    const char* flags) {
  // First key, last key and step of 1 declare argv[1] as the command's only key.
  return RedisModule_CreateCommand(ctx, name, fn, flags, 1, 1, 1) == REDISMODULE_OK;
}

}  // namespace odstore::commands
