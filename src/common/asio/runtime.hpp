// A daemon's asynchronous runtime: the threads that run every task of the daemon (sockets, timers,
// serial lines, CAN sockets and the Redis connection included) on one io_context.
//
// Each thread may look for more work for a while after its last handler before it sleeps in the
// reactor: when the next step of a chain usually comes within microseconds (the Redis reply to a
// command just sent, the next request of a polling master), finding the thread awake is cheaper
// than waking it. Where events come steadily but far apart (a CAN frame every hundred
// microseconds), looking after each one would keep a core busy; such a daemon looks for no time
// at all and its threads sleep in the reactor as soon as they run out of work.
#pragma once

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
#include "odstore/result.hpp"

namespace common {

// What every task of a daemon runs on.
using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
  // Threads that run the loop (at least one).
  std::size_t threads = 1;
  // How long a thread keeps looking for work after its last handler before it sleeps; zero: it
  // never polls.
  std::chrono::microseconds keep_looking{0};
  // The log target of a handler that throws.
  std::string log_target;
};

class Runtime {
 public:
  // Starts the threads. Fails with the system's reason when the loop or a thread cannot be set
  // up; threads already started are then stopped and joined.
  static odstore::Result<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options);

  // Stops the loop and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return io_.get_executor(); }
  std::size_t threads() const noexcept { return threads_.size(); }
  // Ends the threads after the handlers they are running; pending tasks are abandoned.
  void stop() noexcept { io_.stop(); }

 private:
  explicit Runtime(RuntimeOptions options);
  // Until stop(). A handler that throws (the tasks catch their own failures, so nothing should)
  // is logged and the loop goes on.
  void run() noexcept;
  void join() noexcept;

  const std::chrono::microseconds keep_looking_;
  const std::string log_name_;
  const logging::Target log_{log_name_};
  // Given the number of threads as its concurrency hint: with one, Asio never wakes another.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace common
