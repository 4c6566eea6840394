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
// The sender keeps at most bench::kFloodWindow frames in flight (sent but not yet received), far
// below what the hub queues for a member that falls behind, so no frame is lost: every round
// checks that the receiver got every frame sent and that the hub's overflow count stayed 0.
//
// The hub, the receiving thread and the sending thread each get a core of their own among those
// the process may use (the three highest); the runtime has one thread unless --threads says
// otherwise (the receive loop is a single task, and the CPU time per frame is only measured with
// one thread).
//
// Usage: nodeherald_can_bench [--seconds S] [--rounds N] [--threads T]   (run inside a private
// namespace, see scripts/bench.sh)
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "can_flood.hpp"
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
// The last frame of a round, after every counted one: not counted.
constexpr std::uint32_t kEndId = 0x7FF;
constexpr std::uint8_t kNode = 5;
// The sum of the data bytes of the three PDOs of one cycle (1 to 24).
constexpr std::uint64_t kCycleSum = 24 * 25 / 2;

using bench::Placement;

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

// A node's traffic, over and over: its heartbeat and three eight-byte PDOs.
const std::array<testsupport::RawCanFrame, 4> kCycle{
    testsupport::RawCanFrame::make(0x700 + kNode, {0x05}),
    testsupport::RawCanFrame::make(0x185, {1, 2, 3, 4, 5, 6, 7, 8}),
    testsupport::RawCanFrame::make(0x285, {9, 10, 11, 12, 13, 14, 15, 16}),
    testsupport::RawCanFrame::make(0x385, {17, 18, 19, 20, 21, 22, 23, 24})};
static_assert(bench::FrameBatch::kBatchFrames % 4 == 0,
              "every batch is the same run of whole cycles");

// The device side through our layer: one task on the runtime receives and decodes until the end
// frame.
asio::awaitable<void> receive_decoded(canopen::CanSocket& socket, bench::Flow& flow, Tally& tally,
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

struct RoundResult {
  double frames_per_second = 0;
  double cpu_ns_per_frame = 0;
};

class Bench : public bench::FloodRounds {
 public:
  Bench(testsupport::CanHub& hub, const Placement& placement, int threads, double seconds)
      : FloodRounds("nodeherald_can_bench", hub, placement, kBus, seconds, kCycle,
                    testsupport::RawCanFrame::make(kEndId, {})),
        threads_(threads) {}

  // The baseline: nothing decoded but the end frame's identifier.
  RoundResult raw_round() {
    const bench::FloodSpan span = packet_round([](const std::uint8_t* packet) {
      std::uint32_t can_id;
      std::memcpy(&can_id, packet, sizeof can_id);
      return can_id == kEndId;
    });
    return {span.frames_per_second(), span.cpu_ns_per_frame()};
  }

  RoundResult decoded_round() {
    wait_for_devices(0);
    // The runtime's threads start on the receiver's core: they inherit this thread's.
    auto runtime = [&] {
      const bench::OnCore on(placement_.receiver);
      return common::Runtime::create({.threads = static_cast<std::size_t>(threads_),
                                      .log_target = "nodeherald_can_bench"});
    }();
    if (!runtime) die("cannot start the runtime: " + runtime.error());

    // Declared after the runtime, so the socket closes before the runtime stops.
    auto opened = canopen::CanSocket::open((*runtime)->executor(), kBus,
                                           canopen::CanBackend::hub(hub_.dir()));
    if (!opened) die("cannot open the CAN socket: " + opened.error().message());
    canopen::CanSocket socket = std::move(*opened);
    wait_for_devices(1);
    bench::Flow flow;
    Tally tally;
    std::promise<void> done;
    auto received = done.get_future();
    asio::co_spawn((*runtime)->executor(), receive_decoded(socket, flow, tally, done),
                   asio::detached);
    drive(flow);
    if (received.wait_for(bench::kFloodEndTimeout) != std::future_status::ready)
      die("the receiver did not see the end of the round");
    const bench::FloodSpan span = finish(flow);
    // Whole batches of whole cycles: one heartbeat and three PDOs each.
    const std::uint64_t frames = flow.received.load();
    if (tally.unexpected != 0 || tally.heartbeats * 4 != frames || tally.pdos * 4 != frames * 3 ||
        tally.checksum != tally.heartbeats * kCycleSum)
      die("frames decoded wrongly: " + std::to_string(tally.heartbeats) + " heartbeats, " +
          std::to_string(tally.pdos) + " PDOs, " + std::to_string(tally.unexpected) +
          " unexpected of " + std::to_string(frames));
    // The CPU time per frame is only measured with one thread.
    return {span.frames_per_second(), threads_ == 1 ? span.cpu_ns_per_frame() : 0};
  }

 private:
  const int threads_;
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
      static_cast<unsigned>(bench::kFloodWindow), threads, threads == 1 ? "" : "s", rounds);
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
