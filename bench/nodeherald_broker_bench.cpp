// Frames routed by nodeherald's message broker. A peer on a hub bus floods the device with 8-byte
// PDOs (0x181); the device side is a CanSocket opened through CanBackend::hub, read by
// MessageBroker::run_receive on the daemon's runtime (one thread), with one task draining the
// PDO receiver and another draining the frame counts the loop sends for every frame, as the
// daemon's tasks do. The baseline is a bare receive loop over the same packets: recv(2) on a
// plain SOCK_SEQPACKET device connection to the same bus, waiting in poll(2) once a recv(2) finds
// nothing, as the reactor does. The two run in alternating rounds of the same run, and the
// broker's rate is also compared with the frame ceiling of a 1 Mbit/s bus (9,009 eight-byte
// frames per second).
//
// The sender keeps at most bench::kFloodWindow frames in flight (sent but not yet drained), far
// below what the hub queues for a member, so no frame is lost: every round checks that every
// frame sent was drained and counted, and that the hub's overflow count stayed 0.
//
// Usage: nodeherald_broker_bench [--seconds S] [--rounds N]   (run inside a private namespace,
// see scripts/bench.sh)
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "can_bench.hpp"
#include "can_flood.hpp"
#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/frame.hpp"
#include "common/asio/runtime.hpp"
#include "message_broker.hpp"
#include "run_options.hpp"
#include "support/can_hub.hpp"
#include "throughput.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using bench::Placement;

namespace {

constexpr const char* kBus = "can0";
constexpr double kBusCeiling = 1'000'000.0 / 111.0;
constexpr double kCeilingTarget = 10.0;
constexpr double kBareTarget = 0.3;
constexpr std::uint32_t kPdoId = 0x181;
// The last frame of a round: the same identifier with one data byte; not counted.
constexpr std::uint8_t kEndLength = 1;

// The PDO task: every routed frame, until the end frame.
asio::awaitable<void> drain_pdos(common::Receiver<canopen::CanFrame>& pdos, bench::Flow& flow,
                                 std::promise<void>& done) {
  std::uint64_t frames = 0;
  int seen = 0;
  for (;;) {
    const auto frame = co_await pdos.receive();
    if (!frame) {
      flow.failed = true;
      break;
    }
    if (frame->data().size() == kEndLength) break;
    if (frame->id().raw() != kPdoId || frame->data().size() != canopen::CanFrame::max_data) {
      std::fprintf(stderr, "unexpected frame %s\n", frame->debug_text().c_str());
      flow.failed = true;
    }
    flow.count(++frames, seen);
  }
  flow.finish(frames);
  done.set_value();
}

// The frame counter's place: takes every count event and adds them up.
asio::awaitable<void> drain_counts(common::Receiver<nodeherald::FrameCountEvent>& counts,
                                   std::atomic<std::uint64_t>& total) {
  for (;;) {
    const auto event = co_await counts.receive();
    if (!event) co_return;
    total.fetch_add(event->count, std::memory_order_relaxed);
  }
}

const testsupport::RawCanFrame kPdo =
    testsupport::RawCanFrame::make(kPdoId, {1, 2, 3, 4, 5, 6, 7, 8});

class Bench : public bench::FloodRounds {
 public:
  Bench(testsupport::CanHub& hub, const Placement& placement, double seconds)
      : FloodRounds("nodeherald_broker_bench", hub, placement, kBus, seconds, {&kPdo, 1},
                    testsupport::RawCanFrame::make(kPdoId, {0xFF})) {}

  // The bare loop: recv(2) until there is nothing, then poll(2).
  double bare_round() {
    // The length byte follows the 4-byte identifier.
    return packet_round([](const std::uint8_t* packet) { return packet[4] == kEndLength; })
        .frames_per_second();
  }

  double broker_round() {
    wait_for_devices(0);
    auto runtime = [&] {
      const bench::OnCore on(placement_.receiver);
      return common::Runtime::create(
          {.threads = 1, .log_target = "nodeherald_broker_bench"});
    }();
    if (!runtime) die("cannot start the runtime: " + runtime.error());
    const common::Executor executor = (*runtime)->executor();

    auto opened = canopen::CanSocket::open(executor, kBus, canopen::CanBackend::hub(hub_.dir()));
    if (!opened) die("cannot open the CAN socket: " + opened.error().message());
    auto socket = std::make_shared<canopen::CanSocket>(std::move(*opened));
    auto [count_sender, count_receiver] =
        common::make_channel<nodeherald::FrameCountEvent>(executor, nodeherald::kChannelCapacity);
    auto [made, receivers] = nodeherald::MessageBroker::create(executor, count_sender);
    auto broker = std::make_shared<const nodeherald::MessageBroker>(std::move(made));
    wait_for_devices(1);

    bench::Flow flow;
    std::atomic<std::uint64_t> counted{0};
    std::promise<void> done;
    auto drained = done.get_future();
    asio::co_spawn(executor, drain_counts(count_receiver, counted), asio::detached);
    asio::co_spawn(executor, drain_pdos(receivers.pdo, flow, done), asio::detached);
    asio::co_spawn(executor, nodeherald::MessageBroker::run_receive(broker, socket),
                   asio::detached);
    drive(flow);
    if (drained.wait_for(bench::kFloodEndTimeout) != std::future_status::ready)
      die("the PDO task did not see the end of the round");
    // Every frame, the end frame too, is counted before it is routed.
    const auto deadline = steady_clock::now() + seconds(5);
    while (counted.load() != flow.sent + 1 && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(1));
    if (counted.load() != flow.sent + 1)
      die("counted " + std::to_string(counted.load()) + " frames of " +
          std::to_string(flow.sent + 1));
    const double rate = finish(flow).frames_per_second();
    // The tasks end with the runtime: stopped first, so nothing runs while they are destroyed.
    (*runtime)->stop();
    return rate;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  const Placement placement;
  const std::string dir = "/tmp/nodeherald-broker-bench-" + std::to_string(::getpid());
  std::vector<double> bare_rate, broker_rate;
  {
    testsupport::CanHub hub({.dir = dir});
    Bench bench(hub, placement, seconds);
    for (int r = 0; r < rounds; ++r) {
      bare_rate.push_back(bench.bare_round());
      broker_rate.push_back(bench.broker_round());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  const double bare = bench::median(bare_rate), ours = bench::median(broker_rate);
  const double to_ceiling = ours / kBusCeiling, to_bare = ours / bare;
  std::printf(
      "PDO frames (0x181, 8 bytes) from a peer through the hub backend, at most %u in flight, "
      "1 runtime thread, median of %d rounds\n\n",
      static_cast<unsigned>(bench::kFloodWindow), rounds);
  std::printf("%-66s %12s %8s %8s\n", "benchmark", "frames/s", "ratio", "target");
  std::printf("%-66s %12.0f\n", "bus ceiling: 1 Mbit/s, eight-byte base frames", kBusCeiling);
  std::printf("%-66s %12.0f\n", "baseline: bare recv(2) loop, SOCK_SEQPACKET", bare);
  std::printf("%-66s %12.0f %8.3f %8s\n", "MessageBroker::run_receive, PDO and counts drained",
              ours, to_bare, ">=0.3");
  std::printf("%-66s %12s %8.1f %8s\n", "MessageBroker::run_receive against the bus ceiling", "",
              to_ceiling, ">=10");
  const bool met = to_ceiling >= kCeilingTarget && to_bare >= kBareTarget;
  std::printf("\n%s\n", met ? "all throughput targets met" : "some throughput targets missed");
  return 0;
}
