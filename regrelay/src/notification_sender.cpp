#include "notification_sender.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database/command_client.hpp"

namespace regrelay {

namespace asio = boost::asio;

asio::awaitable<void> run_notification_sender(std::shared_ptr<const EnableMap> enables,
                                              redis::ConnectionPtr redis) {
  constexpr std::size_t kExpectedUpdates = 100;
  std::vector<WorkerControlPtr> workers;
  workers.reserve(enables->size());
  for (const auto& [key, worker] : *enables) workers.push_back(worker);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<StatusUpdate> updates;
  for (;;) {
    // The next second starts after this cycle's write has finished.
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    updates.clear();
    updates.reserve(kExpectedUpdates);
    for (const auto& worker : workers) {
      auto taken = co_await worker->take_status_updates();
      if (!taken) continue;
      for (auto& update : *taken) updates.push_back(std::move(update));
    }
    if (updates.empty()) continue;
    // A failure is dropped: these changes are not sent again. (GCC 12 miscompiles a co_await
    // whose result is cast to void; the result is kept in a variable instead.)
    auto written = co_await database::set_subindices_batch(*redis, updates);
    static_cast<void>(written);
  }
}

}  // namespace regrelay
