// Frames received and decoded by nodeherald's CAN layer through the hub backend. A peer on the
// bus floods it with a node's traffic (a heartbeat 0x705 [05] and three 8-byte PDOs, over and
// over); the device side is a CanSocket opened through CanBackend::hub whose recv() loop, on the
// daemon's runtime, decodes every frame as the broker would: the identifier first, NMT decoding
// for heartbeats, the data bytes of PDOs. The figure is compared with the frame ceiling of a
// 1 Mbit/s bus (9,009 eight-byte frames per second), and with raw recv(2) of the same 16-byte
// packets on a plain SOCK_SEQPACKET connection to the same bus, in alternating rounds of the
// same run. The raw receiver waits as the reactor does, in poll(2) once a recv(2) finds nothing,
// so the two differ only by our layer; they share the hub and the sender, which set the pace,
// so the receiving thread's CPU time per frame shows what the layer costs better than the rate.
//
// The sender keeps at most kWindow frames in flight (sent but not yet received), far below what
// the hub queues for a member that falls behind, so no frame is lost: every round checks that
// the receiver got every frame sent and that the hub's overflow count stayed 0.
//
// The hub, the receiving thread and the sending thread each get a core of their own among those
// the process may use (the three highest); the runtime has one thread unless --threads says
// otherwise (the receive loop is a single task, and the CPU time per frame is only measured with
// one thread).
//
// Usage: nodeherald_can_bench [--seconds S] [--rounds N] [--threads T]   (run inside a private
// namespace, see scripts/bench.sh)
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "can_bench.hpp"
#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/frame.hpp"
#include "canopen-core/nmt.hpp"
#include "common/asio/runtime.hpp"
#include "run_options.hpp"
#include "support/can_hub.hpp"
#include "throughput.hpp"

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr const char* kBus = "can0";
// 47 bits of a base frame's overhead and 64 of data: 1,000,000 / 111 frames per second.
constexpr double kBusCeiling = 1'000'000.0 / 111.0;
constexpr double kCeilingTarget = 10.0;
// Frames sent but not yet received; the hub holds up to 4096 for a member before it drops any.
constexpr std::uint64_t kWindow = 1024;
// Frames per sendmmsg(2) of the sender.
constexpr unsigned kBatch = 32;
// The receiver publishes its count every kPublish frames.
constexpr std::uint64_t kPublish = 16;
// The last frame of a round, after every counted one: not counted.
constexpr std::uint32_t kEndId = 0x7FF;
constexpr std::uint8_t kNode = 5;
// The sum of the data bytes of the three PDOs of one cycle (1 to 24).
constexpr std::uint64_t kCycleSum = 24 * 25 / 2;
// How long a round may wait for the receiver to see the end frame.
constexpr auto kEndTimeout = seconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nodeherald_can_bench: %s\n", what.c_str());
  std::exit(1);
}

using bench::Placement;
using bench::thread_cpu_time;

// Where the receiver stood when the measured span began (mark 0) and ended (mark 1).
struct Mark {
  std::uint64_t frames = 0;
  steady_clock::time_point wall{};
  nanoseconds cpu{};
};

// One round: the sender and the receiver meet here.
struct Flow {
  alignas(64) std::atomic<std::uint64_t> received{0};
  alignas(64) std::atomic<bool> stop{false};
  std::atomic<int> phase{0};  // 0 warming up, 1 measuring, 2 measured
  std::atomic<bool> failed{false};
  std::uint64_t sent = 0;  // the sender's total, read after it is joined
  std::array<Mark, 2> marks{};

  // After each frame: the count for the sender, and the marks when the phase moved on.
  void count(std::uint64_t frames, int& seen) {
    if (frames % kPublish == 0) received.store(frames, std::memory_order_release);
    const int now = phase.load(std::memory_order_relaxed);
    while (seen < now)
      marks[static_cast<std::size_t>(seen++)] = {frames, steady_clock::now(), thread_cpu_time()};
  }
  void finish(std::uint64_t frames) { received.store(frames, std::memory_order_release); }
};

// What the broker would make of the frames: heartbeats NMT-decoded, PDOs' data read.
struct Tally {
  std::uint64_t heartbeats = 0;
  std::uint64_t pdos = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t checksum = 0;

  void decode(const canopen::CanFrame& frame) {
    const canopen::CanId id = frame.id();
    const std::uint32_t raw = id.raw();
    if (id.is_extended()) {
      ++unexpected;
    } else if (raw == 0 || (raw > 0x700 && raw <= 0x77F)) {
      const auto nmt = canopen::NmtFrame::decode(frame);
      const canopen::Heartbeat* heartbeat = nmt ? nmt->heartbeat() : nullptr;
      if (heartbeat != nullptr && heartbeat->node == kNode &&
          heartbeat->state == canopen::NmtState::Operational)
        ++heartbeats;
      else
        ++unexpected;
    } else if (raw >= 0x181 && raw <= 0x57F) {  // the TPDOs of nodes 1 to 127
      const auto data = frame.data();
      if (data.size() != canopen::CanFrame::max_data) ++unexpected;
      for (const std::uint8_t byte : data) checksum += byte;
      ++pdos;
    } else {
      ++unexpected;
    }
  }
};

// Floods the bus through `peer` until told to stop, then sends the end frame.
void send_frames(testsupport::CanPeer& peer, Flow& flow) {
  const std::array<testsupport::RawCanFrame, 4> cycle{
      testsupport::RawCanFrame::make(0x700 + kNode, {0x05}),
      testsupport::RawCanFrame::make(0x185, {1, 2, 3, 4, 5, 6, 7, 8}),
      testsupport::RawCanFrame::make(0x285, {9, 10, 11, 12, 13, 14, 15, 16}),
      testsupport::RawCanFrame::make(0x385, {17, 18, 19, 20, 21, 22, 23, 24})};
  static_assert(kBatch % 4 == 0, "every batch is the same run of whole cycles");
  std::array<std::string, kBatch> packets;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  for (unsigned i = 0; i < kBatch; ++i) {
    packets[i] = cycle[i % cycle.size()].encode();
    iov[i] = {packets[i].data(), packets[i].size()};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  std::uint64_t sent = 0;
  while (!flow.stop.load(std::memory_order_relaxed) && !flow.failed.load()) {
    if (sent - flow.received.load(std::memory_order_acquire) > kWindow - kBatch) {
      std::this_thread::yield();
      continue;
    }
    // Each batch starts where the cycle starts, so whole batches keep the receiver's counts of
    // heartbeats and PDOs predictable.
    for (unsigned done = 0; done < kBatch;) {
      const int n = ::sendmmsg(peer.fd(), messages.data() + done, kBatch - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("sendmmsg");
        flow.failed = true;
        return;
      }
      done += static_cast<unsigned>(n);
    }
    sent += kBatch;
  }
  flow.sent = sent;
  peer.send(testsupport::RawCanFrame::make(kEndId, {}));
}

// The device side through our layer: one task on the runtime receives and decodes until the end
// frame.
asio::awaitable<void> receive_decoded(canopen::CanSocket& socket, Flow& flow, Tally& tally,
                                      std::promise<void>& done) {
  std::uint64_t frames = 0;
  int seen = 0;
  for (;;) {
    auto frame = co_await socket.recv();
    if (!frame) {
      std::fprintf(stderr, "recv failed: %s\n", frame.error().message().c_str());
      flow.failed = true;
      break;
    }
    if (!frame->id().is_extended() && frame->id().raw() == kEndId) break;
    tally.decode(*frame);
    flow.count(++frames, seen);
  }
  flow.finish(frames);
  done.set_value();
}

// The baseline device side: recv(2) of 16-byte packets until there are none, then poll(2) for
// more; nothing decoded but the end frame's identifier.
void receive_raw(int fd, Flow& flow) {
  std::uint64_t frames = 0;
  int seen = 0;
  alignas(8) std::uint8_t packet[canopen::CanFrame::raw_size];
  for (;;) {
    const ssize_t n = ::recv(fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof packet)) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(milliseconds(kEndTimeout).count())) != 0) continue;
        std::fprintf(stderr, "no frame for %lld s\n", static_cast<long long>(kEndTimeout.count()));
      } else {
        std::fprintf(stderr, "recv returned %zd: %s\n", n, n < 0 ? std::strerror(errno) : "");
      }
      flow.failed = true;
      break;
    }
    std::uint32_t can_id;
    std::memcpy(&can_id, packet, sizeof can_id);
    if (can_id == kEndId) break;
    flow.count(++frames, seen);
  }
  flow.finish(frames);
}

struct RoundResult {
  double frames_per_second = 0;
  double cpu_ns_per_frame = 0;
};

class Bench {
 public:
  Bench(testsupport::CanHub& hub, const Placement& placement, int threads, double seconds)
      : hub_(hub),
        placement_(placement),
        threads_(threads),
        seconds_(seconds),
        peer_(hub.peer(kBus)) {}

  RoundResult raw_round() {
    wait_for_devices(0);
    testsupport::SeqPacketSocket device(hub_.device_path(kBus));
    wait_for_devices(1);
    Flow flow;
    std::thread receiver([&] {
      Placement::pin(0, placement_.receiver);
      receive_raw(device.fd(), flow);
    });
    drive(flow);
    receiver.join();
    return finish(flow, nullptr, true);
  }

  RoundResult decoded_round() {
    wait_for_devices(0);
    // The runtime's threads start on the receiver's core: they inherit this thread's.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    sched_getaffinity(0, sizeof saved, &saved);
    Placement::pin(0, placement_.receiver);
    auto runtime = common::Runtime::create({.threads = static_cast<std::size_t>(threads_),
                                            .keep_looking = microseconds(0),
                                            .log_target = "nodeherald_can_bench"});
    sched_setaffinity(0, sizeof saved, &saved);
    if (!runtime) die("cannot start the runtime: " + runtime.error());

    // Declared after the runtime, so the socket closes before the runtime stops.
    auto opened = canopen::CanSocket::open((*runtime)->executor(), kBus,
                                           canopen::CanBackend::hub(hub_.dir()));
    if (!opened) die("cannot open the CAN socket: " + opened.error().message());
    canopen::CanSocket socket = std::move(*opened);
    wait_for_devices(1);
    Flow flow;
    Tally tally;
    std::promise<void> done;
    auto received = done.get_future();
    asio::co_spawn((*runtime)->executor(), receive_decoded(socket, flow, tally, done),
                   asio::detached);
    drive(flow);
    if (received.wait_for(kEndTimeout) != std::future_status::ready)
      die("the receiver did not see the end of the round");
    return finish(flow, &tally, threads_ == 1);
  }

 private:
  // The sender's round: warm-up, the measured span, then the end frame.
  void drive(Flow& flow) {
    std::thread sender([&] {
      Placement::pin(0, placement_.sender);
      send_frames(peer_, flow);
    });
    std::this_thread::sleep_for(milliseconds(100));
    flow.phase = 1;
    std::this_thread::sleep_for(duration<double>(seconds_));
    flow.phase = 2;
    std::this_thread::sleep_for(milliseconds(20));  // the receiver marks the end of the span
    flow.stop = true;
    sender.join();
  }

  RoundResult finish(Flow& flow, const Tally* tally, bool cpu_valid) {
    if (flow.failed) die("a round failed");
    const std::uint64_t received = flow.received.load();
    if (received != flow.sent)
      die("sent " + std::to_string(flow.sent) + " frames, received " + std::to_string(received));
    if (tally != nullptr) {
      // Whole batches of whole cycles: one heartbeat and three PDOs each.
      if (tally->unexpected != 0 || tally->heartbeats * 4 != received ||
          tally->pdos * 4 != received * 3 || tally->checksum != tally->heartbeats * kCycleSum)
        die("frames decoded wrongly: " + std::to_string(tally->heartbeats) + " heartbeats, " +
            std::to_string(tally->pdos) + " PDOs, " + std::to_string(tally->unexpected) +
            " unexpected of " + std::to_string(received));
    }
    const auto state = hub_.state(kBus);
    if (state.at("overflow") != "0") die("the hub lost frames: overflow=" + state.at("overflow"));
    const Mark& begin = flow.marks[0];
    const Mark& end = flow.marks[1];
    if (end.frames <= begin.frames) die("no frames in the measured span");
    const double frames = static_cast<double>(end.frames - begin.frames);
    RoundResult result;
    result.frames_per_second = frames / duration<double>(end.wall - begin.wall).count();
    result.cpu_ns_per_frame =
        cpu_valid ? static_cast<double>((end.cpu - begin.cpu).count()) / frames : 0;
    return result;
  }

  // Until the hub counts `count` device members on the bus.
  void wait_for_devices(int count) {
    if (!bench::wait_for_devices(hub_, kBus, count))
      die("the hub does not count " + std::to_string(count) + " devices");
  }

  testsupport::CanHub& hub_;
  const Placement& placement_;
  const int threads_;
  const double seconds_;
  testsupport::CanPeer peer_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  if (threads < 1) threads = 1;

  const Placement placement;
  const std::string dir = "/tmp/nodeherald-can-bench-" + std::to_string(::getpid());
  std::vector<double> raw_rate, ours_rate, raw_cpu, ours_cpu;
  std::string overflow;
  {
    testsupport::CanHub hub({.dir = dir});
    Placement::pin(hub.pid(), placement.hub);
    placement.describe();
    const auto up = hub.admin(std::string("up ") + kBus);
    if (up.empty() || up.back() != "ok") die("the hub refused to bring the link up");

    Bench bench(hub, placement, threads, seconds);
    for (int r = 0; r < rounds; ++r) {
      const RoundResult raw = bench.raw_round();
      const RoundResult ours = bench.decoded_round();
      raw_rate.push_back(raw.frames_per_second);
      raw_cpu.push_back(raw.cpu_ns_per_frame);
      ours_rate.push_back(ours.frames_per_second);
      ours_cpu.push_back(ours.cpu_ns_per_frame);
    }
    overflow = hub.state(kBus).at("overflow");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  const double raw = bench::median(raw_rate), ours = bench::median(ours_rate);
  const double to_ceiling = ours / kBusCeiling, to_raw = ours / raw;

  std::printf(
      "CAN frames from a peer through the hub backend (1 heartbeat and 3 eight-byte PDOs "
      "in 4), at most %u in flight, %d runtime thread%s, median of %d rounds\n\n",
      static_cast<unsigned>(kWindow), threads, threads == 1 ? "" : "s", rounds);
  std::printf("%-66s %12s %8s %8s\n", "benchmark", "frames/s", "ratio", "target");
  std::printf("%-66s %12.0f\n", "bus ceiling: 1 Mbit/s, eight-byte base frames", kBusCeiling);
  std::printf("%-66s %12.0f\n", "baseline: recv(2) of 16-byte packets, SOCK_SEQPACKET", raw);
  std::printf("%-66s %12.0f %8.1f %8s\n", "CanSocket::recv and decoding (ratio to the bus ceiling)",
              ours, to_ceiling, ">=10");
  std::printf("%-66s %12s %8.3f\n", "CanSocket::recv and decoding against recv(2)", "", to_raw);
  std::printf("%-66s %12.0f\n", "receiving thread, CPU ns per frame: recv(2)",
              bench::median(raw_cpu));
  if (threads == 1)
    std::printf("%-66s %12.0f\n",
                "receiving thread, CPU ns per frame: CanSocket::recv and decoding",
                bench::median(ours_cpu));
  std::printf("frames lost by the hub: %s\n", overflow.c_str());
  std::printf("\n%s\n", to_ceiling >= kCeilingTarget ? "all throughput targets met"
                                                     : "some throughput targets missed");
  return 0;
}
