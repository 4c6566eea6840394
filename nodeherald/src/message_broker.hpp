// The message broker of one CAN interface: the only reader and the only writer of its socket once
// the daemon runs. The receive loop counts every frame, classifies it by its identifier (the
// COB-ID) and hands it to the task that serves its class; the transmit loop writes the batches
// the other tasks queue on the TX channel and counts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/frame.hpp"
#include "common/asio/broadcast_channel.hpp"
#include "common/asio/channel.hpp"
#include "common/asio/runtime.hpp"
#include "daemon.hpp"

namespace nodeherald {

// The class of a received identifier.
enum class CobIdRoute : std::uint8_t {
  Nmt = 0,              // 0x000
  Sync = 1,             // 0x080
  Emcy = 2,             // 0x081 to 0x0FF
  Time = 3,             // 0x100
  Pdo = 4,              // 0x180 to 0x57F
  Sdo = 5,              // 0x580 to 0x6FF
  NmtErrorControl = 6,  // 0x701 to 0x7E3
  Lss = 7,              // 0x7E4 and 0x7E5
};

// The route of an identifier number (base or extended alike); nothing for the identifiers no
// range covers: 0x001 to 0x07F, 0x101 to 0x17F, 0x700, and 0x7E6 and above.
std::optional<CobIdRoute> find_route(std::uint32_t identifier) noexcept;

// What the receive loop does with a frame.
enum class FrameDestination : std::uint8_t {
  NmtChannel,
  SyncChannel,
  EmcyHandler,
  PdoChannel,
  SdoChannel,
  Dropped,
};

// The destination of a received frame: its identifier's route, except that remote requests on
// the heartbeat, PDO and SDO identifiers are dropped (a node-guarding request is no heartbeat,
// and a request for a PDO carries no data to write).
FrameDestination destination_of(const canopen::CanFrame& frame) noexcept;

// The pause between failed reads of a socket that keeps failing: 1 ms after the first failure,
// doubling up to 100 ms. A good read ends the episode and the next failure starts again at 1 ms.
class ReadBackoff {
 public:
  static constexpr std::chrono::milliseconds first_pause{1};
  static constexpr std::chrono::milliseconds longest_pause{100};

  // Whether reads are failing (a failure since the last good read).
  bool failing() const noexcept { return next_.count() != 0; }
  // Records a failed read; returns the pause before the next one.
  std::chrono::milliseconds failed() noexcept;
  // Records a good read.
  void succeeded() noexcept { next_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds next_{0};
};

class MessageBroker {
 public:
  // Called with each received EMCY frame, in the receive loop's task; must not block.
  using EmcyHandler = std::function<void(const canopen::CanFrame&)>;

  // The receiving ends of the broker's bounded channels, for the NMT slave, RPDO reception and
  // the SDO server.
  struct Receivers {
    common::Receiver<canopen::CanFrame> nmt;
    common::Receiver<canopen::CanFrame> pdo;
    common::Receiver<canopen::CanFrame> sdo;
  };

  // A broker that counts on `frame_counts`, with its NMT, PDO and SDO channels (bounded,
  // kChannelCapacity each, on `executor`) and its SYNC channel (broadcast, kChannelCapacity).
  static std::pair<MessageBroker, Receivers> create(const common::Executor& executor,
                                                    common::Sender<FrameCountEvent> frame_counts);

  // A receiver of every SYNC frame the receive loop routes from now on.
  common::BroadcastReceiver<canopen::CanFrame> subscribe_sync() const { return sync_.subscribe(); }

  // Where EMCY frames go; without a handler they are dropped. Set it before run_receive starts.
  void set_emcy_handler(EmcyHandler handler) { on_emcy_ = std::move(handler); }

  // The receive loop: reads, counts (kind 2, one per frame) and routes every frame of `socket`.
  // A failed send to a channel is logged and drops that frame only. A frame the socket cannot
  // decode is skipped without being counted. A read error is logged once per run of failures,
  // with a growing pause between the reads (ReadBackoff). Runs until cancelled.
  static boost::asio::awaitable<void> run_receive(std::shared_ptr<const MessageBroker> broker,
                                                  std::shared_ptr<canopen::CanSocket> socket);

  // The transmit loop: takes each batch from `batches`, counts its frames as handed over
  // (kind 0), writes them in order and counts the frames written (kind 1). A write error is
  // logged and drops the rest of the batch. Ends when the TX channel is closed.
  static boost::asio::awaitable<void> run_transmit(common::Receiver<TxBatch> batches,
                                                   std::shared_ptr<canopen::CanSocket> socket,
                                                   common::Sender<FrameCountEvent> frame_counts);

 private:
  MessageBroker() = default;

  common::Sender<canopen::CanFrame> nmt_;
  common::Sender<canopen::CanFrame> pdo_;
  common::Sender<canopen::CanFrame> sdo_;
  common::BroadcastSender<canopen::CanFrame> sync_;
  common::Sender<FrameCountEvent> frame_counts_;
  EmcyHandler on_emcy_;
};

}  // namespace nodeherald
