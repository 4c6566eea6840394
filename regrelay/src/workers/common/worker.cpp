#include "workers/common/worker.hpp"

#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

namespace regrelay {

namespace asio = boost::asio;

namespace {

// The text of a join error: how the task ended when it did not end normally.
std::string join_error_text(const std::optional<std::exception_ptr>& end) {
  if (!end) return "task was cancelled";
  try {
    std::rethrow_exception(*end);
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace

void log_worker_panic(const logging::Target& log, std::string_view text) noexcept {
  if (!log.enabled(logging::Level::Error)) return;
  try {
    log.error(fmt::format("Worker Panicked: {}", text));
  } catch (...) {
  }
}

WorkerBase::WorkerBase(asio::any_io_executor executor, std::shared_ptr<WorkerFrame> frame,
                       const logging::Target& log)
    : executor_(std::move(executor)), frame_(std::move(frame)), log_(log) {}

bool WorkerBase::is_running() const {
  return frame_->running.load();
}

asio::awaitable<void> WorkerBase::cancel_current_token() {
  auto token = co_await frame_->token.lock();
  token->cancel();
}

asio::awaitable<void> WorkerBase::finish_task(std::optional<TaskEnd>& task) {
  if (!task) co_return;
  // The token now in the context is the one this task was started with: start installs both
  // under the `task` lock. Cancelling it again covers a stop whose first cancel came before that.
  co_await cancel_current_token();
  const std::optional<std::exception_ptr> end = co_await task->receive();
  task.reset();
  if (!end || *end) log_worker_panic(log_, join_error_text(end));
}

asio::awaitable<void> WorkerBase::start() {
  co_await cancel_current_token();
  auto task = co_await task_.lock();
  co_await finish_task(*task);

  common::CancellationToken token;
  {
    auto current = co_await frame_->token.lock();
    *current = token;
  }
  auto [on_end, end] = make_oneshot<std::exception_ptr>(executor_);
  asio::co_spawn(
      executor_, body_task(std::move(token)),
      [on_end = std::move(on_end)](std::exception_ptr error) mutable { on_end.send(error); });
  task->emplace(std::move(end));
}

asio::awaitable<void> WorkerBase::stop() {
  co_await cancel_current_token();
  auto task = co_await task_.lock();
  co_await finish_task(*task);
}

asio::awaitable<std::optional<std::vector<StatusUpdate>>> WorkerBase::take_status_updates() {
  // A stopped worker reports once more after its last state change, then nothing.
  if (!frame_->running.load() && !frame_->status_changed.exchange(false)) co_return std::nullopt;
  co_return co_await collect_status_updates();
}

}  // namespace regrelay
