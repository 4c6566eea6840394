// A thread's run of an io_context that looks for more work for a while after its last handler
// before it sleeps in the reactor. When the next handler usually comes within microseconds (the
// reply to a request just sent, the next of a stream of records), finding the thread awake is
// cheaper than waking it, for the thread itself and for the one that would have to wake it.
#pragma once

#include <chrono>
#include <exception>

#include <boost/asio/io_context.hpp>

namespace common {

// Runs `io` until it is stopped. A handler that throws is handed to `on_exception` (inside a
// catch block, so it can ask for the current exception) and the loop goes on. A `keep_looking`
// of zero never polls: the thread sleeps in the reactor whenever it has nothing to run, as with
// a plain io_context::run.
template <class OnException>
void run_polling(boost::asio::io_context& io, std::chrono::microseconds keep_looking,
                 OnException&& on_exception) noexcept {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!io.stopped()) {
    try {
      if (keep_looking <= std::chrono::microseconds::zero()) {
        io.run();  // returns when stopped (or out of work), or rethrows a handler's exception
      } else if (io.poll_one() != 0) {
        last_work = Clock::now();
      } else if (Clock::now() - last_work >= keep_looking) {
        io.run_one();
        last_work = Clock::now();
      }
    } catch (...) {
      try {
        on_exception();
      } catch (...) {
      }
    }
  }
}

}  // namespace common
