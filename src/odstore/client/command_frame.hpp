// The frame every command of the dictionary and mapping modules shares: exactly one
// compact-encoded argument, a request decoded from it (trailing bytes ignored), and only malformed
// calls answered with Redis errors. Nothing thrown inside a command leaves it.
#pragma once

#include <exception>
#include <string_view>

#include "common/log/log.hpp"
#include "odstore/codec.hpp"
#include "redismodule.h"

namespace odstore::client {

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
