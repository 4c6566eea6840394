// The traffic counters of one CAN interface. Producers (the broker's loops, the NMT slave, the
// start-up announcement) send FrameCountEvents on the daemon's frame count channel; the counting
// task adds them up and a publishing task writes the totals to "CANopen/CAN 1 Status" every 2 s.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/asio/channel.hpp"
#include "daemon.hpp"
#include "key_kind.hpp"
#include "odstore/records.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

// The kinds of FrameCountEvent, each the index of its counter.
namespace frame_count_kind {
// Frames taken from the TX channel (and the start-up announcement): handed over for transmission.
inline constexpr std::uint8_t kHandedOver = 0;
// Frames written to the bus.
inline constexpr std::uint8_t kWritten = 1;
// Frames received from the bus.
inline constexpr std::uint8_t kReceived = 2;
// NMT commands for this node and heartbeats processed by the NMT slave.
inline constexpr std::uint8_t kNmtProcessed = 3;
}  // namespace frame_count_kind

// The four counters of an interface, by kind; they wrap at 2^32 and are never reset.
using FrameCounters = std::array<std::atomic<std::uint32_t>, 4>;

class FrameCounter {
 public:
  static constexpr std::chrono::seconds publish_period{2};

  // The counting task: starts `publish` as a task of its own, then adds every event to its
  // counter until the channel is closed.
  static boost::asio::awaitable<void> run(common::Receiver<FrameCountEvent> events,
                                          std::shared_ptr<FrameCounters> counters,
                                          Connection connection);

  // The publishing task: every 2 s (a fresh wait after each write) writes the counters to
  // subindices 1 to 4 of "CANopen/CAN 1 Status"; a failed write is logged. Runs until cancelled.
  static boost::asio::awaitable<void> publish(std::shared_ptr<FrameCounters> counters,
                                              Connection connection);

  // Adds `event` to its counter (wrapping); an event of an unknown kind changes nothing.
  static void count(FrameCounters& counters, const FrameCountEvent& event) noexcept;

  // The write of the current counts: subindex 2 handed over, 4 written, 1 received, 3 NMT, each
  // a Uint32, without access check.
  static odstore::SetSubindicesRequest publication(const FrameCounters& counters);
};

// "SetSubindicesRequest { key: \"CANopen/CAN 1 Status\", check_access: false, values: [(2,
// Uint32(3)), ...] }", as the failure message shows the request.
std::string debug_text(const odstore::SetSubindicesRequest& request);

}  // namespace nodeherald
