// The frame every worker kind shares: the worker object behind WorkerControl, which owns the
// body task of its worker, starts and stops it, logs how it ended and hands the status writer
// the worker's status changes.
//
// A kind plugs into the frame with a type that names its context and its body:
//
//   struct SerialClientKind {
//     using Context = SerialClientContext;  // derives from WorkerFrame
//     static const logging::Target& log_target();
//     static awaitable<common::Result<void, Error>> run(std::shared_ptr<Context>,
//                                                        common::CancellationToken token);
//     static awaitable<std::vector<StatusUpdate>> take_status_updates(Context&);
//   };
//
// `run` is the body. Its token is made by `start` before the task is spawned (a `stop` that comes
// while the body is still reading its settings is not lost), so a body uses the token it is given
// and never replaces the one in the context. It sets `running` once its resources are up and
// clears it in its wind-down. `take_status_updates` builds one update per status record of the
// kind, in the kind's order, even when a record has no changes.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/asio/cancellation_token.hpp"
#include "common/log/log.hpp"
#include "common/result.hpp"
#include "database/records.hpp"
#include "error.hpp"
#include "workers/common/async_mutex.hpp"
#include "workers/common/oneshot.hpp"
#include "workers/common/worker_control.hpp"

namespace regrelay {

// The fields of a worker context that the frame itself uses; each kind's context derives from it.
struct WorkerFrame {
  // Whether the body has its resources up: written by the body task only.
  std::atomic<bool> running{false};
  // Set whenever the body writes a state code; consumed by take_status_updates once the worker
  // has stopped.
  std::atomic<bool> status_changed{false};
  // The cancellation token of the current (or last) body task.
  AsyncLocked<common::CancellationToken> token;
};

// Logs "Worker Panicked: " and `text` at ERROR.
void log_worker_panic(const logging::Target& log, std::string_view text) noexcept;

// start, stop and the common take_status_updates rule, independent of the kind.
class WorkerBase : public WorkerControl {
 public:
  bool is_running() const override;
  // Ends a running body task first (logging its panic, if any), then spawns a new one.
  boost::asio::awaitable<void> start() override;
  // Cancels the body's token and waits for the task to end; at once when there is no task.
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<std::optional<std::vector<StatusUpdate>>> take_status_updates() override;

 protected:
  WorkerBase(boost::asio::any_io_executor executor, std::shared_ptr<WorkerFrame> frame,
             const logging::Target& log);

  // The body task: runs the body with `token` and logs an error it returns. It must hold its own
  // reference to the context, never one to the worker object.
  virtual boost::asio::awaitable<void> body_task(common::CancellationToken token) = 0;
  // Step 3 of the rule: one update per status record, in the kind's order.
  virtual boost::asio::awaitable<std::vector<StatusUpdate>> collect_status_updates() = 0;

 private:
  // What the join handle yields: the task's exception, null when it ended normally; nothing when
  // the task was destroyed before it ended.
  using TaskEnd = OneshotReceiver<std::exception_ptr>;

  boost::asio::awaitable<void> cancel_current_token();
  // With `task` locked: cancel the running task's token, await its end, log a panic, clear.
  boost::asio::awaitable<void> finish_task(std::optional<TaskEnd>& task);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<WorkerFrame> frame_;
  const logging::Target& log_;
  AsyncLocked<std::optional<TaskEnd>> task_;
};

template <class Kind>
concept WorkerKind = std::derived_from<typename Kind::Context, WorkerFrame> &&
    requires(std::shared_ptr<typename Kind::Context> shared, typename Kind::Context& context,
             common::CancellationToken token) {
  { Kind::log_target() } -> std::same_as<const logging::Target&>;
  { Kind::run(shared, token) } -> std::same_as<boost::asio::awaitable<common::Result<void, Error>>>;
  {
    Kind::take_status_updates(context)
    } -> std::same_as<boost::asio::awaitable<std::vector<StatusUpdate>>>;
};

template <WorkerKind Kind>
class Worker final : public WorkerBase {
 public:
  using Context = typename Kind::Context;

  // `executor` is the daemon's runtime, where the body tasks run.
  Worker(boost::asio::any_io_executor executor, std::shared_ptr<Context> context)
      : WorkerBase(std::move(executor), context, Kind::log_target()),
        context_(std::move(context)) {}

  const std::shared_ptr<Context>& context() const noexcept { return context_; }

 private:
  boost::asio::awaitable<void> body_task(common::CancellationToken token) override {
    return run_body(context_, std::move(token));
  }
  boost::asio::awaitable<std::vector<StatusUpdate>> collect_status_updates() override {
    return Kind::take_status_updates(*context_);
  }

  static boost::asio::awaitable<void> run_body(std::shared_ptr<Context> context,
                                               common::CancellationToken token) {
    // A body that throws never reaches its wind-down: the worker must still read as stopped, so
    // that its enable switch can start it again.
    struct StoppedOnExit {
      WorkerFrame& frame;
      ~StoppedOnExit() { frame.running.store(false); }
    } stopped_on_exit{*context};
    auto result = co_await Kind::run(context, std::move(token));
    if (!result.ok()) log_worker_panic(Kind::log_target(), result.error().message);
  }

  std::shared_ptr<Context> context_;
};

template <WorkerKind Kind>
std::shared_ptr<Worker<Kind>> make_worker(boost::asio::any_io_executor executor,
                                          std::shared_ptr<typename Kind::Context> context) {
  return std::make_shared<Worker<Kind>>(std::move(executor), std::move(context));
}

}  // namespace regrelay
