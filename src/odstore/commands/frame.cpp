#include "frame.hpp"

namespace odstore::commands {

std::string& reply_buffer() noexcept {
  thread_local std::string buffer;
  // A huge listing should not pin its memory for the life of the server.
  if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

int reply_with_buffer(RedisModuleCtx* ctx, const std::string& buffer) noexcept {
  return RedisModule_ReplyWithStringBuffer(ctx, buffer.data(), buffer.size());
}

int reply_failure(RedisModuleCtx* ctx, const DictionaryError& error) noexcept {
  char bytes[3];
  std::size_t n = 0;
  bytes[n++] = 1;
  bytes[n++] = static_cast<char>(error.kind);
  if (error.kind == DictionaryErrorKind::ObjectError)
    bytes[n++] = static_cast<char>(error.object_error);
  return RedisModule_ReplyWithStringBuffer(ctx, bytes, n);
}

int reply_ok(RedisModuleCtx* ctx) noexcept {
  static constexpr char ok = 0;
  return RedisModule_ReplyWithStringBuffer(ctx, &ok, 1);
}

Result<ObjectHandlePtr, DictionaryError> open_handle(RedisModuleCtx* ctx, std::string_view key,
                                                     bool for_write) {
  RedisModuleString* name = RedisModule_CreateString(ctx, key.data(), key.size());
  const int mode = for_write ? (REDISMODULE_READ | REDISMODULE_WRITE) : REDISMODULE_READ;
  auto* k = static_cast<RedisModuleKey*>(RedisModule_OpenKey(ctx, name, mode));
  RedisModule_FreeString(ctx, name);

  Result<ObjectHandlePtr, DictionaryError> result =
      fail(DictionaryError::of(DictionaryErrorKind::WrongType));
  const int type = RedisModule_KeyType(k);
  if (type == REDISMODULE_KEYTYPE_EMPTY) {
    result = fail(DictionaryError::of(DictionaryErrorKind::DoesNotExist));
  } else if (type == REDISMODULE_KEYTYPE_MODULE &&
             RedisModule_ModuleTypeGetType(k) == store::index_type()) {
    if (auto* cell = static_cast<store::IndexCell*>(RedisModule_ModuleTypeGetValue(k)))
      result = cell->handle;
  }
  if (k) RedisModule_CloseKey(k);
  return result;
}

bool create_command(RedisModuleCtx* ctx, const char* name, RedisModuleCmdFunc fn,
                    const char* flags) {
  return RedisModule_CreateCommand(ctx, name, fn, flags, 1, 1, 1) == REDISMODULE_OK;
}

}  // namespace odstore::commands
