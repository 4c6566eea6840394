/*
 * Builds a pool of threads, each running its own io_context until stopped, and a Places registry
 * that steers long-lived tasks to the loop holding the fewest. create makes every loop and
 * executor, then Places, then one thread per loop. The destructor joins all threads before it
 * shuts any loop down.
 */
#include "common/asio/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/asio/run_loop.hpp"
#include "common/thread_name.hpp"

namespace common {

// Counts the CPUs in this process's affinity mask; if that call fails or reports none, it falls
// back to hardware_concurrency, which may be 0 and is therefore clamped to 1.
std::size_t processor_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

// ---- Places -------------------------------------------------------------------------------

Places::Place::Place(Place&& other) noexcept
    : places_(std::move(other.places_)),
      index_(other.index_),
      executor_(std::move(other.executor_)) {}

Places::Place& Places::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // Gives back the slot this Place held before taking the other's; the moved-from Place is left
    // with a null places_, so its destructor decrements nothing.
    release();
    places_ = std::move(other.places_);
    index_ = other.index_;
    executor_ = std::move(other.executor_);
  }
  return *this;
}

Places::Place::~Place() {
  release();
}

void Places::Place::release() noexcept {
  // Relaxed is enough because the counts only steer placement and guard no other data.
  if (places_) places_->held_[index_].fetch_sub(1, std::memory_order_relaxed);
  places_.reset();
}

Places::Places(std::vector<Executor> executors)
    : executors_(std::move(executors)),
      held_(new std::atomic<std::size_t>[std::max<std::size_t>(executors_.size(), 1)]) {
  for (std::size_t i = 0; i < executors_.size(); ++i) held_[i].store(0);
}

std::shared_ptr<Places> Places::create(std::vector<Executor> executors) {
  return std::shared_ptr<Places>(new Places(std::move(executors)));
}

Places::Place Places::take() {
  // Two tasks placed at the same moment may both pick the same thread: the counts only steer.
  if (executors_.empty()) return Place();
  std::size_t best = 0;
  // Linear scan with a strict <: counts 2,1,1 pick index 1, the first of the equals.
  std::size_t fewest = held_[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < executors_.size(); ++i) {
    const std::size_t n = held_[i].load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      best = i;
    }
  }
  held_[best].fetch_add(1, std::memory_order_relaxed);
  return Place(shared_from_this(), best, executors_[best]);
}

std::size_t Places::held(std::size_t index) const noexcept {
  return held_[index].load(std::memory_order_relaxed);
}

// ---- Runtime ------------------------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options) : log_name_(std::move(options.log_target)) {}

common::Result<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  // A threads value of 0 asks for one loop per usable core, so 4 CPUs in the mask give 4 loops.
  const std::size_t count = options.threads > 0 ? options.threads : processor_cores();
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(std::move(options)));
    std::vector<Executor> executors;
    for (std::size_t i = 0; i < count; ++i) {
      runtime->loops_.push_back(std::make_unique<Loop>());
      executors.push_back(runtime->loops_.back()->io.get_executor());
    }
    runtime->places_ = Places::create(std::move(executors));
    runtime->threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The raw pointers stay valid because join ends every thread before loops_ or the runtime is
      // destroyed.
      runtime->threads_.emplace_back([rt = runtime.get(), l = runtime->loops_[i].get(),
                                      name = indexed_thread_name(runtime->log_name_, i)] {
        name_this_thread(name);
        rt->run(*l);
      });
    }
  } catch (const std::exception& e) {
    // Stops the loops already made and joins the threads already started, so the unique_ptr can
    // then delete the runtime.
    if (runtime) runtime->join();
    return common::fail(std::string(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  join();
  // Every loop's pending work goes while all loops still exist; only then are they freed.
  for (auto& loop : loops_) {
    // Dropping the guard leaves the context with no artificial work; shutdown then destroys its
    // pending handlers.
    loop->work.reset();
    loop->io.shutdown();
  }
}

void Runtime::stop() noexcept {
  for (auto& loop : loops_) loop->io.stop();
}

void Runtime::run(Loop& loop) noexcept {
  run_until_stopped(loop.io, [this] { log_.error(logging::current_exception_text()); });
}

void Runtime::join() noexcept {
  stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace common
