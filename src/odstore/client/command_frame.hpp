// The frame every command of the dictionary and mapping modules shares: exactly one
// compact-encoded argument, a request decoded from it (trailing bytes ignored), and only malformed
// calls answered with Redis errors. Nothing thrown inside a command leaves it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "odstore/codec.hpp"
#include "redismodule.h"

namespace odstore::client {

// The bytes of the current command's reply; the buffer is reused between commands, and one that
// grew past 1 MiB for a large reply is given back.
inline std::string& reply_buffer() noexcept {
  thread_local std::string buffer;
  if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}
inline int reply_with_buffer(RedisModuleCtx* ctx, const std::string& bytes) noexcept {
  return RedisModule_ReplyWithStringBuffer(ctx, bytes.data(), bytes.size());
}
// The reply of a command that succeeded without a payload: the single byte 00.
inline int reply_ok(RedisModuleCtx* ctx) noexcept {
  static constexpr char ok = 0;
  return RedisModule_ReplyWithStringBuffer(ctx, &ok, 1);
}

// Runs `body(ctx, request)` after the argument check and the request decode; turns anything
// thrown into a Redis error (logged under `log`) so it never crosses into the server.
template <class Request, class Body>
int run_command(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, const logging::Target& log,
                Body&& body) noexcept {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  try {
    std::size_t len = 0;
    const char* bytes = RedisModule_StringPtrLen(argv[1], &len);
    Decoder decoder(std::string_view(bytes, len));
    Request request{};
    if (!decode(decoder, request))
      return RedisModule_ReplyWithError(ctx, decode_error_text(decoder.error()).data());
    return body(ctx, request);
  } catch (const std::exception& e) {
    log.error("Command failed", logging::field("error", e.what()));
    return RedisModule_ReplyWithError(ctx, "UnexpectedFailure");
  } catch (...) {
    return RedisModule_ReplyWithError(ctx, "UnexpectedFailure");
  }
}

}  // namespace odstore::client
