/*
 * Sends content-free trigger events into a worker's current trigger channel and swaps that
 * channel's sender under the write lock. renew makes a fresh channel of kTriggerQueueCapacity.
 */
#include "workers/common/trigger_slot.hpp"

#include <utility>

namespace regrelay {

namespace asio = boost::asio;

asio::awaitable<bool> TriggerSlot::send() {
  auto sender = co_await sender_.read();
  // Yields false, and the event is lost, when the channel in the slot has no receiver.
  co_return co_await sender->send(TriggerEvent{});
}

asio::awaitable<void> TriggerSlot::replace(Sender<TriggerEvent> sender) {
  auto slot = co_await sender_.write();
  *slot = std::move(sender);
}

asio::awaitable<Receiver<TriggerEvent>> TriggerSlot::renew(const asio::any_io_executor& executor) {
  auto [sender, receiver] = make_channel<TriggerEvent>(executor, kTriggerQueueCapacity);
  co_await replace(std::move(sender));
  co_return std::move(receiver);
}

}  // namespace regrelay
