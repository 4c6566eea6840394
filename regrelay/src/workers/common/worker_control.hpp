// How the rest of the daemon drives a worker: start and stop its body task, ask whether it
// runs, and collect its status changes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "database/records.hpp"

namespace regrelay {

class WorkerControl {
 public:
  virtual ~WorkerControl() = default;
  // Whether the body task has its resources up. Never blocks.
  virtual bool is_running() const = 0;
  // (Re)starts the body task: a running one is stopped first.
  virtual boost::asio::awaitable<void> start() = 0;
  // Ends the body task and waits for it.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Nothing when there is nothing to report; else one update per status object.
  virtual boost::asio::awaitable<std::optional<std::vector<StatusUpdate>>>
  take_status_updates() = 0;
};
using WorkerControlPtr = std::shared_ptr<WorkerControl>;

}  // namespace regrelay
