// The daemon's asynchronous runtime: the thread pool that runs every task of the daemon (sockets,
// timers, serial lines and the Redis connection included).
//
// It runs on one thread. Every request a server serves is a chain of short steps (read, Redis
// command, Redis reply, answer), each completed by the reactor; with several threads each step
// wakes another sleeping thread, and those hand-offs cost more than the steps themselves: measured
// with 8 connections, one thread served twice the requests per second of eight.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace regrelay {

// What every task of the daemon runs on.
using Executor = boost::asio::any_io_executor;

inline constexpr std::size_t kRuntimeThreads = 1;

// Throws std::system_error when the threads cannot be started.
class Runtime {
 public:
  Runtime() : pool_(kRuntimeThreads) {}

  Executor executor() noexcept { return pool_.get_executor(); }
  // Ends the threads after the handlers they are running; pending tasks are abandoned.
  void stop() noexcept { pool_.stop(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace regrelay
