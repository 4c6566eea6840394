// One CAN interface of the daemon: its socket, its channels and the cells its tasks share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/frame.hpp"
#include "common/asio/async_rw_lock.hpp"
#include "common/asio/channel.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

// What the frame counters learn of one frame or a run of frames: which counter, by how much.
struct FrameCountEvent {
  std::uint8_t kind = 0;
  std::uint32_t count = 0;
};

// One message of the TX channel: frames sent together, in order.
using TxBatch = std::vector<canopen::CanFrame>;

class MessageBroker;  // message_broker.hpp

inline constexpr std::size_t kChannelCapacity = 2048;
// The NMT state a node starts in.
inline constexpr std::uint8_t kInitialNmtState = 5;

struct Daemon {
  std::string interface_name;
  std::uint32_t interface_index = 0;
  Connection connection;
  // Shared by the receive and transmit loops.
  std::shared_ptr<canopen::CanSocket> socket;

  common::Sender<FrameCountEvent> frame_count_sender;
  common::Receiver<FrameCountEvent> frame_count_receiver;
  common::Sender<TxBatch> tx_sender;
  common::Receiver<TxBatch> tx_receiver;

  // The reader and writer of the socket (its run_receive and run_transmit loops); its
  // subscribe_sync() hands out receivers of the SYNC frames.
  std::shared_ptr<MessageBroker> broker;
  // What the broker routes to the NMT slave, RPDO reception and the SDO server.
  common::Receiver<canopen::CanFrame> nmt_receiver;
  common::Receiver<canopen::CanFrame> pdo_receiver;
  common::Receiver<canopen::CanFrame> sdo_receiver;

  std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state;
  std::shared_ptr<std::atomic<std::uint8_t>> node_id;
  std::shared_ptr<std::array<std::atomic<std::uint32_t>, 4>> frame_counters;
};

}  // namespace nodeherald
