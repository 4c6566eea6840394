// The node's emergency (EMCY) service. Writers put an emergency into subindex 1 of
// "CANopen/Pre-defined Error Field" (an UNSIGNED64 whose 8 little-endian bytes are the frame's
// data); the task sends it on 0x80 + node id (not while the node is stopped), puts it into the
// error history and writes the history back: subindex 0 the number of entries, subindices 2 to
// 255 the entries, newest at 2 (error code in bits 0 to 15, manufacturer bytes 0 and 1 in bits
// 16 to 31). It then sets the trigger back to 0, so that the same emergency can come again.
//
// A trigger of 0 is none. An emergency with error code 0 (error reset) is sent but not kept. A
// master that writes 0 to subindex 0 clears the history; writing 0 to an entry's subindex
// removes that emergency (every copy of it). Entries above the count are left as they are. The
// task's own writes come back as changes and trigger nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "canopen-core/emcy.hpp"
#include "canopen-core/frame.hpp"
#include "common/asio/async_rw_lock.hpp"
#include "common/asio/broadcast_channel.hpp"
#include "common/asio/channel.hpp"
#include "daemon.hpp"
#include "redis_listener.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

class Emcy {
 public:
  Emcy(Connection connection, std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state,
       std::shared_ptr<std::atomic<std::uint8_t>> node_id);

  // The task: serves the changes of the error field until the channel closes. Changes lost to
  // lagging behind are skipped.
  static boost::asio::awaitable<void> run(std::shared_ptr<Emcy> emcy,
                                          common::BroadcastReceiver<Notification> changes,
                                          common::Sender<TxBatch> tx);

  // One change of the error field.
  boost::asio::awaitable<void> handle(const Notification& change,
                                      const common::Sender<TxBatch>& tx);

  // Logs an EMCY frame of another node (the broker's receive loop calls it).
  static void log_received(const canopen::CanFrame& frame) noexcept;

  const canopen::ErrorHistory& history() const noexcept { return history_; }

 private:
  boost::asio::awaitable<void> trigger(std::uint64_t value, const common::Sender<TxBatch>& tx);
  boost::asio::awaitable<void> write_history();
  boost::asio::awaitable<void> reset_trigger();

  Connection connection_;
  std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state_;
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_;
  canopen::ErrorHistory history_;
  // Counts this task wrote to subindex 0 whose change has yet to come back, oldest first, and
  // the count the dictionary holds as far as the task knows.
  std::deque<std::uint8_t> own_counts_;
  std::optional<std::uint8_t> stored_count_;
};

}  // namespace nodeherald
