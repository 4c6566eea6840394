#include "common/asio/runtime.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/asio/polling_loop.hpp"

namespace common {

Runtime::Runtime(RuntimeOptions options)
    : keep_looking_(options.keep_looking),
      log_name_(std::move(options.log_target)),
      io_(static_cast<int>(std::max<std::size_t>(options.threads, 1))) {}

odstore::Result<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  const std::size_t count = std::max<std::size_t>(options.threads, 1);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(std::move(options)));
    runtime->threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      runtime->threads_.emplace_back([rt = runtime.get()] { rt->run(); });
    }
  } catch (const std::exception& e) {
    if (runtime) runtime->join();
    return odstore::fail(std::string(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  join();
}

void Runtime::run() noexcept {
  run_polling(io_, keep_looking_, [this] { log_.error(logging::current_exception_text()); });
}

void Runtime::join() noexcept {
  stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace common
