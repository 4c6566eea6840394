// The daemon's asynchronous runtime: a pool of threads, one per processor core, that runs every
// task of the daemon (sockets, timers, serial lines and the Redis connection included).
#pragma once

#include <cstddef>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace regrelay {

// What every task of the daemon runs on.
using Executor = boost::asio::any_io_executor;

// One thread per processor core, at least one.
inline std::size_t runtime_threads() noexcept {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// Throws std::system_error when the threads cannot be started.
class Runtime {
 public:
  Runtime() : pool_(runtime_threads()) {}

  Executor executor() noexcept { return pool_.get_executor(); }
  // Ends the threads after the handlers they are running; pending tasks are abandoned.
  void stop() noexcept { pool_.stop(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace regrelay
