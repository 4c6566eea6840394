// The CPU time of the nodeherald process (utime + stime of /proc/<pid>/stat) as a node on a hub
// bus, against the real modules with the demo dictionary, its bit rate set to 1 Mbit/s before
// the daemon starts:
// - idle: --idle-seconds (30) with no traffic but the daemon's own heartbeats;
// - paced: --paced-seconds (10) with the hub pacing the bus (`pace can0 on`, each frame held for
//   its bit time at the 1 Mbit/s the daemon configured) and a peer keeping it full of 8-byte
//   PDOs 0x181, which the daemon routes and drains without a request to the server. The baseline
//   is a minimal receiver over the same span: a thread in blocking recv(2) on a second device
//   connection to the same bus, which the hub hands every frame the daemon gets.
// The hub, the minimal receiver, the sender and the daemon each get a core of their own among
// those the process may use (the four highest), when there are four.
//
// Usage: nodeherald_cpu_bench [--idle-seconds S] [--paced-seconds S]   (run inside a private
// namespace, see scripts/bench.sh: the daemon's server is at the fixed /tmp/redis.sock)
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can_bench.hpp"
#include "child_process.hpp"
#include "nodeherald_node.hpp"
#include "odstore/records.hpp"
#include "proc_cpu.hpp"
#include "run_options.hpp"
#include "support/can_hub.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

using namespace std::chrono;

namespace {

using bench::option;

constexpr const char* kBus = "can0";
constexpr std::uint32_t kBitRate = 1'000'000;
constexpr double kPacedCoreTarget = 0.10;
constexpr double kPacedRatioTarget = 4.0;
constexpr double kIdleCoreTarget = 0.01;

constexpr const char* kProgram = "nodeherald_cpu_bench";

[[noreturn]] void die(const std::string& what) {
  bench::fail(kProgram, what);
}

// utime + stime of every thread of process `pid`.
duration<double> process_cpu(pid_t pid) {
  return duration<double>(bench::process_cpu_seconds(pid));
}

duration<double> thread_cpu(pthread_t thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) die("no CPU clock for a thread");
  timespec ts{};
  clock_gettime(clock, &ts);
  return duration<double>(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

// The cores of the hub, the receiver and the sender, and the daemon's below them.
struct Cores : bench::Placement {
  Cores() {
    const std::vector<int> cores = bench::allowed_cores();
    if (cores.size() >= 4) daemon = cores[cores.size() - 4];
  }
  int daemon = -1;
};

struct Share {
  double seconds = 0;   // wall time
  double daemon = 0;    // the daemon's CPU time over it, in seconds
  double receiver = 0;  // the minimal receiver's
  std::uint64_t frames = 0;
};

// Floods the bus with PDOs through `peer` until `stop`; the paced hub stops reading once the wire
// is full, which holds the sender in sendmmsg(2).
void flood(testsupport::CanPeer& peer, const std::atomic<bool>& stop) {
  const auto pdo = testsupport::RawCanFrame::make(0x181, {1, 2, 3, 4, 5, 6, 7, 8});
  bench::FrameBatch batch({&pdo, 1});
  while (!stop.load(std::memory_order_relaxed)) {
    if (batch.send_once(peer.fd()) < 0 && errno != EINTR) {
      std::perror("sendmmsg");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double idle_seconds = option(argc, argv, "--idle-seconds", 30);
  const double paced_seconds = option(argc, argv, "--paced-seconds", 10);
  const Cores cores;
  const std::string dir = "/tmp/nodeherald-cpu-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  bench::DemoServer server(dir, kProgram);
  {
    auto client = server.client();
    const auto reply = client.command(
        {"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                             "CANopen/Baudrate", false, 1, std::uint32_t{kBitRate}})});
    if (reply.str != std::string(1, '\0')) die("cannot set the bit rate: " + reply.to_string());
  }

  Share idle, paced;
  std::string overflow, bitrate;
  {
    bench::NodeOnHub node(dir, kBus, kProgram, cores.hub, cores.daemon);
    testsupport::CanHub& hub = node.hub;
    testsupport::CanPeer& peer = *node.peer;
    const bench::Process& daemon = *node.daemon;
    bitrate = hub.state(kBus).at("bitrate");
    if (bitrate != std::to_string(kBitRate)) die("the bus runs at " + bitrate + " bit/s");
    std::this_thread::sleep_for(3s);  // start-up work done

    auto t0 = steady_clock::now();
    auto c0 = process_cpu(daemon.pid());
    std::this_thread::sleep_for(duration<double>(idle_seconds));
    idle.seconds = duration<double>(steady_clock::now() - t0).count();
    idle.daemon = (process_cpu(daemon.pid()) - c0).count();

    if (hub.admin(std::string("pace ") + kBus + " on").back() != "ok") die("the hub cannot pace");
    testsupport::SeqPacketSocket device(hub.device_path(kBus));
    if (!bench::wait_for_devices(hub, kBus, 2)) die("the hub does not count 2 devices");
    std::atomic<std::uint64_t> received{0};
    std::thread receiver([&] {
      bench::Placement::pin(0, cores.receiver);
      alignas(8) std::uint8_t packet[16];
      while (::recv(device.fd(), packet, sizeof packet, 0) > 0)
        received.fetch_add(1, std::memory_order_relaxed);
    });
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      bench::Placement::pin(0, cores.sender);
      flood(peer, stop);
    });
    std::this_thread::sleep_for(1s);  // the bus full

    t0 = steady_clock::now();
    c0 = process_cpu(daemon.pid());
    const auto r0 = thread_cpu(receiver.native_handle());
    const auto f0 = received.load();
    std::this_thread::sleep_for(duration<double>(paced_seconds));
    paced.seconds = duration<double>(steady_clock::now() - t0).count();
    paced.daemon = (process_cpu(daemon.pid()) - c0).count();
    paced.receiver = (thread_cpu(receiver.native_handle()) - r0).count();
    paced.frames = received.load() - f0;

    stop = true;
    sender.join();
    ::shutdown(device.fd(), SHUT_RDWR);
    receiver.join();
    overflow = hub.state(kBus).at("overflow");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  const double idle_share = idle.daemon / idle.seconds;
  const double paced_share = paced.daemon / paced.seconds;
  const double receiver_share = paced.receiver / paced.seconds;
  const double ratio = paced.daemon / paced.receiver;
  if (cores.daemon >= 0)
    std::printf(
        "placement: hub on core %d, minimal receiver on core %d, sender on core %d, "
        "nodeherald on core %d\n",
        cores.hub, cores.receiver, cores.sender, cores.daemon);
  else
    std::printf("placement: not isolated (fewer than 4 cores allowed)\n");
  std::printf(
      "nodeherald's CPU time as a node on a hub bus at %s bit/s (demo dictionary, real server); "
      "process CPU from /proc/<pid>/stat\n\n",
      bitrate.c_str());
  std::printf("%-66s %12s %8s %8s\n", "benchmark", "% of a core", "ratio", "target");
  std::printf("%-66s %12.2f %8s %8s\n", "idle, heartbeats only, nodeherald", 100 * idle_share, "",
              "<=1%");
  std::printf("paced bus, 8-byte PDOs 0x181, %.0f frames/s delivered over %.0f s:\n",
              static_cast<double>(paced.frames) / paced.seconds, paced.seconds);
  std::printf("%-66s %12.2f\n", "  baseline: minimal receiver, blocking recv(2)",
              100 * receiver_share);
  std::printf("%-66s %12.2f %8s %8s\n", "  nodeherald", 100 * paced_share, "", "<=10%");
  std::printf("%-66s %12s %8.2f %8s\n", "  nodeherald against the minimal receiver", "", ratio,
              "<=4");
  std::printf("frames lost by the hub: %s\n", overflow.c_str());
  const bool met = idle_share <= kIdleCoreTarget && paced_share <= kPacedCoreTarget &&
                   ratio <= kPacedRatioTarget;
  std::printf("\n%s\n", met ? "all CPU targets met" : "some CPU targets missed");
  return 0;
}
