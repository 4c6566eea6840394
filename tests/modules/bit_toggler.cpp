// A test-only module with a thread of its own that writes a Bool subindex the way another
// module's thread would (a ThreadSection around each write, no server context), so that the
// write callbacks behind that subindex run off the main thread while commands run on it.
//
// Commands:
//   TOGGLER.START key subindex count [u8]
//       starts the thread: it writes true, false, true, ... (count values) to key/subindex; with
//       "u8", Uint8 1, 0, 1, ... instead.
//   TOGGLER.DONE
//       the writes made so far, succeeded or failed.
//   TOGGLER.JOIN
//       joins the thread and answers [writes that succeeded, writes that failed].
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <atomic>
#include <string>
#include <thread>

#include "odstore/client/client.hpp"

namespace {

namespace client = odstore::client;

struct Toggler {
  odstore::KeyRegistryPtr registry;
  std::thread thread;
  std::atomic<long long> ok{0};
  std::atomic<long long> failed{0};
};

Toggler& toggler() {
  static Toggler* t = new Toggler;
  return *t;
}

std::string text_arg(RedisModuleString* s) {
  std::size_t len = 0;
  const char* p = RedisModule_StringPtrLen(s, &len);
  return {p, len};
}

int start(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  long long subindex = 0, count = 0;
  if ((argc != 4 && argc != 5) ||
      RedisModule_StringToLongLong(argv[2], &subindex) != REDISMODULE_OK ||
      RedisModule_StringToLongLong(argv[3], &count) != REDISMODULE_OK || subindex < 0 ||
      subindex > 255 || toggler().thread.joinable())
    return RedisModule_ReplyWithError(ctx, "ERR usage: TOGGLER.START key subindex count");
  const bool as_u8 = argc == 5 && text_arg(argv[4]) == "u8";
  Toggler& t = toggler();
  t.ok = 0;
  t.failed = 0;
  t.thread = std::thread([key = text_arg(argv[1]), s = static_cast<std::uint8_t>(subindex), count,
                          as_u8, &t] {
    for (long long i = 0; i < count; ++i) {
      client::ThreadSection section;
      auto r = t.registry->with_object(key, [&](odstore::DictionaryObject& object) {
        const bool on = i % 2 == 0;
        const odstore::SubindexValue value =
            as_u8 ? odstore::SubindexValue(static_cast<std::uint8_t>(on))
                  : odstore::SubindexValue(on);
        return client::set_subindex_value_and_replicate(object, nullptr, s, value, true, true).ok();
      });
      (r && *r ? t.ok : t.failed)++;
    }
  });
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

int done(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  return RedisModule_ReplyWithLongLong(ctx, toggler().ok + toggler().failed);
}

int join(RedisModuleCtx* ctx, RedisModuleString**, int) noexcept {
  Toggler& t = toggler();
  if (t.thread.joinable()) t.thread.join();
  RedisModule_ReplyWithArray(ctx, 2);
  RedisModule_ReplyWithLongLong(ctx, t.ok);
  return RedisModule_ReplyWithLongLong(ctx, t.failed);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int RedisModule_OnLoad(RedisModuleCtx* ctx,
                                                                         RedisModuleString**, int) {
  if (RedisModule_Init(ctx, "BitToggler", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  auto registry = client::shared_key_registry(ctx);
  if (!registry) return REDISMODULE_ERR;
  toggler().registry = std::move(*registry);
  if (RedisModule_CreateCommand(ctx, "TOGGLER.START", start, "write", 0, 0, 0) == REDISMODULE_ERR ||
      RedisModule_CreateCommand(ctx, "TOGGLER.DONE", done, "readonly", 0, 0, 0) ==
          REDISMODULE_ERR ||
      RedisModule_CreateCommand(ctx, "TOGGLER.JOIN", join, "readonly", 0, 0, 0) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  return REDISMODULE_OK;
}
