// The sender of a worker's current channel, as the others reach the worker: they send through it
// under the read lock, waiting while the channel is full; the worker puts a fresh sender in under
// the write lock when its body starts, so it waits until a send in progress is done. Until the
// first start, and after the worker has wound down, sends fail at once.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/asio/async_rw_lock.hpp"
#include "common/asio/channel.hpp"

namespace regrelay {

template <class T, std::size_t Capacity>
class SenderSlot {
 public:
  // A slot whose sender has no receiver.
  SenderSlot() = default;

  // Queues `value` under the read lock, waiting while the worker's channel is full. False when
  // the channel has no receiver: the value is dropped.
  boost::asio::awaitable<bool> send(T value = T{}) {
    auto sender = co_await sender_.read();
    co_return co_await sender->send(std::move(value));
  }
  // Whether the sender now in the slot belongs to a channel that takes values.
  boost::asio::awaitable<bool> accepts_requests() {
    auto sender = co_await sender_.read();
    co_return !sender->is_closed();
  }
  // Puts `sender` in the slot under the write lock (after every send in progress); the previous
  // sender is dropped.
  boost::asio::awaitable<void> replace(common::Sender<T> sender) {
    auto slot = co_await sender_.write();
    *slot = std::move(sender);
  }
  // A fresh channel for a starting body: its sender goes into the slot, its receiver is returned.
  boost::asio::awaitable<common::Receiver<T>> renew(const boost::asio::any_io_executor& executor) {
    auto [sender, receiver] = common::make_channel<T>(executor, Capacity);
    co_await replace(std::move(sender));
    co_return std::move(receiver);
  }

 private:
  common::AsyncRwLocked<common::Sender<T>> sender_;
};

}  // namespace regrelay
