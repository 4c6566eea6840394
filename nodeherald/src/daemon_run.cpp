/*
 * Starts every task of one CAN interface on the caller's executor and waits until they have all
 * ended. TaskSet co_spawns each task with a cancellation signal of its own. Each completion puts
 * the task's index and any exception on a shared concurrent channel, which wait drains while
 * counting the tasks down. The first exception is logged and a terminal cancellation is posted to
 * every task, and wait then goes on until all of them have reported. run_daemon moves the daemon's
 * receivers into the task lambdas and starts NMT through Nmt::start, outside the task set.
 */
#include "daemon_run.hpp"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "database_event_handler.hpp"
#include "emcy.hpp"
#include "frame_counter.hpp"
#include "heartbeat.hpp"
#include "message_broker.hpp"
#include "nmt.hpp"
#include "pdo.hpp"
#include "sdo.hpp"
#include "timer_manager.hpp"

namespace nodeherald {

namespace asio = boost::asio;

namespace {

constexpr logging::Target kLog("nodeherald::daemon");

// Tasks started together and ended together. The daemon's runtime runs one thread, so the tasks
// already run one step at a time and a cancellation posted to the executor is emitted between
// two steps of the task it ends: no strand is needed, and none is paid for on every frame.
class TaskSet {
 public:
  explicit TaskSet(const common::Executor& executor) : executor_(executor) {}

  template <class Function>
  void spawn(std::string name, Function function) {
    auto task = std::make_unique<Task>(executor_, std::move(name));
    // The index is the vector's size before push_back, so when wait looks up tasks_[index] it
    // finds this task.
    const std::size_t index = tasks_.size();
    // co_spawn calls the function to get the awaitable. bind_cancellation_slot ties the task's
    // signal to the coroutine, so a later emit reaches whatever the task is awaiting at that
    // moment.
    asio::co_spawn(task->executor, std::move(function),
                   asio::bind_cancellation_slot(
                       task->signal.slot(), [done = done_, index](std::exception_ptr failure) {
                         // The error code is always empty here. try_send does not suspend, and it
                         // succeeds only while the channel's buffer has room for this completion.
                         done->try_send(boost::system::error_code{}, index, failure);
                       }));
    tasks_.push_back(std::move(task));
  }

  // Until every task has ended; the first that ends with an exception cancels the others.
  asio::awaitable<void> wait(std::string_view interface) {
    // Counts only the tasks spawned before wait starts.
    std::size_t running = tasks_.size();
    bool cancelled = false;
    while (running > 0) {
      auto [error, index, failure] =
          co_await done_->async_receive(asio::as_tuple(asio::use_awaitable));
      // Only a failing receive (the channel closed or wait itself cancelled) gives an error. The
      // loop then ends without waiting for the tasks still running.
      if (error) break;
      --running;
      // A task that ends without an exception cancels nothing. Once cancelled is set, later
      // failures, usually the cancelled tasks themselves, are counted but not logged.
      if (!failure || cancelled) continue;
      kLog.error("A task of the CAN interface " + std::string(interface) + " failed, task " +
                 tasks_[index]->name + ", error " + failure_text(failure) +
                 ". Its other tasks are stopped.");
      cancelled = true;
      // Every task is signalled, including those that have already ended. For those, no handler is
      // attached to the slot, so the emit does nothing.
      for (auto& task : tasks_)
        asio::post(task->executor,
                   [signal = &task->signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t,
                                                           std::exception_ptr)>;
  struct Task {
    Task(const common::Executor& executor, std::string name)
        : executor(executor), name(std::move(name)) {}
    common::Executor executor;
    asio::cancellation_signal signal;
    std::string name;
  };

  // Rethrows so that current_exception_text, which reads the exception being handled, can describe
  // it.
  static std::string failure_text(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      return logging::current_exception_text();
    }
  }

  // Declared before done_, whose initializer uses it: members are initialized in declaration
  // order.
  common::Executor executor_;
  // Room for every task's end, so that no completion ever waits.
  std::shared_ptr<Done> done_ = std::make_shared<Done>(executor_, 64);
  // Held by unique_ptr so that each Task keeps its address when the vector grows. The bound slot
  // and the posted lambdas both refer to task->signal.
  std::vector<std::unique_ptr<Task>> tasks_;
};

// The SDO server's object index to object key: ODWEAVE merged with CANOPEN_SYSTEM_MAPPINGS, the
// latter winning where both map an index.
std::map<std::uint16_t, std::string> sdo_index_map(const common::RwLocked<CacheStorage>& cache) {
  // The copy is made under the cache's read lock. For example, if odweave maps index 0x1000 to "a"
  // and keys_by_index maps it to "b", the result holds "b".
  return cache.read([](const CacheStorage& storage) {
    std::map<std::uint16_t, std::string> keys = storage.odweave;
    for (const auto& [index, key] : storage.keys_by_index) keys[index] = key;
    return keys;
  });
}

}  // namespace

// daemon is taken by value, and its receivers are moved out into the task lambdas. Senders, the
// connection and the shared state are copied into each task that uses them.
asio::awaitable<void> run_daemon(Daemon daemon, ListenerReceivers receivers, SharedCache cache) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string interface = daemon.interface_name;
  TaskSet tasks(executor);

  tasks.spawn("frame counter",
              [events = std::move(daemon.frame_count_receiver), counters = daemon.frame_counters,
               connection = daemon.connection]() mutable {
                return FrameCounter::run(std::move(events), counters, connection);
              });
  // Not a member of the task set, so wait neither counts NMT's end nor cancels it.
  Nmt::start(
      Nmt(daemon.connection, daemon.node_id, daemon.nmt_state, cache, daemon.frame_count_sender,
          std::move(daemon.nmt_receiver), daemon.tx_sender, std::move(receivers.followed_again)),
      executor);
  // Installed before the receive loop is spawned.
  daemon.broker->set_emcy_handler(&Emcy::log_received);
  tasks.spawn("message broker receive", [broker = daemon.broker, socket = daemon.socket] {
    return MessageBroker::run_receive(broker, socket);
  });
  tasks.spawn("message broker transmit",
              [batches = std::move(daemon.tx_receiver), socket = daemon.socket,
               counts = daemon.frame_count_sender]() mutable {
                return MessageBroker::run_transmit(std::move(batches), socket, counts);
              });
  const PdoContext pdo{daemon.connection, cache, daemon.nmt_state, daemon.tx_sender};
  // Shared by the RPDO reception task and the SYNC RPDO task.
  const auto pending = std::make_shared<PendingSyncWrites>();
  // Each subscribe_sync call gives a separate subscription, one here and one for the SYNC RPDO
  // task.
  tasks.spawn("SYNC TPDO", [pdo, sync = daemon.broker->subscribe_sync()]() mutable {
    return Pdo::run_sync_tpdo(pdo, std::move(sync));
  });
  tasks.spawn("event TPDO", [pdo, changes = std::move(receivers.tpdo)]() mutable {
    return Pdo::run_event_tpdo(pdo, std::move(changes));
  });
  tasks.spawn("TPDO event timers",
              [manager = TimerManager(pdo, std::move(receivers.timer_cancel))]() mutable {
                return TimerManager::run(std::move(manager));
              });
  tasks.spawn("RPDO reception", [pdo, frames = std::move(daemon.pdo_receiver), pending]() mutable {
    return Pdo::run_rpdo_receive(pdo, std::move(frames), pending);
  });
  tasks.spawn("SYNC RPDO", [pdo, sync = daemon.broker->subscribe_sync(), pending]() mutable {
    return Pdo::run_sync_rpdo(pdo, std::move(sync), pending);
  });
  tasks.spawn("RPDO event timer", [pdo] { return Pdo::run_rpdo_event_timer(pdo); });
  auto sdo = std::make_shared<Sdo>(daemon.connection, std::move(daemon.sdo_receiver),
                                   daemon.tx_sender, daemon.node_id);
  // The index map is built once, from the cache as it is at start-up.
  sdo->set_index_map(sdo_index_map(*cache));
  tasks.spawn("SDO server", [sdo = std::move(sdo)] { return Sdo::run(sdo); });
  tasks.spawn("heartbeat producer",
              [producer = HeartbeatProducer(daemon.node_id, daemon.nmt_state, daemon.tx_sender)] {
                return producer.run();
              });
  tasks.spawn("settings changes",
              [handler = DatabaseEventHandler(std::move(receivers.message), daemon.interface_index,
                                              daemon.node_id, cache)]() mutable {
                return DatabaseEventHandler::run(std::move(handler));
              });

  tasks.spawn("emergency",
              [emcy = std::make_shared<Emcy>(daemon.connection, daemon.nmt_state, daemon.node_id),
               changes = std::move(receivers.tpdo_emcy), tx = daemon.tx_sender]() mutable {
                return Emcy::run(emcy, std::move(changes), tx);
              });

  co_await tasks.wait(interface);
  // Logged as an error even when every task ended without an exception.
  kLog.error("Every task of the CAN interface " + interface + " has ended");
}

}  // namespace nodeherald
