// The daemon's asynchronous runtime: the one thread that runs every task of the daemon (sockets,
// timers, serial lines and the Redis connection included).
//
// One thread: every request a server serves is a chain of short steps (read, Redis command, Redis
// reply, answer), each completed by the reactor; with several threads each step went to another
// thread, and those hand-offs cost more than the steps themselves (measured: eight threads served
// half the requests per second of one; two threads gained with eight connections and lost a
// quarter with one).
//
// For the same reason the thread looks for more work for a moment before it sleeps: the next
// step of a chain (the Redis reply to the command just sent, the next request of a polling
// master) usually comes within microseconds, and waking a sleeping thread takes longer than that.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/asio/polling_loop.hpp"
#include "common/log/log.hpp"

namespace regrelay {

// What every task of the daemon runs on.
using Executor = boost::asio::any_io_executor;

// How long the runtime's thread keeps looking for work after its last handler before it sleeps.
inline constexpr std::chrono::microseconds kKeepLooking{50};

// Throws std::system_error when the thread cannot be started.
class Runtime {
 public:
  Runtime() : thread_([this] { run(); }) {}
  ~Runtime() {
    stop();
    thread_.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return io_.get_executor(); }
  // Ends the thread after the handler it is running; pending tasks are abandoned.
  void stop() noexcept { io_.stop(); }

 private:
  // Until stop(). A handler that throws (the tasks catch their own failures, so nothing should)
  // is logged and the loop goes on.
  void run() {
    common::run_polling(io_, kKeepLooking, [] {
      logging::Target("regrelay").error(logging::current_exception_text());
    });
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace regrelay
