// The node's own NMT error-control frames: the announcement it sends when it starts (and again
// after a reset), and the heartbeat it sends every 5 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "canopen-core/frame.hpp"
#include "common/asio/async_rw_lock.hpp"
#include "common/asio/channel.hpp"
#include "daemon.hpp"

namespace nodeherald {

// The heartbeat period: fixed, whatever "CANopen/Producer Heartbeat Time" holds.
inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

// The three frames on 0x700 + node id that announce the node: boot-up (00), pre-operational
// (7F), operational (05), in that order.
TxBatch announcement_batch(std::uint8_t node_id);

// One heartbeat: 0x700 + node id, one data byte holding the NMT state.
canopen::CanFrame heartbeat_frame(std::uint8_t node_id, std::uint8_t state);

// Sends the node's heartbeat on the TX channel: the first 5 s after the start, then 5 s after
// each send. Each frame carries the node id and the NMT state of that moment.
class HeartbeatProducer {
 public:
  HeartbeatProducer(std::shared_ptr<std::atomic<std::uint8_t>> node_id,
                    std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state,
                    common::Sender<TxBatch> tx)
      : node_id_(std::move(node_id)), nmt_state_(std::move(nmt_state)), tx_(std::move(tx)) {}

  // Runs until the TX channel is closed (logged once) or the task is cancelled. The producer
  // must outlive the coroutine: spawn it with the producer held by the spawned function.
  boost::asio::awaitable<void> run() const;

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_;
  std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state_;
  common::Sender<TxBatch> tx_;
};

}  // namespace nodeherald
