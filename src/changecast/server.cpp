#include "server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <memory>
#include <thread>

#include "changecast/protocol.hpp"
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
constexpr std::size_t kInitialReceiveBuffer = 1024;
constexpr std::size_t kInitialSendBuffer = 8192;
// Only the server's user and group may connect.
constexpr mode_t kSocketMode = 0660;

struct Connection;

// The runtime: one worker thread serving every connection. Created once per process and never
// shut down; its thread runs for the life of the server process.
struct Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread worker;
  // A detached context of this module: connections make their own lock contexts from it.
  RedisModuleCtx* module_ctx = nullptr;
  // Wake-ups of writers, coalesced: however many connections' queues a burst of writes fills,
  // the runtime is woken once and then looks at every connection's flag.
  std::atomic<bool> wake_posted{false};
  std::vector<Connection*> connections;  // runtime thread only
};
Runtime* g_runtime = nullptr;

struct Connection {
  explicit Connection(stream_protocol::socket s)
      : socket(std::move(s)), writer_idle(socket.get_executor()) {
    writer_idle.expires_at(asio::steady_timer::time_point::max());
    g_runtime->connections.push_back(this);
  }
  ~Connection() { std::erase(g_runtime->connections, this); }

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
  // notify_task waits on this timer while its queue is empty; cancelling it wakes the task.
  asio::steady_timer writer_idle;
  std::atomic<bool> queued{false};  // set by writers, taken by the runtime
  bool cancelled = false;           // runtime thread only
};

// Runs on the runtime: wakes every connection whose queue received something.
void wake_writers() {
  g_runtime->wake_posted.store(false);
  for (Connection* conn : g_runtime->connections)
    if (conn->queued.exchange(false)) conn->writer_idle.cancel();
}

// The channel's waker: called by a writer (any thread) when a connection's queue becomes
// non-empty. It only marks the connection and posts one wake-up for the runtime.
void on_queued(void* arg) noexcept {
  static_cast<Connection*>(arg)->queued.store(true);
  if (!g_runtime->wake_posted.exchange(true)) {
    try {
      asio::post(g_runtime->io, wake_writers);
    } catch (...) {
      g_runtime->wake_posted.store(false);
    }
  }
}

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    kLog.error("Connection task failed", logging::field("err", ex.what()));
  } catch (...) {
    kLog.error("Connection task failed");
  }
}

// Makes the connection an observer of the object under `key`, under the server's global lock.
void subscribe_key(RedisModuleCtx* lock_ctx, const std::string& key,
                   const odstore::ChangeObserver& observer) {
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
          cell->handle->object->add_observer(observer);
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
awaitable<void> subscribe_task(std::shared_ptr<Connection> conn, odstore::ChangeObserver observer) {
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
        subscribe_key(lock_ctx, key, observer);
      }
    }
    if (protocol_error) conn->cancel();
  }
  RedisModule_FreeThreadSafeContext(lock_ctx);
}

// Sends what the connection's observers queued, in batches of at most 200, each written
// completely before the next is taken.
awaitable<void> notify_task(std::shared_ptr<Connection> conn,
                            odstore::NotificationChannel::Receiver receiver) {
  receiver.set_waker({&on_queued, conn.get()});
  std::vector<odstore::NotificationRef> queued;
  std::size_t next = 0;
  std::string out;
  out.reserve(kInitialSendBuffer);
  while (!conn->cancelled) {
    if (next == queued.size()) {
      queued.clear();
      next = 0;
      receiver.drain(queued);
    }
    if (queued.empty()) {
      if (receiver.senders_gone()) {
        conn->cancel();
        break;
      }
      co_await conn->writer_idle.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    const std::size_t count = std::min(kMaxBatch, queued.size() - next);
    out.clear();
    encode_batch(out, queued.data() + next, count);
    next += count;
    auto [ec, written] =
        co_await asio::async_write(conn->socket, asio::buffer(out), asio::as_tuple(use_awaitable));
    if (ec) conn->cancel();
  }
  // From now on the connection's observers count as closed, and its waker is never called.
  receiver.close();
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
    auto [sender, receiver] = odstore::NotificationChannel::make();
    asio::co_spawn(g_runtime->io, subscribe_task(conn, std::move(sender)), log_task_failure);
    asio::co_spawn(g_runtime->io, notify_task(conn, std::move(receiver)), log_task_failure);
  }
}

}  // namespace

bool start_server(RedisModuleCtx* module_ctx, const std::string& path) {
  if (!g_runtime) {
    g_runtime = new Runtime();
    g_runtime->module_ctx = RedisModule_GetDetachedThreadSafeContext(module_ctx);
    g_runtime->worker = std::thread([runtime = g_runtime] { runtime->io.run(); });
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
