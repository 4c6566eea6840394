#include "server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "changecast/protocol.hpp"
#include "common/asio/run_loop.hpp"
#include "common/log/log.hpp"
#include "common/thread_name.hpp"
#include "odstore/client/client.hpp"
#include "odstore/registry.hpp"

namespace changecast {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::local::stream_protocol;
using boost::system::error_code;

namespace {

constexpr logging::Target kLog{"changecast"};
constexpr logging::Target kServerLog{"changecast::server"};

// Lines that clients can cause over and over: a flood of failing connections is held to one
// line a second after the first few.
constinit logging::RateLimit task_failure_lines{8};
constinit logging::RateLimit handler_failure_lines{8};
constexpr std::size_t kInitialReceiveBuffer = 1024;
constexpr std::size_t kInitialSendBuffer = 8192;
// Only the server's user and group may connect.
constexpr mode_t kSocketMode = 0660;
// A connection whose client leaves more than this many bytes of encoded notifications unread is
// ended: the client catches up when it connects again, and the server's memory stays bounded.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

struct Connection;

// Every watched object holds one observer of the runtime's single queue, whatever the number of
// connections that watch it: a write costs its writer one send. The runtime keeps, per observer
// (its token), the connections that watch the object and copies each record to them. One queue
// keeps the records of all objects in the order of their writes.
struct Watch {
  std::shared_ptr<odstore::ObserverToken> token;
  std::vector<Connection*> connections;
};

// Keys that named no object when a connection asked for them, with the connections that asked.
// The worker adds and forgets them; the server's main thread takes a key when an object appears
// under it. Entries are added under the server's global lock, which the main thread holds
// whenever it creates or loads a key, so no object can appear unseen after its key was refused.
class PendingKeys {
 public:
  void add(const std::string& key, const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    auto& waiting = by_key_[key];
    for (const auto& w : waiting)
      if (w.lock() == conn) return;
    waiting.push_back(conn);
    any_.store(true, std::memory_order_relaxed);
  }
  // Removes `conn` (and connections already gone) from the entries of `keys`.
  void forget(const std::vector<std::string>& keys, const Connection* conn) {
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
      const auto it = by_key_.find(key);
      if (it == by_key_.end()) continue;
      std::erase_if(it->second, [conn](const std::weak_ptr<Connection>& w) {
        const auto c = w.lock();
        return !c || c.get() == conn;
      });
      if (it->second.empty()) by_key_.erase(it);
    }
    any_.store(!by_key_.empty(), std::memory_order_relaxed);
  }
  // Whether any key waits: the main thread's first, cheap test for every new key.
  bool any() const noexcept { return any_.load(std::memory_order_relaxed); }
  bool waits(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return by_key_.contains(key);
  }
  std::vector<std::weak_ptr<Connection>> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::vector<std::weak_ptr<Connection>> waiting;
    if (const auto it = by_key_.find(key); it != by_key_.end()) {
      waiting = std::move(it->second);
      by_key_.erase(it);
    }
    any_.store(!by_key_.empty(), std::memory_order_relaxed);
    return waiting;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<Connection>>> by_key_;
  std::atomic<bool> any_{false};
};

// The runtime: one worker thread serving every connection. Created once per process and never
// shut down; its thread runs for the life of the server process. The watches, the connections'
// outgoing state and the records being handed out are touched under `serve` only: by the worker,
// or by a writer that serves the queue itself while the worker sleeps (on_queued).
struct Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread worker;
  // A detached context of this module: connections make their own lock contexts from it.
  RedisModuleCtx* module_ctx = nullptr;

  odstore::NotificationReceiver records;
  // Writers wake the worker by posting serve_queue, and only while the worker is asleep: a
  // writer that finds it awake costs nothing but the push, for the worker looks at the queue
  // again before it sleeps. At most one wake-up is posted at a time (the flag goes from asleep to
  // awake once per sleep, and the worker's handler runs after its operation is freed): its
  // operation lives in `wake_slot`.
  std::atomic<bool> asleep{true};
  alignas(std::max_align_t) unsigned char wake_slot[256];
  std::atomic<bool> wake_slot_taken{false};
  // The server's main thread, which loaded the module. Records it queues while the worker sleeps
  // are handed out once, before the server sleeps (hand_out_before_sleep), rather than one by
  // one: a pipeline of writes costs one send. Both flags are the main thread's own.
  std::thread::id main_thread;
  bool queued_on_main = false;
  bool loading = false;  // before-sleep hooks do not run while the server loads

  // Held by the worker in every handler that touches what it guards, and taken by writers only
  // with try_lock: a writer never waits for the worker. Lock order on the worker: serve, then the
  // server's global lock, then an object's mutex.
  std::mutex serve;
  std::unordered_map<std::uint64_t, Watch> watches;  // by token id
  std::uint64_t last_token_id = 0;
  // Items taken from the queue and not yet handed out: between handlers, only what a writer left
  // for the worker (see absorb).
  std::vector<odstore::QueuedNotification> drained;
  std::string encoded;                // one record, encoded once for all its connections
  std::vector<Connection*> gathered;  // connections with records gathered since their last send
  PendingKeys pending;
};
Runtime* g_runtime = nullptr;

// A connection's outgoing notifications are kept encoded: full batches ready to go, the batch
// being filled, and the bytes of the write in flight. Each send takes all that was gathered, in
// one write of as many batches as it holds; the next send waits until that write is complete.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(stream_protocol::socket s) : socket(std::move(s)) {}

  std::size_t queued_bytes() const noexcept {
    return ready.size() + filling.size() + in_flight.size();
  }

  // Appends one encoded record to the batch being filled; a batch of kMaxBatch moves to ready.
  void add(std::string_view record) {
    filling.append(record);
    if (++filling_count == kMaxBatch) close_batch();
  }
  void close_batch() {
    if (filling_count == 0) return;
    odstore::Encoder(ready).length(filling_count);
    ready.append(filling);
    filling.clear();
    filling_count = 0;
  }

  stream_protocol::socket socket;
  std::string ready;
  std::string filling;
  std::size_t filling_count = 0;
  std::string in_flight;
  bool writing = false;
  bool gathered = false;  // listed in the runtime's `gathered`
  bool ended = false;
  std::vector<std::uint64_t> watching;  // token ids
  std::vector<std::string> pending;     // keys that named no object
};

// Who the client of `conn` is, for the log: its process id and name.
std::string client_of(Connection& conn) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(conn.socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return "unknown";
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(peer.pid) + "/comm"), name);
  return "pid " + std::to_string(peer.pid) + " (" + name + ")";
}

// Removes the connection from its watches; a watch nobody uses any more closes its observer,
// which leaves the object at the object's next subscription.
void unwatch_all(Connection& conn) {
  Runtime& rt = *g_runtime;
  for (const std::uint64_t id : conn.watching) {
    auto it = rt.watches.find(id);
    if (it == rt.watches.end()) continue;
    std::erase(it->second.connections, &conn);
    if (it->second.connections.empty()) {
      it->second.token->closed.store(true);
      rt.watches.erase(it);
    }
  }
  conn.watching.clear();
}

// Ends the connection: both directions of the socket are shut, what was queued is dropped, and
// the connection leaves its watches and pending keys at once. Runs on the runtime.
void end_connection(Connection& conn) {
  if (conn.ended) return;
  conn.ended = true;
  if (conn.gathered) {
    std::erase(g_runtime->gathered, &conn);
    conn.gathered = false;
  }
  error_code ignored;
  conn.socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
  conn.socket.cancel(ignored);
  unwatch_all(conn);
  g_runtime->pending.forget(conn.pending, &conn);
  conn.pending.clear();
  conn.ready = std::string();
  conn.filling = std::string();
  conn.filling_count = 0;
}

void send_gathered(Connection& conn);

void on_sent(const std::shared_ptr<Connection>& conn, const error_code& ec) {
  std::lock_guard serving(g_runtime->serve);
  conn->writing = false;
  conn->in_flight.clear();
  if (conn->ended) return;
  if (ec) {
    end_connection(*conn);
    return;
  }
  send_gathered(*conn);
}

// Sends everything gathered for the connection in one write: at once as far as the socket
// takes it, the rest as soon as the socket has room.
void send_gathered(Connection& conn) {
  if (conn.ended) return;
  // Checked while a write waits too: a client that never reads never completes one.
  if (conn.queued_bytes() > kMaxQueuedBytes) {
    kServerLog.error("Subscriber reads too slowly; its connection is ended",
                     logging::field("client", client_of(conn)),
                     logging::field("queued_bytes", conn.queued_bytes()));
    end_connection(conn);
    return;
  }
  if (conn.writing) return;
  conn.close_batch();
  if (conn.ready.empty()) return;
  error_code ec;
  std::size_t written = conn.socket.write_some(asio::buffer(conn.ready), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (ec) {
    end_connection(conn);
    return;
  }
  if (written == conn.ready.size()) {
    conn.ready.clear();
    return;
  }
  conn.in_flight.swap(conn.ready);
  conn.ready.clear();
  conn.writing = true;
  asio::async_write(
      conn.socket, asio::buffer(conn.in_flight.data() + written, conn.in_flight.size() - written),
      [c = conn.shared_from_this()](const error_code& e, std::size_t) { on_sent(c, e); });
}

// Ends every connection of a watch whose object ended its observer.
void end_watch(Runtime& rt, std::uint64_t tag) {
  const auto it = rt.watches.find(tag);
  if (it == rt.watches.end()) return;
  const std::vector<Connection*> connections = std::move(it->second.connections);
  it->second.token->closed.store(true);
  rt.watches.erase(it);
  for (Connection* conn : connections) end_connection(*conn);
}

// Takes what the queue holds and hands each record to the connections that watch its object;
// returns how many items were taken. The connections are sent to afterwards (send_all_gathered).
// A writer (`on_worker` false) stops at what it leaves to the worker: an observer's end, which
// ends connections, and a record for several connections, which the worker would send anyway.
// That item and those after it stay in `drained`, where the worker takes them up first.
std::size_t absorb(Runtime& rt, bool on_worker) {
  const std::size_t taken = rt.records.drain(rt.drained);
  std::size_t handed = 0;
  // Only what was handed out leaves `drained`, however this ends.
  struct ForgetHanded {
    std::vector<odstore::QueuedNotification>& drained;
    const std::size_t& handed;
    ~ForgetHanded() {
      drained.erase(drained.begin(), drained.begin() + static_cast<std::ptrdiff_t>(handed));
    }
  } forget_handed{rt.drained, handed};
  for (; handed < rt.drained.size(); ++handed) {
    auto& item = rt.drained[handed];
    if (item.ends) {
      if (!on_worker) break;
      end_watch(rt, item.tag);
      continue;
    }
    const auto it = rt.watches.find(item.tag);
    if (it == rt.watches.end() || it->second.connections.empty()) continue;
    if (!on_worker && it->second.connections.size() > 1) break;
    rt.encoded.clear();
    odstore::Encoder e(rt.encoded);
    encode(e, item.record);
    for (Connection* conn : it->second.connections) {
      conn->add(rt.encoded);
      if (!conn->gathered) {
        conn->gathered = true;
        rt.gathered.push_back(conn);
      }
    }
  }
  return taken;
}

void send_all_gathered(Runtime& rt) {
  // Connections ended meanwhile are still alive: their tasks learn of the end only after this
  // handler returns.
  for (Connection* conn : rt.gathered) {
    conn->gathered = false;
    send_gathered(*conn);
  }
  rt.gathered.clear();
}

// Runs on the runtime when a writer woke it: serves the queue until it is empty, then sleeps.
void serve_queue(Runtime& rt) {
  std::lock_guard serving(rt.serve);
  try {
    for (;;) {
      rt.asleep.store(true);
      // A record queued before the flag went up posted no wake-up: this takes it.
      const std::size_t taken = absorb(rt, true);
      // Also what a writer gathered and left to the worker.
      send_all_gathered(rt);
      if (taken == 0) break;
      rt.asleep.store(false);
    }
  } catch (...) {
    // Asleep again, so that the next writer wakes the worker.
    rt.asleep.store(true);
    throw;
  }
}

// Allocates the posted wake-up in the runtime's slot; anything else (never expected) on the heap.
template <class T>
struct WakeSlotAllocator {
  using value_type = T;
  explicit WakeSlotAllocator(Runtime& rt) noexcept : rt(&rt) {}
  template <class U>
  WakeSlotAllocator(const WakeSlotAllocator<U>& other) noexcept : rt(other.rt) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= sizeof rt->wake_slot && !rt->wake_slot_taken.exchange(true))
      return reinterpret_cast<T*>(rt->wake_slot);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == rt->wake_slot)
      rt->wake_slot_taken.store(false);
    else
      std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WakeSlotAllocator& a, const WakeSlotAllocator& b) noexcept {
    return a.rt == b.rt;
  }

  Runtime* rt;
};

// Posts serve_queue to the worker, unless a writer has woken it since it last fell asleep. The
// worker sleeps in its reactor, which the post interrupts; nothing is read or re-armed to wake it.
void wake_worker(Runtime& rt) noexcept {
  if (!rt.asleep.exchange(false)) return;
  try {
    asio::post(rt.io,
               asio::bind_allocator(WakeSlotAllocator<void>(rt), [&rt] { serve_queue(rt); }));
  } catch (...) {
    // Out of memory: the next record's writer tries again.
    rt.asleep.store(true);
  }
}

// A writer's share of serving the queue, under `serve` while the worker sleeps: hands out what
// is queued, and sends when that is one send to one connection. True when nothing is left for the
// worker.
bool serve_here(Runtime& rt) {
  absorb(rt, false);
  if (!rt.drained.empty()) return false;  // left to the worker
  if (rt.gathered.empty()) return true;
  if (rt.gathered.size() > 1) return false;
  Connection& conn = *rt.gathered.front();
  // A client that reads too slowly is ended by the worker.
  if (conn.queued_bytes() > kMaxQueuedBytes) return false;
  if (!conn.writing) {
    conn.close_batch();
    const ssize_t sent = ::send(conn.socket.native_handle(), conn.ready.data(), conn.ready.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    // A socket without room or a failed send: the worker sends what is left, or ends the
    // connection.
    if (sent > 0) conn.ready.erase(0, static_cast<std::size_t>(sent));
    if (!conn.ready.empty()) return false;
  }
  // With a write in flight, its completion sends what was gathered.
  conn.gathered = false;
  rt.gathered.clear();
  return true;
}

// Serves the queue on the writer's thread if nothing else holds the runtime: a record for one
// connection then costs the writer a send, no more than waking the worker would, and reaches the
// client without a second thread's wake-up. Otherwise, or when something is left (several
// connections to send to, a socket without room, an observer's end), wakes the worker.
void serve_or_wake(Runtime& rt) noexcept {
  try {
    std::unique_lock serving(rt.serve, std::try_to_lock);
    if (serving.owns_lock() && serve_here(rt)) return;
  } catch (...) {
    // Out of memory while handing out: the worker takes up what is left.
  }
  wake_worker(rt);
}

// The queue's waker: called by a writer (any thread, after it released the queue's lock) for
// every record it queued. Nothing to do while the worker is awake: it looks at the queue again
// before it sleeps. Another thread's record does not wait for the main thread's turn to end.
void on_queued(void*) noexcept {
  Runtime& rt = *g_runtime;
  if (!rt.asleep.load()) return;
  if (std::this_thread::get_id() == rt.main_thread && !rt.loading) {
    rt.queued_on_main = true;
    return;
  }
  serve_or_wake(rt);
}

// The server's main thread is about to sleep: what it queued goes out now, with or after the
// replies of this turn. Records other threads queued meanwhile go with them.
void hand_out_before_sleep(RedisModuleCtx*, RedisModuleEvent, std::uint64_t subevent,
                           void*) noexcept {
  Runtime& rt = *g_runtime;
  if (subevent != REDISMODULE_SUBEVENT_EVENTLOOP_BEFORE_SLEEP || !rt.queued_on_main) return;
  rt.queued_on_main = false;
  // An awake worker has been woken since the records were queued, and takes them.
  if (rt.asleep.load()) serve_or_wake(rt);
}

void follow_loading(RedisModuleCtx*, RedisModuleEvent, std::uint64_t subevent, void*) noexcept {
  Runtime& rt = *g_runtime;
  rt.loading = subevent != REDISMODULE_SUBEVENT_LOADING_ENDED &&
               subevent != REDISMODULE_SUBEVENT_LOADING_FAILED;
  // What the loader queued while it still deferred: the worker takes it now.
  if (rt.queued_on_main) {
    rt.queued_on_main = false;
    if (rt.asleep.load()) serve_or_wake(rt);
  }
}

// Adds the connection to the object's watch, creating the watch (and placing its observer in
// the object) when the object has none. The caller holds the object's mutex; runs on the runtime.
void watch(odstore::DictionaryObject& object, Connection& conn) {
  Runtime& rt = *g_runtime;
  // Every write accepted before this subscription has queued its record by now (the caller holds
  // the global lock and the object's mutex): hand those to the watchers they belong to first, so
  // the new watcher hears only later writes. Those may end this very connection (an object it
  // watches was replaced): then it watches nothing more.
  absorb(rt, true);
  if (conn.ended) return;
  for (const auto& observer : object.observers()) {
    if (!observer.feeds(rt.records) || observer.is_closed()) continue;
    auto it = rt.watches.find(observer.tag());
    if (it == rt.watches.end()) continue;
    auto& connections = it->second.connections;
    if (std::find(connections.begin(), connections.end(), &conn) == connections.end()) {
      connections.push_back(&conn);
      conn.watching.push_back(observer.tag());
    }
    return;
  }
  const std::uint64_t id = ++rt.last_token_id;
  auto token = std::make_shared<odstore::ObserverToken>(id);
  object.add_observer(rt.records.observer(token));
  conn.watching.push_back(id);
  rt.watches.emplace(id, Watch{std::move(token), {&conn}});
}

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (const auto admitted = kLog.admit(logging::Level::Error, task_failure_lines))
      kLog.error("Connection task failed", logging::field("err", ex.what()), admitted);
  } catch (...) {
    if (const auto admitted = kLog.admit(logging::Level::Error, task_failure_lines))
      kLog.error("Connection task failed", admitted);
  }
}

// Makes the connection watch the object under `key`, under the server's global lock. A key that
// names no object is remembered for the connection: an object appearing under it ends the
// connection, whose client then subscribes again. The caller holds `serve`.
void subscribe_key(RedisModuleCtx* lock_ctx, const std::string& key,
                   const std::shared_ptr<Connection>& conn) {
  RedisModule_ThreadSafeContextLock(lock_ctx);
  RedisModuleCtx* ctx = RedisModule_GetThreadSafeContext(nullptr);
  const odstore::StoreServices* services =
      odstore::client::bind_store_services(lock_ctx) ? odstore::client::store_services() : nullptr;

  RedisModuleString* name = RedisModule_CreateString(nullptr, key.data(), key.size());
  auto* k = static_cast<RedisModuleKey*>(RedisModule_OpenKey(ctx, name, REDISMODULE_READ));
  RedisModule_FreeString(nullptr, name);

  enum class Outcome { Subscribed, Missing, WrongType } outcome = Outcome::Missing;
  if (k) {
    outcome = Outcome::WrongType;
    if (RedisModule_KeyType(k) == REDISMODULE_KEYTYPE_MODULE && services &&
        RedisModule_ModuleTypeGetType(k) == services->index_type) {
      if (auto* cell = static_cast<odstore::IndexCell*>(RedisModule_ModuleTypeGetValue(k))) {
        std::lock_guard object_lock(cell->handle->mutex);
        if (cell->handle->object) {
          watch(*cell->handle->object, *conn);
          outcome = Outcome::Subscribed;
        } else {
          outcome = Outcome::Missing;
        }
      }
    }
    RedisModule_CloseKey(k);
  }
  if (outcome != Outcome::Subscribed && !conn->ended) {
    g_runtime->pending.add(key, conn);
    if (std::find(conn->pending.begin(), conn->pending.end(), key) == conn->pending.end())
      conn->pending.push_back(key);
  }
  RedisModule_ThreadSafeContextUnlock(lock_ctx);
  RedisModule_FreeThreadSafeContext(ctx);
  // Records that watch() took from the queue go out now, outside the lock.
  send_all_gathered(*g_runtime);

  if (outcome == Outcome::Missing)
    kServerLog.error("Subscription failed: key '" + key + "' does not exist");
  else if (outcome == Outcome::WrongType)
    kServerLog.error("Subscription failed: key '" + key + "' has wrong datatype");
}

// Reads subscription requests and subscribes their keys, in order, until the stream ends, a
// request fails to decode or the connection is ended.
awaitable<void> subscribe_task(std::shared_ptr<Connection> conn) {
  // However the task ends (a failure included), the connection leaves every watch before it can
  // be freed: a watch holds plain pointers.
  struct EndOnExit {
    Connection& conn;
    ~EndOnExit() {
      std::lock_guard serving(g_runtime->serve);
      end_connection(conn);
    }
  } end_on_exit{*conn};
  RedisModuleCtx* lock_ctx = RedisModule_GetDetachedThreadSafeContext(g_runtime->module_ctx);
  std::string buffer;
  buffer.reserve(kInitialReceiveBuffer);
  std::vector<char> chunk(kInitialReceiveBuffer);
  while (!conn->ended) {
    auto [ec, n] =
        co_await conn->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (conn->ended) break;
    if (ec) {
      // End of stream (normal with an empty buffer, a cut message otherwise) or a read failure.
      std::lock_guard serving(g_runtime->serve);
      end_connection(*conn);
      break;
    }
    buffer.append(chunk.data(), n);
    if (n == chunk.size()) chunk.resize(chunk.size() * 2);
    bool protocol_error = false;
    while (!buffer.empty()) {
      auto result = decode_subscription(buffer);
      if (std::holds_alternative<NeedMore>(result)) break;
      if (std::holds_alternative<ProtocolError>(result)) {
        protocol_error = true;
        break;
      }
      std::lock_guard serving(g_runtime->serve);
      for (const auto& key : std::get<std::vector<std::string>>(result)) {
        if (conn->ended) break;
        subscribe_key(lock_ctx, key, conn);
      }
    }
    if (protocol_error) {
      std::lock_guard serving(g_runtime->serve);
      end_connection(*conn);
    }
  }
  RedisModule_FreeThreadSafeContext(lock_ctx);
}

awaitable<void> accept_loop(stream_protocol::acceptor acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      // Running out of descriptors and the like: try again a little later.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    error_code ignored;
    // Sends are tried at once and never wait: what the socket does not take waits for room.
    conn->socket.non_blocking(true, ignored);
    conn->ready.reserve(kInitialSendBuffer);
    asio::co_spawn(g_runtime->io, subscribe_task(std::move(conn)), log_task_failure);
  }
}

// The object under `name` (in the context of a keyspace event) is a dictionary object.
bool holds_object(RedisModuleCtx* ctx, const std::string& name) {
  const odstore::StoreServices* services =
      odstore::client::bind_store_services(ctx) ? odstore::client::store_services() : nullptr;
  if (!services) return false;
  // A string of our own: the event's may live on the loader's stack, and opening a key keeps a
  // reference to its name.
  RedisModuleString* key = RedisModule_CreateString(nullptr, name.data(), name.size());
  auto* k = static_cast<RedisModuleKey*>(RedisModule_OpenKey(ctx, key, REDISMODULE_READ));
  RedisModule_FreeString(nullptr, key);
  if (!k) return false;
  const bool object = RedisModule_KeyType(k) == REDISMODULE_KEYTYPE_MODULE &&
                      RedisModule_ModuleTypeGetType(k) == services->index_type;
  RedisModule_CloseKey(k);
  return object;
}

// A key was created or loaded (server's main thread): connections that asked for it while it
// named no object are ended, so that their clients subscribe again and find the object.
int on_key_appeared(RedisModuleCtx* ctx, int, const char*, RedisModuleString* key) noexcept {
  Runtime* rt = g_runtime;
  if (!rt || !rt->pending.any()) return REDISMODULE_OK;
  try {
    std::size_t length = 0;
    const char* bytes = RedisModule_StringPtrLen(key, &length);
    const std::string name(bytes, length);
    if (!rt->pending.waits(name) || !holds_object(ctx, name)) return REDISMODULE_OK;
    auto waiting = rt->pending.take(name);
    if (waiting.empty()) return REDISMODULE_OK;
    asio::post(rt->io, [waiting = std::move(waiting)] {
      std::lock_guard serving(g_runtime->serve);
      for (const auto& w : waiting)
        if (const auto conn = w.lock()) end_connection(*conn);
    });
  } catch (...) {
    kServerLog.error("Following a new key failed",
                     logging::field("err", logging::current_exception_text()));
  }
  return REDISMODULE_OK;
}

}  // namespace

bool start_server(RedisModuleCtx* module_ctx, const std::string& path) {
  if (!g_runtime) {
    g_runtime = new Runtime();
    g_runtime->module_ctx = RedisModule_GetDetachedThreadSafeContext(module_ctx);
    g_runtime->main_thread = std::this_thread::get_id();
    g_runtime->records.set_waker({&on_queued, nullptr});
    g_runtime->worker = std::thread([runtime = g_runtime] {
      common::name_this_thread("changecast");
      common::run_until_stopped(runtime->io, [] {
        if (const auto admitted = kServerLog.admit(logging::Level::Error, handler_failure_lines))
          kServerLog.error("A handler failed",
                           logging::field("err", logging::current_exception_text()), admitted);
      });
    });
    // The runtime serves until the server process exits; nothing ever joins its thread.
    g_runtime->worker.detach();
  }

  std::error_code removed;
  std::filesystem::remove(path, removed);

  error_code ec;
  stream_protocol::acceptor acceptor(g_runtime->io);
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
  // Set the mode before listening, so nobody else can connect in between.
  if (!ec && ::chmod(path.c_str(), kSocketMode) != 0)
    ec = error_code(errno, boost::system::system_category());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    kLog.error("Failed to bind socket '" + path + "'", logging::field("err", ec.message()));
    return false;
  }
  asio::co_spawn(g_runtime->io, accept_loop(std::move(acceptor)), log_task_failure);
  return true;
}

bool follow_new_keys(RedisModuleCtx* module_ctx) {
  return RedisModule_SubscribeToKeyspaceEvents(module_ctx,
                                               REDISMODULE_NOTIFY_NEW | REDISMODULE_NOTIFY_LOADED,
                                               on_key_appeared) == REDISMODULE_OK;
}

bool follow_event_loop(RedisModuleCtx* module_ctx) {
  if (RedisModule_SubscribeToServerEvent(module_ctx, RedisModuleEvent_Loading, follow_loading) !=
      REDISMODULE_OK)
    return false;
  if (RedisModule_SubscribeToServerEvent(module_ctx, RedisModuleEvent_EventLoop,
                                         hand_out_before_sleep) == REDISMODULE_OK)
    return true;
  unfollow_event_loop(module_ctx);
  return false;
}

void unfollow_event_loop(RedisModuleCtx* module_ctx) {
  RedisModule_SubscribeToServerEvent(module_ctx, RedisModuleEvent_EventLoop, nullptr);
  RedisModule_SubscribeToServerEvent(module_ctx, RedisModuleEvent_Loading, nullptr);
}

}  // namespace changecast
