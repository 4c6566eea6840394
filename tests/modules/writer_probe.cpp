// A test-only module that works on dictionary objects in process the way the consuming modules
// do: it writes subindices from its commands and from threads of its own, installs read and
// write callbacks, and watches objects through a plain observer and the mirror observer.
//
// Values travel as arguments in their compact encoding (odstore::encode_to_string of a
// SubindexValue). Failures of the object library answer "ERR <DictionaryError debug text>",
// for instance "ERR ObjectError(SubindexDoesNotExist)" or "ERR DoesNotExist".
//
// Commands:
//   WPROBE.SET key subindex value check_access mirror
//       writes from the command, replicating through the command's context.
//   WPROBE.START job key subindex first count mirror [burst]
//       starts a thread that writes Uint32 first, first+1, ... (count values) the way a module's
//       own thread does: a ThreadSection around each write, no server context, so a changed
//       retained value is replicated later by the main thread. With `burst`, the thread sleeps a
//       millisecond after every `burst` writes, so that a writer without end fills the queues of
//       observers no faster than a client drains them.
//   WPROBE.STOP job
//       asks the thread to stop before its next write.
//   WPROBE.JOIN job
//       "running" while the thread works; once it is done, joins it and answers
//       [writes that succeeded, writes that failed, text of the last failure, when it finished
//       (steady clock, microseconds)].
//   WPROBE.WAIT job [more]
//       joins the thread from the command, however long it still writes, and answers as JOIN
//       does with one more element: the writes that had succeeded when the wait began. With
//       `more`, the job's count becomes those writes plus `more` (when that is lower), so a
//       writer without end is joined in the middle of its writes.
//   WPROBE.SLEEP ms
//       sleeps holding the global lock; answers when it woke (steady clock, microseconds).
//   WPROBE.READCB key subindex overwrite VALUE value | FAIL text
//   WPROBE.WRITECB key subindex overwrite RECORD | HOLD ms | FORWARD other_key other_subindex
//       RECORD remembers the last value written (see WPROBE.RECORDED, WPROBE.FAILWRITES); HOLD
//       does the same after sleeping `ms` (counted as a call as soon as it starts), which keeps
//       the object's mutex held that long; FORWARD writes the value into another object's
//       subindex.
//   WPROBE.RECORDED key subindex      [calls, debug text of the last value or nil]
//   WPROBE.FAILWRITES key subindex 0|1
//   WPROBE.LIVECB                     number of callbacks of this module still alive
//   WPROBE.OBSERVE key / WPROBE.MIRROR key
//       adds a new plain observer (replacing the probe's previous one for that key) / installs
//       a new mirror observer.
//   WPROBE.DRAIN key
//       [[what the plain observer received], [what the mirror received]], each entry
//       "key|subindex|value debug text".
#define REDISMODULE_MAIN
#include "redismodule.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "odstore/client/client.hpp"

namespace {

using odstore::DictionaryError;
using odstore::DictionaryObject;
using odstore::ObjectError;
using odstore::SubindexValue;
namespace client = odstore::client;

// Counts the callbacks this module installed that have not been released yet: every callback
// holds one Tracker (its copies share it).
std::atomic<long> g_live_callbacks{0};
struct Tracker {
  Tracker() noexcept { ++g_live_callbacks; }
  ~Tracker() { --g_live_callbacks; }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
};

struct Recorder {
  std::mutex mutex;
  std::size_t calls = 0;
  std::optional<SubindexValue> last;
  std::atomic<bool> fail{false};
};

struct Job {
  std::string key;
  std::uint8_t subindex = 0;
  std::uint32_t first = 0;
  std::atomic<std::uint32_t> count{0};  // lowered by WPROBE.WAIT with `more`
  bool mirror = false;
  std::uint32_t burst = 0;  // writes between two pauses; 0: no pauses

  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<long long> written{0};
  // Written by the thread only, read after `done`.
  long long failed = 0;
  std::string last_error;
  long long finished_us = 0;
};

// Everything below is touched on the main thread only, except what the threads and callbacks
// reach through the pointers they hold. It is never destroyed: objects may still hold callbacks
// and observers when the process exits.
struct ProbeState {
  odstore::KeyRegistryPtr registry;
  std::map<std::string, std::unique_ptr<Job>> jobs;
  std::map<std::string, odstore::NotificationChannel::Receiver> observers;
  std::map<std::string, odstore::MirrorReceiver> mirrors;
  std::map<std::string, std::shared_ptr<Recorder>> recorders;
};

ProbeState& state() {
  static ProbeState* s = new ProbeState;
  return *s;
}

std::atomic<bool> g_stopping{false};

long long steady_us() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- arguments ---------------------------------------------------------------------------------

std::string text_arg(RedisModuleString* s) {
  std::size_t len = 0;
  const char* p = RedisModule_StringPtrLen(s, &len);
  return {p, len};
}

long long number_arg(RedisModuleString* s, long long lo, long long hi, const char* what) {
  long long n = 0;
  if (RedisModule_StringToLongLong(s, &n) != REDISMODULE_OK || n < lo || n > hi)
    throw std::invalid_argument(std::string("bad ") + what);
  return n;
}

std::uint8_t subindex_arg(RedisModuleString* s) {
  return static_cast<std::uint8_t>(number_arg(s, 0, 255, "subindex"));
}

bool flag_arg(RedisModuleString* s, const char* what) {
  return number_arg(s, 0, 1, what) == 1;
}

SubindexValue value_arg(RedisModuleString* s) {
  auto value = odstore::decode_from<SubindexValue>(text_arg(s));
  if (!value) throw std::invalid_argument("bad value encoding");
  return std::move(value).value();
}

std::string slot_name(std::string_view key, std::uint8_t s) {
  return std::string(key) + "|" + std::to_string(s);
}

// ---- replies -----------------------------------------------------------------------------------

int reply_error_text(RedisModuleCtx* ctx, const std::string& text) {
  const std::string line = "ERR " + text;
  return RedisModule_ReplyWithError(ctx, line.c_str());
}

int reply_failure(RedisModuleCtx* ctx, const DictionaryError& error) {
  return reply_error_text(ctx, odstore::debug_string(error));
}

// Answers the outcome of an object operation run through the registry.
int reply_outcome(RedisModuleCtx* ctx,
                  const common::Result<common::Result<void, ObjectError>, DictionaryError>& r) {
  if (!r) return reply_failure(ctx, r.error());
  if (!*r) return reply_failure(ctx, DictionaryError::object(r->error()));
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

int reply_strings(RedisModuleCtx* ctx, const std::vector<std::string>& items) {
  RedisModule_ReplyWithArray(ctx, static_cast<long>(items.size()));
  for (const auto& item : items) RedisModule_ReplyWithStringBuffer(ctx, item.data(), item.size());
  return REDISMODULE_OK;
}

// ---- in-process writes -------------------------------------------------------------------------

int cmd_set(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 6) return RedisModule_WrongArity(ctx);
  const std::string key = text_arg(argv[1]);
  const std::uint8_t s = subindex_arg(argv[2]);
  SubindexValue value = value_arg(argv[3]);
  const bool check_access = flag_arg(argv[4], "check_access");
  const bool mirror = flag_arg(argv[5], "mirror");

  // Published so that a write callback that writes further objects replicates through this
  // command's context as well.
  client::ContextScope scope(ctx);
  auto r = state().registry->with_object(key, [&](DictionaryObject& object) {
    return client::set_subindex_value_and_replicate(object, ctx, s, std::move(value), check_access,
                                                    mirror);
  });
  return reply_outcome(ctx, r);
}

void run_job(Job& job) noexcept {
  ProbeState& st = state();
  auto write = [&](std::uint32_t n) {
    return st.registry->with_object(job.key, [&](DictionaryObject& object) {
      return client::set_subindex_value_and_replicate(object, nullptr, job.subindex,
                                                      SubindexValue{n}, false, job.mirror);
    });
  };
  try {
    for (std::uint32_t i = 0; i < job.count.load() && !job.stop.load() && !g_stopping.load(); ++i) {
      const std::uint32_t n = job.first + i;
      std::optional<DictionaryError> error;
      {
        client::ThreadSection section;
        auto r = write(n);
        if (!r)
          error = r.error();
        else if (!*r)
          error = DictionaryError::object(r->error());
      }
      if (error) {
        ++job.failed;
        job.last_error = odstore::debug_string(*error);
      } else {
        job.written.fetch_add(1, std::memory_order_relaxed);
      }
      if (job.burst != 0 && (i + 1) % job.burst == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const std::exception& e) {
    ++job.failed;
    job.last_error = e.what();
  } catch (...) {
    ++job.failed;
    job.last_error = "unknown exception";
  }
  job.finished_us = steady_us();
  job.done.store(true, std::memory_order_release);
}

int cmd_start(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 7 && argc != 8) return RedisModule_WrongArity(ctx);
  ProbeState& st = state();
  const std::string id = text_arg(argv[1]);
  if (st.jobs.contains(id)) return reply_error_text(ctx, "job exists");
  auto job = std::make_unique<Job>();
  job->key = text_arg(argv[2]);
  job->subindex = subindex_arg(argv[3]);
  job->first = static_cast<std::uint32_t>(number_arg(argv[4], 0, UINT32_MAX, "first"));
  job->count.store(static_cast<std::uint32_t>(number_arg(argv[5], 0, UINT32_MAX, "count")));
  job->mirror = flag_arg(argv[6], "mirror");
  if (argc == 8)
    job->burst = static_cast<std::uint32_t>(number_arg(argv[7], 1, UINT32_MAX, "burst"));

  Job& ref = *st.jobs.emplace(id, std::move(job)).first->second;
  try {
    ref.thread = std::thread(run_job, std::ref(ref));
  } catch (...) {
    st.jobs.erase(id);
    throw;
  }
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

Job* find_job(RedisModuleString* id) {
  auto& jobs = state().jobs;
  auto it = jobs.find(text_arg(id));
  return it == jobs.end() ? nullptr : it->second.get();
}

// Joins the job's thread and answers its outcome: an array of 4 + `extra` elements, the caller
// adding the extra ones.
void finish_job(RedisModuleCtx* ctx, Job& job, long extra) {
  job.thread.join();
  RedisModule_ReplyWithArray(ctx, 4 + extra);
  RedisModule_ReplyWithLongLong(ctx, job.written.load());
  RedisModule_ReplyWithLongLong(ctx, job.failed);
  RedisModule_ReplyWithStringBuffer(ctx, job.last_error.data(), job.last_error.size());
  RedisModule_ReplyWithLongLong(ctx, job.finished_us);
}

int cmd_stop(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  Job* job = find_job(argv[1]);
  if (!job) return reply_error_text(ctx, "no such job");
  job->stop.store(true);
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

int cmd_join(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  Job* job = find_job(argv[1]);
  if (!job) return reply_error_text(ctx, "no such job");
  if (!job->done.load(std::memory_order_acquire))
    return RedisModule_ReplyWithSimpleString(ctx, "running");
  finish_job(ctx, *job, 0);
  state().jobs.erase(text_arg(argv[1]));
  return REDISMODULE_OK;
}

// What a command that stops a module's threads does: it waits for the thread on the main
// thread, holding the global lock all along. The thread never needs that lock, so this returns.
int cmd_wait(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2 && argc != 3) return RedisModule_WrongArity(ctx);
  Job* job = find_job(argv[1]);
  if (!job) return reply_error_text(ctx, "no such job");
  const long long written_before = job->written.load();
  if (argc == 3) {
    // The thread may have gone on meanwhile; past the new count, it ends before its next write.
    const long long limit = written_before + number_arg(argv[2], 0, UINT32_MAX, "more");
    if (limit < job->count.load()) job->count.store(static_cast<std::uint32_t>(limit));
  }
  finish_job(ctx, *job, 1);
  RedisModule_ReplyWithLongLong(ctx, written_before);
  state().jobs.erase(text_arg(argv[1]));
  return REDISMODULE_OK;
}

int cmd_sleep(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(number_arg(argv[1], 0, 10000, "ms")));
  return RedisModule_ReplyWithLongLong(ctx, steady_us());
}

// ---- callbacks ---------------------------------------------------------------------------------

int cmd_read_callback(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 6) return RedisModule_WrongArity(ctx);
  const std::string key = text_arg(argv[1]);
  const std::uint8_t s = subindex_arg(argv[2]);
  const bool overwrite = flag_arg(argv[3], "overwrite");
  const std::string mode = text_arg(argv[4]);

  odstore::ReadCallback callback;
  auto tracker = std::make_shared<Tracker>();
  if (mode == "VALUE") {
    callback = [value = value_arg(argv[5]),
                tracker]() -> common::Result<SubindexValue, std::string> { return value; };
  } else if (mode == "FAIL") {
    callback = [text = text_arg(argv[5]), tracker]() -> common::Result<SubindexValue, std::string> {
      return common::fail(text);
    };
  } else {
    return reply_error_text(ctx, "mode is VALUE or FAIL");
  }
  tracker.reset();
  auto r = state().registry->with_object(key, [&](DictionaryObject& object) {
    return object.set_read_callback(s, std::move(callback), overwrite);
  });
  return reply_outcome(ctx, r);
}

int cmd_write_callback(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc < 5) return RedisModule_WrongArity(ctx);
  ProbeState& st = state();
  const std::string key = text_arg(argv[1]);
  const std::uint8_t s = subindex_arg(argv[2]);
  const bool overwrite = flag_arg(argv[3], "overwrite");
  const std::string mode = text_arg(argv[4]);

  odstore::WriteCallback callback;
  auto tracker = std::make_shared<Tracker>();
  std::shared_ptr<Recorder> recorder;
  if ((mode == "RECORD" && argc == 5) || (mode == "HOLD" && argc == 6)) {
    recorder = std::make_shared<Recorder>();
    const auto hold =
        std::chrono::milliseconds(mode == "HOLD" ? number_arg(argv[5], 0, 10000, "ms") : 0);
    callback = [recorder, hold, tracker](SubindexValue v) -> common::Result<void, std::string> {
      {
        std::lock_guard lock(recorder->mutex);
        ++recorder->calls;
      }
      // The writer holds the object's mutex all along.
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      if (recorder->fail.load()) return common::fail(std::string("told to fail"));
      std::lock_guard lock(recorder->mutex);
      recorder->last = std::move(v);
      return {};
    };
  } else if (mode == "FORWARD" && argc == 7) {
    const std::string other_key = text_arg(argv[5]);
    const std::uint8_t other_s = subindex_arg(argv[6]);
    // The callback runs with the registry's read lock already held by whoever writes this
    // subindex, so it keeps the other object's handle instead of looking it up again.
    odstore::ObjectHandlePtr other;
    {
      std::shared_lock lock(st.registry->lock);
      other = st.registry->find(other_key);
    }
    if (!other)
      return reply_failure(ctx, DictionaryError::of(odstore::DictionaryErrorKind::DoesNotExist));
    callback = [other, other_s, tracker](SubindexValue v) -> common::Result<void, std::string> {
      std::lock_guard lock(other->mutex);
      if (!other->object) return common::fail(std::string("forward target is gone"));
      // No context: the write replicates through the one its caller published (a command's),
      // or, on a thread of a module's own, is queued for the main thread to replicate.
      auto r = client::set_subindex_value_and_replicate(*other->object, nullptr, other_s,
                                                        std::move(v), false, true);
      if (!r) return common::fail(std::string(odstore::object_error_name(r.error())));
      return {};
    };
  } else {
    return RedisModule_WrongArity(ctx);
  }
  tracker.reset();
  auto r = st.registry->with_object(key, [&](DictionaryObject& object) {
    return object.set_write_callback(s, std::move(callback), overwrite);
  });
  if (r && *r && recorder) st.recorders[slot_name(key, s)] = recorder;
  return reply_outcome(ctx, r);
}

Recorder* find_recorder(RedisModuleString* key, RedisModuleString* s) {
  auto& recorders = state().recorders;
  auto it = recorders.find(slot_name(text_arg(key), subindex_arg(s)));
  return it == recorders.end() ? nullptr : it->second.get();
}

int cmd_recorded(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 3) return RedisModule_WrongArity(ctx);
  Recorder* recorder = find_recorder(argv[1], argv[2]);
  if (!recorder) return reply_error_text(ctx, "no recorder");
  std::lock_guard lock(recorder->mutex);
  RedisModule_ReplyWithArray(ctx, 2);
  RedisModule_ReplyWithLongLong(ctx, static_cast<long long>(recorder->calls));
  if (!recorder->last) return RedisModule_ReplyWithNull(ctx);
  const std::string text = odstore::debug_string(*recorder->last);
  return RedisModule_ReplyWithStringBuffer(ctx, text.data(), text.size());
}

int cmd_fail_writes(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 4) return RedisModule_WrongArity(ctx);
  Recorder* recorder = find_recorder(argv[1], argv[2]);
  if (!recorder) return reply_error_text(ctx, "no recorder");
  recorder->fail.store(flag_arg(argv[3], "fail"));
  return RedisModule_ReplyWithSimpleString(ctx, "OK");
}

int cmd_live_callbacks(RedisModuleCtx* ctx, RedisModuleString**, int argc) {
  if (argc != 1) return RedisModule_WrongArity(ctx);
  return RedisModule_ReplyWithLongLong(ctx, g_live_callbacks.load());
}

// ---- observers ---------------------------------------------------------------------------------

int cmd_observe(RedisModuleCtx* ctx, RedisModuleString** argv, int argc, bool mirror) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  ProbeState& st = state();
  const std::string key = text_arg(argv[1]);
  auto [sender, receiver] = odstore::NotificationChannel::make();
  odstore::MirrorReceiver mirrored;
  auto r = st.registry->with_object(key, [&](DictionaryObject& object) {
    if (mirror)
      object.mirror_observer() = mirrored.observer(0);
    else
      object.add_observer(std::move(sender));
    return common::Result<void, ObjectError>{};
  });
  if (r && mirror) st.mirrors[key] = std::move(mirrored);
  if (r && !mirror) st.observers[key] = std::move(receiver);
  return reply_outcome(ctx, r);
}

int cmd_add_observer(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  return cmd_observe(ctx, argv, argc, false);
}
int cmd_set_mirror(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  return cmd_observe(ctx, argv, argc, true);
}

// "key|subindex|value" for each record heard.
std::vector<std::string> drained(
    std::map<std::string, odstore::NotificationChannel::Receiver>& from, const std::string& key) {
  std::vector<std::string> out;
  auto it = from.find(key);
  if (it == from.end()) return out;
  std::vector<odstore::Notification> notes;
  it->second.drain(notes);
  for (const auto& n : notes)
    out.push_back(n.key + "|" + std::to_string(n.subindex) + "|" + odstore::debug_string(n.value));
  return out;
}
std::vector<std::string> drained(std::map<std::string, odstore::MirrorReceiver>& from,
                                 const std::string& key) {
  std::vector<std::string> out;
  auto it = from.find(key);
  if (it == from.end()) return out;
  std::vector<odstore::MirrorRecord> records;
  it->second.drain(records);
  for (const auto& r : records)
    out.push_back(key + "|" + std::to_string(r.subindex) + "|" + odstore::debug_string(r.value()));
  return out;
}

int cmd_drain(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) {
  if (argc != 2) return RedisModule_WrongArity(ctx);
  ProbeState& st = state();
  const std::string key = text_arg(argv[1]);
  const auto plain = drained(st.observers, key);
  const auto mirror = drained(st.mirrors, key);
  RedisModule_ReplyWithArray(ctx, 2);
  reply_strings(ctx, plain);
  return reply_strings(ctx, mirror);
}

// ---- registration ------------------------------------------------------------------------------

template <int (*Fn)(RedisModuleCtx*, RedisModuleString**, int)>
int guarded(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  try {
    return Fn(ctx, argv, argc);
  } catch (const std::exception& e) {
    try {
      return reply_error_text(ctx, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return RedisModule_ReplyWithError(ctx, "ERR probe failure");
}

void on_shutdown(RedisModuleCtx*, RedisModuleEvent, std::uint64_t, void*) noexcept {
  // Writers still running stop at their next write; the process ends without joining them.
  g_stopping.store(true);
}

int on_load(RedisModuleCtx* ctx) {
  if (RedisModule_Init(ctx, "WriterProbe", 1, REDISMODULE_APIVER_1) == REDISMODULE_ERR)
    return REDISMODULE_ERR;
  auto registry = client::shared_key_registry(ctx);
  if (!registry) {
    RedisModule_Log(ctx, "warning", "%s", registry.error().c_str());
    return REDISMODULE_ERR;
  }
  ProbeState& st = state();
  st.registry = *registry;

  struct Entry {
    const char* name;
    RedisModuleCmdFunc fn;
    const char* flags;
  };
  const Entry commands[] = {
      {"WPROBE.SET", guarded<cmd_set>, "write"},
      {"WPROBE.START", guarded<cmd_start>, "write"},
      {"WPROBE.STOP", guarded<cmd_stop>, ""},
      {"WPROBE.JOIN", guarded<cmd_join>, ""},
      {"WPROBE.WAIT", guarded<cmd_wait>, ""},
      {"WPROBE.SLEEP", guarded<cmd_sleep>, ""},
      {"WPROBE.READCB", guarded<cmd_read_callback>, ""},
      {"WPROBE.WRITECB", guarded<cmd_write_callback>, ""},
      {"WPROBE.RECORDED", guarded<cmd_recorded>, "readonly"},
      {"WPROBE.FAILWRITES", guarded<cmd_fail_writes>, ""},
      {"WPROBE.LIVECB", guarded<cmd_live_callbacks>, "readonly"},
      {"WPROBE.OBSERVE", guarded<cmd_add_observer>, ""},
      {"WPROBE.MIRROR", guarded<cmd_set_mirror>, ""},
      {"WPROBE.DRAIN", guarded<cmd_drain>, ""},
  };
  for (const auto& c : commands)
    if (RedisModule_CreateCommand(ctx, c.name, c.fn, c.flags, 0, 0, 0) == REDISMODULE_ERR)
      return REDISMODULE_ERR;
  return RedisModule_SubscribeToServerEvent(ctx, RedisModuleEvent_Shutdown, on_shutdown);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int RedisModule_OnLoad(RedisModuleCtx* ctx,
                                                                         RedisModuleString**, int) {
  try {
    return on_load(ctx);
  } catch (...) {
    return REDISMODULE_ERR;
  }
}

// Objects keep callbacks and channel ends whose code lives in this module: unloading is refused.
extern "C" __attribute__((visibility("default"))) int RedisModule_OnUnload(RedisModuleCtx*) {
  return REDISMODULE_ERR;
}
