// A daemon's asynchronous runtime: the threads that run every task of the daemon (sockets, timers,
// serial lines, CAN sockets and the Redis connection included), one per processor core unless
// told otherwise.
//
// Each thread runs a loop of its own. A task stays on the thread it was started on: every step of
// a chain (read, Redis command, Redis reply, answer) then runs where the one before it ran, with
// no hand-off between threads and no thread woken for it. What is not placed anywhere in
// particular runs on the first thread (executor()); tasks that work on their own for a long time,
// such as the connections a server accepts, are spread over all threads with places().
//
// Each thread sleeps in the reactor as soon as it runs out of work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log/log.hpp"
#include "common/result.hpp"

namespace common {

// What every task of a daemon runs on.
using Executor = boost::asio::any_io_executor;

// The processor cores this process may run on (its affinity), at least one.
std::size_t processor_cores() noexcept;

// Where long-lived tasks go: the thread that holds the fewest of them. A Place is held for as long
// as its task runs; dropping it gives the place back. Shared by the runtime and whoever places
// tasks, so a Place may outlive the runtime's handle.
class Places : public std::enable_shared_from_this<Places> {
 public:
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    const Executor& executor() const noexcept { return executor_; }

   private:
    friend class Places;
    Place(std::shared_ptr<Places> places, std::size_t index, Executor executor)
        : places_(std::move(places)), index_(index), executor_(std::move(executor)) {}
    void release() noexcept;

    std::shared_ptr<Places> places_;
    std::size_t index_ = 0;
    Executor executor_;
  };

  // One place per executor (at least one).
  static std::shared_ptr<Places> create(std::vector<Executor> executors);

  // The least loaded thread (the first of equals), counted as holding one more task until the
  // Place is dropped.
  Place take();
  std::size_t size() const noexcept { return executors_.size(); }
  // Tasks held on thread `index` now.
  std::size_t held(std::size_t index) const noexcept;

 private:
  explicit Places(std::vector<Executor> executors);

  const std::vector<Executor> executors_;
  std::unique_ptr<std::atomic<std::size_t>[]> held_;
};

struct RuntimeOptions {
  // Threads that run the loops; zero: one per processor core the process may run on. Only tasks
  // placed with places() run on the threads after the first.
  std::size_t threads = 1;
  // The log target of a handler that throws, and the base of the threads' names
  // ("<log_target>-<index>").
  std::string log_target;
};

class Runtime {
 public:
  // Starts the threads. Fails with the system's reason when a loop or a thread cannot be set
  // up; threads already started are then stopped and joined.
  static common::Result<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options);

  // Stops the loops and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first thread's loop: the main task and everything not placed elsewhere.
  Executor executor() noexcept { return loops_.front()->io.get_executor(); }
  // Every thread's loop, for placing long-lived tasks.
  const std::shared_ptr<Places>& places() const noexcept { return places_; }
  std::size_t threads() const noexcept { return threads_.size(); }
  // Ends the threads after the handlers they are running; pending tasks are abandoned.
  void stop() noexcept;

 private:
  // One thread's loop. Given a concurrency hint of one: Asio never wakes another thread for it.
  // An io_context whose shutdown (destroying its pending handlers and coroutine frames) can be
  // called before any loop is freed: a frame on one loop may hold the last reference to an object
  // whose socket or timer belongs to another.
  struct LoopContext : boost::asio::io_context {
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
  };
  struct Loop {
    LoopContext io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
  };

  explicit Runtime(RuntimeOptions options);
  // Until stop(). A handler that throws (the tasks catch their own failures, so nothing should)
  // is logged and the loop goes on.
  void run(Loop& loop) noexcept;
  void join() noexcept;

  const std::string log_name_;
  const logging::Target log_{log_name_};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::shared_ptr<Places> places_;
  std::vector<std::thread> threads_;
};

}  // namespace common
