// How the change listener reaches a worker that a trigger subindex wakes: the sender of the
// worker's current trigger channel. The listener sends through it under the read lock, waiting
// while the channel is full; the worker puts a fresh sender in under the write lock when its body
// starts, so it waits until a send in progress is done.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "workers/common/async_rw_lock.hpp"
#include "workers/common/channel.hpp"

namespace regrelay {

// A trigger carries no data.
struct TriggerEvent {};

// Room in a trigger channel.
inline constexpr std::size_t kTriggerQueueCapacity = 50;

class TriggerSlot {
 public:
  // A slot whose sender has no receiver: events are dropped until a worker renews it.
  TriggerSlot() = default;

  // Sends one event, waiting while the channel is full. False when the worker's receiver is gone:
  // the event is dropped.
  boost::asio::awaitable<bool> send();
  // Puts `sender` in the slot; the previous one is dropped.
  boost::asio::awaitable<void> replace(Sender<TriggerEvent> sender);
  // A fresh trigger channel for a starting body: its sender goes into the slot, its receiver is
  // returned.
  boost::asio::awaitable<Receiver<TriggerEvent>> renew(
      const boost::asio::any_io_executor& executor);

 private:
  AsyncRwLocked<Sender<TriggerEvent>> sender_;
};

}  // namespace regrelay
