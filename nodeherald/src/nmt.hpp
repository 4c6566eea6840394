// The node's NMT slave and the monitor of the nodes whose heartbeats it consumes. Commands from
// the master change the node's NMT state and "CANopen/Node State"; heartbeats of the monitored
// nodes keep their records in the cache alive, and a node that falls silent for longer than its
// heartbeat time is reported in "CANopen/CANopen NMT Nodes Status". Both objects hold what only
// this daemon knows, which a restarted server has lost: the node's state is written at the start
// and again whenever the daemon follows the server anew, and so are the reports of the nodes lost
// at that time. A node reported back is not reported again: that report tells of a loss that had
// ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache_storage.hpp"
#include "canopen-core/frame.hpp"
#include "canopen-core/nmt.hpp"
#include "common/asio/async_rw_lock.hpp"
#include "common/asio/cancellation_token.hpp"
#include "common/asio/channel.hpp"
#include "common/asio/runtime.hpp"
#include "common/asio/watch_channel.hpp"
#include "common/log/log.hpp"
#include "daemon.hpp"

namespace nodeherald {

// How often the monitor looks for silent nodes.
inline constexpr std::chrono::milliseconds kMonitorPeriod{100};

// What "CANopen/CANopen NMT Nodes Status" holds for a monitored node.
inline constexpr std::uint8_t kNodeLost = 4;
inline constexpr std::uint8_t kNodeBack = 5;

// The state a start, stop or enter-pre-operational command puts the node in; nothing for the
// two resets.
std::optional<std::uint8_t> commanded_state(canopen::NmtCommandSpecifier command) noexcept;

// Whether a record is watched at all: node ids 1 to 127 with a nonzero heartbeat time.
bool is_watched(std::uint8_t node, const HeartbeatConsumerRecord& record) noexcept;

// The watched nodes, in node order, whose heartbeat time has run out at `now` since their last
// heartbeat and that are not reported yet. A node that never sent a heartbeat is not due.
std::vector<std::uint8_t> nodes_due(
    const std::map<std::uint8_t, HeartbeatConsumerRecord>& consumers, Clock::time_point now);

class Nmt {
 public:
  Nmt(Connection connection, std::shared_ptr<std::atomic<std::uint8_t>> node_id,
      std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state, SharedCache cache,
      common::Sender<FrameCountEvent> frame_counts, common::Receiver<canopen::CanFrame> frames,
      common::Sender<TxBatch> tx, common::WatchReceiver followed_again);

  // Spawns the monitor, the command task and the task that keeps the dictionary's NMT values on
  // `executor`, all holding the one `Nmt`, and returns at once.
  static void start(Nmt nmt, const common::Executor& executor);

  // Serves the NMT channel: commands for this node (or for all nodes) and heartbeats. Ends when
  // the channel is closed, and the monitor ends with it. The `Nmt` must outlive the coroutine.
  boost::asio::awaitable<void> run_commands();
  // Every 100 ms, reports the nodes that fell silent; a report that is not stored is made again
  // on the next pass. Ends after the command task or when cancelled. The `Nmt` must outlive the
  // coroutine.
  boost::asio::awaitable<void> run_monitor();
  // Writes the node's state now and again each time `followed_again` is marked, and then has the
  // monitor report the lost nodes anew. Ends after the command task, when `followed_again` is
  // closed or when cancelled. The `Nmt` must outlive the coroutine.
  boost::asio::awaitable<void> run_republish();

 private:
  // Each returns whether the frame counts as processed.
  boost::asio::awaitable<bool> on_command(canopen::NmtCommandSpecifier command);
  boost::asio::awaitable<bool> on_heartbeat(std::uint8_t node);
  // Writes "CANopen/Node State"; false when the query failed (logged).
  boost::asio::awaitable<bool> write_node_state(std::uint8_t state);
  // Stores the state in the cell, then writes it under `state_writes_`.
  boost::asio::awaitable<bool> set_and_write_state(std::uint8_t state);
  boost::asio::awaitable<void> set_state(std::uint8_t state);
  boost::asio::awaitable<void> announce();
  boost::asio::awaitable<void> count_frame();

  Connection connection_;
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_;
  std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state_;
  SharedCache cache_;
  common::Sender<FrameCountEvent> frame_counts_;
  common::Receiver<canopen::CanFrame> frames_;
  common::Sender<TxBatch> tx_;
  common::WatchReceiver followed_again_;
  // Held by each write of "CANopen/Node State", from the reading of the state cell (the
  // republish) or after its change (a command) until the write is answered: the last write of
  // the object is always of the state the cell holds.
  std::shared_ptr<common::AsyncRwLock> state_writes_ = std::make_shared<common::AsyncRwLock>();
  // Fired when the command task ends: the monitor has nothing left to watch.
  common::CancellationToken commands_ended_;
  // Each kind of line that a stream of frames can repeat.
  logging::RateLimit bad_frame_lines_;
  logging::RateLimit state_write_lines_;
  logging::RateLimit lost_report_lines_;
  logging::RateLimit back_report_lines_;
  logging::RateLimit announce_lines_;
  logging::RateLimit count_lines_;
};

}  // namespace nodeherald
