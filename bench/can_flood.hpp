// The flooding rounds of the CAN benchmarks. A sender on its own core floods a hub bus from a
// peer, a receiver on another core takes the frames on the device side and counts them; the
// rounds differ only by the receiver. The sender keeps at most kFloodWindow frames in flight
// (sent but not yet received), far below the 4096 the hub queues for a member before it drops
// any, so no frame is lost: every round checks that the receiver counted every frame sent and
// that the hub's overflow count stayed 0.
//
// A round: 100 ms of warm-up, the measured span, 20 ms for the receiver to mark its end, then
// the sender stops and sends the end frame, which the receiver does not count.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "can_bench.hpp"
#include "support/can_hub.hpp"

namespace bench {

// Frames sent but not yet received.
inline constexpr std::uint64_t kFloodWindow = 1024;
// The receiver publishes its count every kFloodPublish frames.
inline constexpr std::uint64_t kFloodPublish = 16;
// How long a round may wait for the receiver to see the end frame.
inline constexpr std::chrono::seconds kFloodEndTimeout{10};

// Where the receiver stood when the measured span began (mark 0) and ended (mark 1).
struct FloodMark {
  std::uint64_t frames = 0;
  std::chrono::steady_clock::time_point wall{};
  std::chrono::nanoseconds cpu{};  // the receiving thread's CPU time
};

// One round: the sender and the receiver meet here.
struct Flow {
  alignas(64) std::atomic<std::uint64_t> received{0};
  alignas(64) std::atomic<bool> stop{false};
  std::atomic<int> phase{0};  // 0 warming up, 1 measuring, 2 measured
  std::atomic<bool> failed{false};
  std::uint64_t sent = 0;  // the sender's total, read after it is joined
  std::array<FloodMark, 2> marks{};

  // After each frame: the count for the sender, and the marks when the phase moved on.
  void count(std::uint64_t frames, int& seen) {
    if (frames % kFloodPublish == 0) received.store(frames, std::memory_order_release);
    const int now = phase.load(std::memory_order_relaxed);
    while (seen < now)
      marks[static_cast<std::size_t>(seen++)] = {frames, std::chrono::steady_clock::now(),
                                                 thread_cpu_time()};
  }
  void finish(std::uint64_t frames) { received.store(frames, std::memory_order_release); }
};

// The measured span of a round.
struct FloodSpan {
  std::uint64_t frames = 0;
  double seconds = 0;
  std::chrono::nanoseconds cpu{};  // the receiving thread's

  double frames_per_second() const { return static_cast<double>(frames) / seconds; }
  double cpu_ns_per_frame() const {
    return static_cast<double>(cpu.count()) / static_cast<double>(frames);
  }
};

// Floods the bus through `peer` with whole batches until told to stop, then sends `end`.
inline void send_flood(testsupport::CanPeer& peer, FrameBatch& batch,
                       const testsupport::RawCanFrame& end, Flow& flow) {
  std::uint64_t sent = 0;
  while (!flow.stop.load(std::memory_order_relaxed) && !flow.failed.load()) {
    if (sent - flow.received.load(std::memory_order_acquire) >
        kFloodWindow - FrameBatch::kBatchFrames) {
      std::this_thread::yield();
      continue;
    }
    if (!batch.send_all(peer.fd())) {
      flow.failed = true;
      return;
    }
    sent += FrameBatch::kBatchFrames;
  }
  flow.sent = sent;
  peer.send(end);
}

// The baseline device side: recv(2) of 16-byte packets until there are none, then poll(2) for
// more, as the reactor waits; nothing looked at but whether `is_end(packet)`.
template <class IsEnd>
void receive_packets(int fd, Flow& flow, IsEnd is_end) {
  using namespace std::chrono;
  std::uint64_t frames = 0;
  int seen = 0;
  alignas(8) std::uint8_t packet[16];  // a RawCanFrame's encoding
  for (;;) {
    const ssize_t n = ::recv(fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof packet)) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(milliseconds(kFloodEndTimeout).count())) != 0) continue;
        std::fprintf(stderr, "no frame for %lld s\n",
                     static_cast<long long>(kFloodEndTimeout.count()));
      } else {
        std::fprintf(stderr, "recv returned %zd: %s\n", n, n < 0 ? std::strerror(errno) : "");
      }
      flow.failed = true;
      break;
    }
    if (is_end(static_cast<const std::uint8_t*>(packet))) break;
    flow.count(++frames, seen);
  }
  flow.finish(frames);
}

// The rounds of one benchmark on `bus` of a started hub: the hub goes onto its core and the bus
// up, and every round floods it with `cycle` through the same peer.
class FloodRounds {
 public:
  FloodRounds(const char* program, testsupport::CanHub& hub, const Placement& placement,
              const char* bus, double seconds, std::span<const testsupport::RawCanFrame> cycle,
              const testsupport::RawCanFrame& end)
      : program_(program),
        hub_(hub),
        placement_(placement),
        bus_(bus),
        seconds_(seconds),
        batch_(cycle),
        end_(end) {
    Placement::pin(hub.pid(), placement.hub);
    placement.describe();
    const auto up = hub.admin(std::string("up ") + bus);
    if (up.empty() || up.back() != "ok") die("the hub refused to bring the link up");
    peer_.emplace(hub.peer(bus));
  }

  [[noreturn]] void die(const std::string& what) const { fail(program_, what); }

  // A round of the baseline: a plain device connection read by receive_packets on the
  // receiver's core.
  template <class IsEnd>
  FloodSpan packet_round(IsEnd is_end) {
    wait_for_devices(0);
    testsupport::SeqPacketSocket device(hub_.device_path(bus_));
    wait_for_devices(1);
    Flow flow;
    std::thread receiver([&] {
      Placement::pin(0, placement_.receiver);
      receive_packets(device.fd(), flow, is_end);
    });
    drive(flow);
    receiver.join();
    return finish(flow);
  }

  // The sender's round: warm-up, the measured span, then the end frame.
  void drive(Flow& flow) {
    using namespace std::chrono;
    std::thread sender([&] {
      Placement::pin(0, placement_.sender);
      send_flood(*peer_, batch_, end_, flow);
    });
    std::this_thread::sleep_for(milliseconds(100));
    flow.phase = 1;
    std::this_thread::sleep_for(duration<double>(seconds_));
    flow.phase = 2;
    std::this_thread::sleep_for(milliseconds(20));  // the receiver marks the end of the span
    flow.stop = true;
    sender.join();
  }

  // The measured span of a round whose receiver is done, once it is sure no frame was lost.
  FloodSpan finish(const Flow& flow) const {
    if (flow.failed) die("a round failed");
    const std::uint64_t received = flow.received.load();
    if (received != flow.sent)
      die("sent " + std::to_string(flow.sent) + " frames, received " + std::to_string(received));
    const auto state = hub_.state(bus_);
    if (state.at("overflow") != "0") die("the hub lost frames: overflow=" + state.at("overflow"));
    const FloodMark& begin = flow.marks[0];
    const FloodMark& end = flow.marks[1];
    if (end.frames <= begin.frames) die("no frames in the measured span");
    return {end.frames - begin.frames, std::chrono::duration<double>(end.wall - begin.wall).count(),
            end.cpu - begin.cpu};
  }

  // Until the hub counts `count` device members on the bus.
  void wait_for_devices(int count) const {
    if (!bench::wait_for_devices(hub_, bus_, count))
      die("the hub does not count " + std::to_string(count) + " devices");
  }

 protected:
  const char* const program_;
  testsupport::CanHub& hub_;
  const Placement& placement_;
  const char* const bus_;
  const double seconds_;
  FrameBatch batch_;
  const testsupport::RawCanFrame end_;
  std::optional<testsupport::CanPeer> peer_;
};

}  // namespace bench
