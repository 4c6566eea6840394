/*
 * Gives the others a way into a client worker's current request queue, kept under a read/write
 * lock. Sends and the open check hold the read lock, so many may run at once. A replacement takes
 * the write lock and waits for every send in progress.
 */
#include "workers/common/request_slot.hpp"

#include <utility>

namespace regrelay {

namespace asio = boost::asio;

asio::awaitable<bool> RequestSlot::send(ClientMessage message) {
  auto sender = co_await sender_.read();
  co_return co_await sender->send(std::move(message));
}

asio::awaitable<bool> RequestSlot::accepts_requests() {
  auto sender = co_await sender_.read();
  co_return !sender->is_closed();
}

asio::awaitable<void> RequestSlot::replace(Sender<ClientMessage> sender) {
  auto slot = co_await sender_.write();
  *slot = std::move(sender);
}

// renew is the only one here that makes a channel: its capacity is kClientQueueCapacity.
asio::awaitable<Receiver<ClientMessage>> RequestSlot::renew(const asio::any_io_executor& executor) {
  auto [sender, receiver] = make_channel<ClientMessage>(executor, kClientQueueCapacity);
  co_await replace(std::move(sender));
  co_return std::move(receiver);
}

}  // namespace regrelay
