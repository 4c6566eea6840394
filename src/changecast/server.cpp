#include "server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_map>

#include "changecast/protocol.hpp"
#include "common/asio/run_loop.hpp"
#include "common/thread_name.hpp"
#include "common/log/log.hpp"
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

struct Connection;

// Every watched object holds one observer of the runtime's single queue, whatever the number of
// connections that watch it: a write costs its writer one send. The runtime keeps, per observer
// (its token), the connections that watch the object and copies each record to their queues.
// One queue keeps the records of all objects in the order of their writes.
struct Watch {
  std::shared_ptr<odstore::ObserverToken> token;
  std::vector<Connection*> connections;
};

// The runtime: one worker thread serving every connection. Created once per process and never
// shut down; its thread runs for the life of the server process. Everything but the atomics is
// touched on the runtime's thread only.
struct Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread worker;
  // A detached context of this module: connections make their own lock contexts from it.
  RedisModuleCtx* module_ctx = nullptr;

  odstore::NotificationReceiver records;
  std::atomic<bool> dispatch_posted{false};
  std::unordered_map<std::uint64_t, Watch> watches;  // by token id
  std::uint64_t last_token_id = 0;
  std::vector<odstore::QueuedNotification> drained;
};
Runtime* g_runtime = nullptr;

struct Connection {
  explicit Connection(stream_protocol::socket s)
      : socket(std::move(s)), writer_idle(socket.get_executor()) {
    writer_idle.expires_at(asio::steady_timer::time_point::max());
  }

  // The connection's shared cancellation: ends both of its tasks.
  void cancel() {
    if (cancelled) return;
    cancelled = true;
    error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.cancel(ignored);
    writer_idle.cancel();
  }

  stream_protocol::socket socket;
  // notify_task waits on this timer while the connection has nothing to send.
  asio::steady_timer writer_idle;
  std::vector<odstore::NotificationRef> outgoing;
  std::vector<std::uint64_t> watching;  // token ids
  bool cancelled = false;
};

// Copies drained records to the connections that watch each object, and wakes their writers.
void fan_out(Runtime& rt) {
  for (auto& item : rt.drained) {
    auto it = rt.watches.find(item.tag);
    if (it == rt.watches.end() || it->second.connections.empty()) continue;
    // One shared record for every connection that watches the object.
    auto record = std::make_shared<const odstore::Notification>(std::move(item.record));
    for (Connection* conn : it->second.connections) {
      if (conn->outgoing.empty()) conn->writer_idle.cancel();
      conn->outgoing.push_back(record);
    }
  }
  rt.drained.clear();
}

// Runs on the runtime. While records keep coming it looks again after each round, so writers
// need not wake it (a writer only posts a dispatch when the runtime went idle); when a round
// finds the queue empty it goes idle.
void dispatch() {
  Runtime& rt = *g_runtime;
  rt.drained.clear();
  rt.records.drain(rt.drained);
  if (rt.drained.empty()) {
    rt.dispatch_posted.store(false);
    // A record queued before the flag went down posted nothing: look once more.
    rt.records.drain(rt.drained);
    if (rt.drained.empty()) return;
    if (rt.dispatch_posted.exchange(true)) {
      // A writer posted a dispatch meanwhile; that one goes on looking.
      fan_out(rt);
      return;
    }
  }
  fan_out(rt);
  asio::post(rt.io, dispatch);
}

// The queue's waker: called by a writer (any thread) when the queue becomes non-empty. Posts a
// dispatch only when the runtime is idle.
void on_queued(void*) noexcept {
  if (g_runtime->dispatch_posted.load(std::memory_order_relaxed)) return;
  if (!g_runtime->dispatch_posted.exchange(true)) {
    try {
      asio::post(g_runtime->io, dispatch);
    } catch (...) {
      g_runtime->dispatch_posted.store(false);
    }
  }
}

// Adds the connection to the object's watch, creating the watch (and placing its observer in
// the object) when the object has none. The caller holds the object's mutex; runs on the runtime.
void watch(odstore::DictionaryObject& object, Connection* conn) {
  Runtime& rt = *g_runtime;
  // Every write accepted before this subscription has queued its record by now (the caller holds
  // the global lock and the object's mutex): hand those to the watchers they belong to first, so
  // the new watcher hears only later writes.
  rt.records.drain(rt.drained);
  fan_out(rt);
  for (const auto& observer : object.observers()) {
    if (!observer.feeds(rt.records) || observer.is_closed()) continue;
    auto it = rt.watches.find(observer.tag());
    if (it == rt.watches.end()) continue;
    auto& connections = it->second.connections;
    if (std::find(connections.begin(), connections.end(), conn) == connections.end()) {
      connections.push_back(conn);
      conn->watching.push_back(observer.tag());
    }
    return;
  }
  const std::uint64_t id = ++rt.last_token_id;
  auto token = std::make_shared<odstore::ObserverToken>(id);
  object.add_observer(rt.records.observer(token));
  conn->watching.push_back(id);
  rt.watches.emplace(id, Watch{std::move(token), {conn}});
}

// Removes an ended connection from its watches; a watch nobody uses any more closes its
// observer, which leaves the object at the object's next subscription.
void unwatch_all(Connection* conn) {
  Runtime& rt = *g_runtime;
  for (const std::uint64_t id : conn->watching) {
    auto it = rt.watches.find(id);
    if (it == rt.watches.end()) continue;
    std::erase(it->second.connections, conn);
    if (it->second.connections.empty()) {
      it->second.token->closed.store(true);
      rt.watches.erase(it);
    }
  }
  conn->watching.clear();
  conn->outgoing.clear();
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

// Makes the connection watch the object under `key`, under the server's global lock.
void subscribe_key(RedisModuleCtx* lock_ctx, const std::string& key, Connection* conn) {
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
          watch(*cell->handle->object, conn);
          outcome = Outcome::Subscribed;
        } else {
          outcome = Outcome::Missing;
        }
      }
    }
    RedisModule_CloseKey(k);
  }
  RedisModule_ThreadSafeContextUnlock(lock_ctx);
  RedisModule_FreeThreadSafeContext(ctx);

  if (outcome == Outcome::Missing)
    kServerLog.error("Subscription failed: key '" + key + "' does not exist");
  else if (outcome == Outcome::WrongType)
    kServerLog.error("Subscription failed: key '" + key + "' has wrong datatype");
}

// Reads subscription requests and subscribes their keys, in order, until the stream ends, a
// request fails to decode or the connection is cancelled.
awaitable<void> subscribe_task(std::shared_ptr<Connection> conn) {
  RedisModuleCtx* lock_ctx = RedisModule_GetDetachedThreadSafeContext(g_runtime->module_ctx);
  std::string buffer;
  buffer.reserve(kInitialReceiveBuffer);
  std::vector<char> chunk(kInitialReceiveBuffer);
  while (!conn->cancelled) {
    auto [ec, n] =
        co_await conn->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (conn->cancelled) break;
    if (ec) {
      // End of stream (normal with an empty buffer, a cut message otherwise) or a read failure.
      conn->cancel();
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
      for (const auto& key : std::get<std::vector<std::string>>(result)) {
        if (conn->cancelled) break;
        subscribe_key(lock_ctx, key, conn.get());
      }
    }
    if (protocol_error) conn->cancel();
  }
  RedisModule_FreeThreadSafeContext(lock_ctx);
}

// Sends what the connection's watches collected, in batches of at most 200, each written
// completely before the next is taken.
awaitable<void> notify_task(std::shared_ptr<Connection> conn) {
  std::vector<odstore::NotificationRef> sending;
  std::size_t next = 0;
  std::string out;
  out.reserve(kInitialSendBuffer);
  while (!conn->cancelled) {
    if (next == sending.size()) {
      sending.clear();
      next = 0;
      sending.swap(conn->outgoing);
    }
    if (sending.empty()) {
      co_await conn->writer_idle.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    const std::size_t count = std::min(kMaxBatch, sending.size() - next);
    out.clear();
    encode_batch(out, sending.data() + next, count);
    next += count;
    auto [ec, written] =
        co_await asio::async_write(conn->socket, asio::buffer(out), asio::as_tuple(use_awaitable));
    if (ec) conn->cancel();
  }
  // What was still queued is dropped; watches nobody uses any more close their observers.
  unwatch_all(conn.get());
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
    asio::co_spawn(g_runtime->io, subscribe_task(conn), log_task_failure);
    asio::co_spawn(g_runtime->io, notify_task(conn), log_task_failure);
  }
}

}  // namespace

bool start_server(RedisModuleCtx* module_ctx, const std::string& path) {
  if (!g_runtime) {
    g_runtime = new Runtime();
    g_runtime->module_ctx = RedisModule_GetDetachedThreadSafeContext(module_ctx);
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

}  // namespace changecast
