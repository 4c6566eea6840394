// Where the requests for one client worker go in: the sender of the worker's current queue,
// replaced by each start of the worker. Until the first start, and after the worker has wound
// down, sends fail at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "workers/common/async_rw_lock.hpp"
#include "workers/common/channel.hpp"
#include "workers/common/client_message.hpp"

namespace regrelay {

class RequestSlot {
 public:
  // A slot whose sender has no receiver.
  RequestSlot() = default;

  // Queues `message` under the read lock, waiting while the worker's queue is full. False when
  // the queue has no receiver: the message is dropped, so its reply channel closes.
  boost::asio::awaitable<bool> send(ClientMessage message);
  // Whether the sender now in the slot belongs to a queue that accepts requests.
  boost::asio::awaitable<bool> accepts_requests();
  // Puts `sender` in the slot under the write lock (after every send in progress); the previous
  // sender is dropped.
  boost::asio::awaitable<void> replace(Sender<ClientMessage> sender);
  // A fresh queue for a starting worker: its sender goes into the slot, its receiver is returned.
  boost::asio::awaitable<Receiver<ClientMessage>> renew(
      const boost::asio::any_io_executor& executor);

 private:
  AsyncRwLocked<Sender<ClientMessage>> sender_;
};

}  // namespace regrelay
