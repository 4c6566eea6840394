// The settings handler of one CAN interface: applies the changes the listener puts on the
// Message channel while the daemon runs. A new bit rate reconfigures the link, a new node id
// replaces the one in use, a new consumer heartbeat entry changes the watched nodes, and a
// change of a PDO record updates the PDO cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cache_storage.hpp"
#include "canopen-core/netlink_codec.hpp"
#include "common/asio/broadcast_channel.hpp"
#include "common/asio/runtime.hpp"
#include "odstore/channel.hpp"

namespace nodeherald {

using LinkOutcome = canopen::Result<void, canopen::CanNetlinkError>;

// The link requests of a bit-rate change, on an interface given by its index. Each blocks the
// thread that calls it until the acknowledgement.
struct LinkOperations {
  std::function<LinkOutcome(std::uint32_t index)> link_down;
  std::function<LinkOutcome(std::uint32_t index, std::uint32_t bitrate, std::uint32_t sample_point)>
      set_bitrate;
  std::function<LinkOutcome(std::uint32_t index)> link_up;

  // The requests of CanNetlink.
  static LinkOperations netlink();
};

// Where link requests wait for the kernel, off the event loop: one thread of its own, started
// on first use and shared by every interface of the process (so their requests never overlap).
common::Executor link_request_executor();

class DatabaseEventHandler {
 public:
  DatabaseEventHandler(common::BroadcastReceiver<odstore::Notification> messages,
                       std::uint32_t interface_index,
                       std::shared_ptr<std::atomic<std::uint8_t>> node_id, SharedCache cache,
                       LinkOperations links = LinkOperations::netlink(),
                       common::Executor link_executor = link_request_executor());

  // The task: applies every notification of the Message channel in order. A lagging receive
  // goes on with the messages still held; the task ends when the channel is closed.
  static boost::asio::awaitable<void> run(DatabaseEventHandler handler);

  // Applies one notification; failures are logged.
  boost::asio::awaitable<void> apply(const odstore::Notification& notification);

 private:
  boost::asio::awaitable<void> change_bitrate(std::uint32_t bitrate);
  void change_node_id(std::uint8_t node_id);

  common::BroadcastReceiver<odstore::Notification> messages_;
  std::uint32_t interface_index_;
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_;
  SharedCache cache_;
  LinkOperations links_;
  common::Executor link_executor_;
};

}  // namespace nodeherald
