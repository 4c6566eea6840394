// A thread's run of an io_context: it sleeps in the reactor whenever it has nothing to run, and
// a handler that throws never ends the thread.
#pragma once

#include <boost/asio/io_context.hpp>

namespace common {

// Runs `io` until it is stopped. A handler that throws is handed to `on_exception` (inside a
// catch block, so it can ask for the current exception) and the loop goes on.
template <class OnException>
void run_until_stopped(boost::asio::io_context& io, OnException&& on_exception) noexcept {
  while (!io.stopped()) {
    try {
      io.run();  // returns when stopped (or out of work), or rethrows a handler's exception
    } catch (...) {
      try {
        on_exception();
      } catch (...) {
      }
    }
  }
}

}  // namespace common
