// nodeherald's TPDOs at scale, as a node on a hub bus, against the real modules with the demo
// dictionary grown to 64 TPDOs, each mapping the four analogue outputs (8 data bytes):
// - SYNC pass: all 64 of transmission type 0; from a SYNC sent by a peer to the 64th frame at
//   that peer, p50 over --syncs passes, against the bus time of those 64 frames at 1 Mbit/s
//   (111 bits each, 7.1 ms); target <= 0.5x;
// - event timers: all 64 of type 255 with event timers, 16 each of 100, 200, 300 and 400 ms, for
//   --jitter-seconds (60): each TPDO's mean period against its timer (target within 2%), and the
//   lateness of each frame against its TPDO's fixed-rate grid (target p99 <= 5 ms);
// - one event timer beside a build: the demo's TPDO 1 every 100 ms, the gaps between its frames
//   as the hub sent them to the peer (the kernel's time stamps), for --gap-seconds (30) with
//   the machine quiet, then again while the project's sources compile over and over at the
//   lowest priority on every core (as scripts/test.sh does beside the integration tests); the
//   gaps' p50, p99 and maximum of both runs, the loaded p99 against the quiet one, and the
//   daemon's CPU per frame. Reported, no target.
//
// Usage: nodeherald_tpdo_bench [--syncs N] [--jitter-seconds S] [--gap-seconds S]   (run inside a
// private namespace, see scripts/bench.sh: the daemon's server is at the fixed /tmp/redis.sock).
// With NODEHERALD_BENCH_KEEP set it also prints each TPDO's worst lateness and the daemon's timer
// and error lines.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_load.hpp"
#include "nodeherald_node.hpp"
#include "odstore/codec.hpp"
#include "odstore/records.hpp"
#include "proc_cpu.hpp"
#include "run_options.hpp"
#include "support/can_hub.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

using namespace std::chrono;
using Clock = steady_clock;
using testsupport::RawCanFrame;

namespace {

using bench::option;

constexpr const char* kBus = "can0";
constexpr unsigned kTpdos = 64;
constexpr unsigned kDemoTpdos = 4;
constexpr double kFrameMicros = 111;  // an 8-byte base frame at 1 Mbit/s
constexpr std::uint16_t kPeriods[] = {100, 200, 300, 400};

constexpr const char* kProgram = "nodeherald_tpdo_bench";

[[noreturn]] void die(const std::string& what) {
  bench::fail(kProgram, what);
}

void expect_ok(const testsupport::Reply& reply, const std::string& what) {
  if (reply.str.empty() || reply.str[0] != 0) die(what + " refused: " + reply.to_string());
}

void set(testsupport::RedisClient& client, const std::string& key, std::uint8_t s,
         odstore::SubindexValue value) {
  expect_ok(client.command({"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                                key, false, s, value})}),
            "SET_SUBINDEX " + key);
}

odstore::SubindexDef def(std::uint8_t s, odstore::SubindexValue value) {
  odstore::SubindexDef d;
  d.subindex = s;
  d.name = "Entry " + std::to_string(s);
  d.data_type = odstore::data_type_of(value);
  d.access = odstore::Access::ReadWrite;
  d.retention = 0;
  d.default_value = value;
  d.value = std::move(value);
  return d;
}

void add_object(testsupport::RedisClient& client, const std::string& key,
                std::vector<odstore::SubindexDef> defs) {
  expect_ok(client.command({"ADD_INDEX", odstore::encode_to_string(odstore::AddIndexRequest{
                                             key, odstore::ObjectKind::record(), key, ""})}),
            "ADD_INDEX " + key);
  expect_ok(client.command({"ADD_SUBINDICES",
                            odstore::encode_to_string(odstore::AddSubindicesRequest{key, defs})}),
            "ADD_SUBINDICES " + key);
}

void map_index(testsupport::RedisClient& client, const std::string& key, std::uint16_t index) {
  std::string request;
  odstore::Encoder e(request);
  e.string("ODWEAVE");
  e.string(key);
  e.varint(index);
  expect_ok(client.command({"CANOPEN_MAP", request}), "CANOPEN_MAP " + key);
}

constexpr std::uint32_t entry(std::uint16_t index, std::uint8_t subindex, std::uint8_t bits) {
  return std::uint32_t{index} << 16 | std::uint32_t{subindex} << 8 | bits;
}

// TPDOs 1 ... 64 on COB-IDs 0x180 + n, each mapping the four outputs, of transmission type
// `type`, with the event timers of `timer` (n -> ms).
void configure(testsupport::RedisClient& client, std::uint8_t type,
               std::uint16_t (*timer)(unsigned)) {
  for (unsigned n = 1; n <= kTpdos; ++n) {
    const std::string parameter = "CANopen/Transmit PDO Parameter/" + std::to_string(n);
    const std::string mapping = "CANopen/Transmit PDO Mapping/" + std::to_string(n);
    const std::uint32_t cob_id = 0x180 + n;
    std::vector<std::uint32_t> entries;
    for (std::uint8_t s = 1; s <= 4; ++s) entries.push_back(entry(0x6411, s, 16));
    if (n > kDemoTpdos) {
      add_object(client, parameter,
                 {def(1, cob_id), def(2, type), def(3, std::uint16_t{0}), def(5, timer(n))});
      std::vector<odstore::SubindexDef> defs;
      for (std::uint8_t s = 1; s <= 4; ++s) defs.push_back(def(s, entries[s - 1]));
      add_object(client, mapping, std::move(defs));
      map_index(client, parameter, static_cast<std::uint16_t>(0x1800 + n - 1));
      map_index(client, mapping, static_cast<std::uint16_t>(0x1A00 + n - 1));
    } else {
      set(client, parameter, 1, cob_id);
      set(client, parameter, 2, type);
      set(client, parameter, 5, timer(n));
      set(client, mapping, 0, std::uint8_t{0});
      for (std::uint8_t s = 1; s <= 4; ++s) set(client, mapping, s, entries[s - 1]);
      set(client, mapping, 0, std::uint8_t{4});
    }
  }
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
}

// A server with the demo dictionary and 64 TPDOs, the hub and the daemon on it.
struct Node {
  Node(const std::string& dir, std::uint8_t type, std::uint16_t (*timer)(unsigned))
      : server(dir, kProgram) {
    auto client = server.client();
    configure(client, type, timer);
    on_hub.emplace(dir, kBus, kProgram);
    std::this_thread::sleep_for(2s);
  }
  testsupport::CanPeer& peer() { return *on_hub->peer; }

  bench::DemoServer server;
  std::optional<bench::NodeOnHub> on_hub;
};

struct Gaps {
  std::vector<double> ms;  // between consecutive frames
  double cpu_per_frame_us = 0;
};

// The demo dictionary's TPDO 1 (COB-ID 0x181) on its event timer of 100 ms, for `seconds`.
Gaps event_timer_gaps(const std::string& dir, double seconds) {
  bench::DemoServer server(dir, kProgram);
  {
    auto client = server.client();
    set(client, "CANopen/Transmit PDO Parameter/1", 2, std::uint8_t{255});
    set(client, "CANopen/Transmit PDO Parameter/1", 5, std::uint16_t{100});
  }
  bench::NodeOnHub node(dir, kBus, kProgram);
  // A second to settle, then the frames of the window.
  const auto begin = Clock::now() + 1s;
  const auto end = begin + duration<double>(seconds);
  std::vector<Clock::time_point> sent;
  double cpu_begin = -1;
  while (Clock::now() < end) {
    const auto received = node.peer->recv_timed(500ms);
    if (!received || received->frame.can_id != 0x181 || Clock::now() < begin) continue;
    if (cpu_begin < 0) cpu_begin = bench::process_cpu_seconds(node.daemon->pid());
    sent.push_back(received->sent);
  }
  Gaps gaps;
  for (std::size_t i = 1; i < sent.size(); ++i)
    gaps.ms.push_back(duration<double, std::milli>(sent[i] - sent[i - 1]).count());
  if (!gaps.ms.empty())
    gaps.cpu_per_frame_us =
        (bench::process_cpu_seconds(node.daemon->pid()) - cpu_begin) * 1e6 / gaps.ms.size();
  else
    die("TPDO 1 sent no frames on its event timer, see " + dir);
  return gaps;
}

}  // namespace

int main(int argc, char** argv) {
  const auto syncs = static_cast<int>(option(argc, argv, "--syncs", 200));
  const double jitter_seconds = option(argc, argv, "--jitter-seconds", 60);
  const double gap_seconds = option(argc, argv, "--gap-seconds", 30);
  const std::string dir = "/tmp/nodeherald-tpdo-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  // ---- SYNC pass.
  std::vector<double> passes;
  {
    Node node(dir + "/sync", 0, [](unsigned) { return std::uint16_t{0}; });
    for (int i = 0; i < syncs; ++i) {
      const auto sent = Clock::now();
      node.peer().send(RawCanFrame::make(0x080, {}));
      unsigned frames = 0;
      while (frames < kTpdos) {
        const auto frame = node.peer().recv(2000ms);
        if (!frame) die("a SYNC pass sent " + std::to_string(frames) + " frames, see " + dir);
        if (frame->can_id > 0x180 && frame->can_id <= 0x180 + kTpdos) ++frames;
      }
      passes.push_back(duration<double, std::micro>(Clock::now() - sent).count());
      std::this_thread::sleep_for(5ms);
    }
  }

  // ---- Event timers.
  std::map<std::uint32_t, std::vector<Clock::time_point>> arrivals;
  {
    Node node(dir + "/timers", 255,
              [](unsigned n) { return kPeriods[(n - 1) % std::size(kPeriods)]; });
    // The frames queued since start-up come in a burst: a second to take them off first.
    const auto begin = Clock::now() + 1s;
    const auto end = begin + duration<double>(jitter_seconds);
    while (Clock::now() < end) {
      const auto frame = node.peer().recv(200ms);
      if (frame && frame->can_id > 0x180 && frame->can_id <= 0x180 + kTpdos &&
          Clock::now() >= begin)
        arrivals[frame->can_id].push_back(Clock::now());
    }
  }
  // ---- One event timer, quiet and beside a build.
  const Gaps quiet = event_timer_gaps(dir + "/quiet", gap_seconds);
  Gaps loaded;
  {
    const bench::BuildLoad build(BENCH_BUILD_DIR "/compile_commands.json", dir + "/compiles");
    std::this_thread::sleep_for(3s);  // every core busy compiling first
    loaded = event_timer_gaps(dir + "/loaded", gap_seconds);
  }

  if (std::getenv("NODEHERALD_BENCH_KEEP") != nullptr) {
    std::ifstream log(dir + "/timers/nodeherald.log");
    for (std::string line; std::getline(log, line);)
      if (line.find("timer") != std::string::npos || line.find("ERROR") != std::string::npos)
        std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  // Each frame is placed on its TPDO's grid by the nearest whole number of periods since the
  // first one, so that a deadline skipped while the daemon was held up counts as one missed
  // frame and does not shift the frames after it.
  double worst_period_error = 0;
  std::vector<double> lateness;
  std::size_t missed = 0;
  for (const auto& [id, times] : arrivals) {
    if (times.size() < 3) continue;
    const double period = kPeriods[(id - 0x181) % std::size(kPeriods)] * 1000.0;  // us
    std::vector<double> offsets;
    long long last_k = 0;
    for (const Clock::time_point t : times) {
      const double since = duration<double, std::micro>(t - times.front()).count();
      const long long k = std::llround(since / period);
      if (k > last_k + 1) missed += static_cast<std::size_t>(k - last_k - 1);
      last_k = std::max(last_k, k);
      offsets.push_back(since - static_cast<double>(k) * period);
    }
    const double mean = duration<double, std::micro>(times.back() - times.front()).count() / last_k;
    worst_period_error = std::max(worst_period_error, std::abs(mean - period) / period);
    const double origin = *std::min_element(offsets.begin(), offsets.end());
    for (const double offset : offsets) lateness.push_back(offset - origin);
    if (std::getenv("NODEHERALD_BENCH_KEEP") != nullptr)
      std::fprintf(stderr, "0x%X: %zu frames, worst lateness %.0f us\n", id, times.size(),
                   *std::max_element(offsets.begin(), offsets.end()) - origin);
  }

  const double bus_time = kTpdos * kFrameMicros;
  const double p50 = percentile(passes, 0.5);
  std::printf(
      "nodeherald's TPDOs on a hub bus (demo dictionary grown to %u TPDOs of 8 bytes, real "
      "server)\n\n",
      kTpdos);
  std::printf("%-64s %10s %8s %8s\n", "benchmark", "us", "ratio", "target");
  std::printf("%-64s %10.0f\n", "  baseline: bus time of 64 frames at 1 Mbit/s", bus_time);
  std::printf("%-64s %10.0f %8.2f %8s\n", "SYNC -> 64th frame, class-0 TPDOs (p50)", p50,
              p50 / bus_time, "<=0.5");
  std::printf("%-64s %10.0f\n", "SYNC -> 64th frame (p99)", percentile(passes, 0.99));
  std::printf("\nevent timers, %zu TPDOs with frames, %.0f s:\n", arrivals.size(), jitter_seconds);
  std::printf("%-64s %10s %8.2f %8s\n", "worst mean period off its timer, %", "",
              100 * worst_period_error, "<=2");
  std::printf("%-64s %10.0f %8s %8s\n", "lateness against the fixed-rate grid (p99)",
              percentile(lateness, 0.99), "", "<=5000");
  std::printf("%-64s %10zu\n", "deadlines skipped (the daemon was held up a period or more)",
              missed);

  const auto max_of = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  };
  std::printf("\none event timer of 100 ms, gaps at the bus (the hub's send times), %.0f s each:\n",
              gap_seconds);
  std::printf("%-64s %8s %8s %8s %10s\n", "", "p50 ms", "p99 ms", "max ms", "CPU/frame");
  for (const auto& [name, gaps] : {std::pair<const char*, const Gaps&>{"quiet (baseline)", quiet},
                                   {"a build at nice 19 on every core", loaded}})
    std::printf("%-64s %8.1f %8.1f %8.1f %8.0f us\n", name, percentile(gaps.ms, 0.5),
                percentile(gaps.ms, 0.99), max_of(gaps.ms), gaps.cpu_per_frame_us);
  std::printf("%-64s %8.2f\n", "p99 gap beside the build / quiet",
              percentile(loaded.ms, 0.99) / percentile(quiet.ms, 0.99));
  return 0;
}
