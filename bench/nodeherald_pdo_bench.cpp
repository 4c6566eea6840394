// nodeherald's process data as a node on a hub bus, against the real modules with the demo
// dictionary (TPDO 1: the eight digital inputs on 0x181, on change; RPDO 1: the four analogue
// outputs from 0x201, type 255), each figure against a baseline measured in the same run:
// - event TPDO latency: from the reply of SET_SUBINDEX on a mapped input to the TPDO at a peer,
//   p50 and p99, against the sum of (a) the write -> notification latency a plain subscriber of
//   the change socket sees and (b) one GET_SUBINDEX_BATCH_HASH round trip of the TPDO's eight
//   entries; targets p50 <= 1.5x, p99 <= 2x;
// - RPDO reception: eight-byte frames of RPDO 1 sent at 10,000 frames/s on an unpaced bus, until
//   the last one's values are readable: frames/s against the 1 Mbit/s ceiling (9,009 frames/s)
//   with none lost (the hub counts the frames it could not hand the daemon);
// - RPDO latency: one frame -> its value readable, p50, against one SET_SUBINDEX round trip;
//   target <= 2x; with, for information, the hub's own hop (a frame from the peer to another
//   member of the bus) and the latency less that hop.
//
// Usage: nodeherald_pdo_bench [--samples N] [--frames N]   (run inside a private namespace, see
// scripts/bench.sh: the daemon's server is at the fixed /tmp/redis.sock)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "can_bench.hpp"
#include "changecast/protocol.hpp"
#include "nodeherald_node.hpp"
#include "odstore/codec.hpp"
#include "odstore/records.hpp"
#include "replies.hpp"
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
constexpr const char* kInputs = "Modules/1/DI Read Bit";
constexpr const char* kOutputs = "Modules/2/AO Value";
constexpr double kCeiling = 9009;
constexpr double kSendRate = 10000;  // frames/s

constexpr const char* kProgram = "nodeherald_pdo_bench";

[[noreturn]] void die(const std::string& what) {
  bench::fail(kProgram, what);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// In microseconds.
Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) {
  return duration<double, std::micro>(d).count();
}

void set(testsupport::RedisClient& client, const std::string& key, std::uint8_t s,
         odstore::SubindexValue value) {
  const auto reply = client.command(
      {"SET_SUBINDEX",
       odstore::encode_to_string(odstore::SetSubindexRequest{key, false, s, value})});
  if (reply.str != std::string(1, '\0')) die("SET_SUBINDEX failed: " + reply.to_string());
}

std::optional<odstore::SubindexValue> get(testsupport::RedisClient& client, const std::string& key,
                                          std::uint8_t s) {
  const auto reply = client.command(
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{key, false, s})});
  auto value = nodeherald::decode_value_reply(reply.str);
  if (!value || !*value) return std::nullopt;
  return (*value).value();
}

// A plain subscriber of the change socket.
class Subscriber {
 public:
  explicit Subscriber(const std::vector<std::string>& keys) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, changecast::kSocketPath, sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      die("cannot reach the change socket");
    std::string request;
    odstore::Encoder e(request);
    e.length(keys.size());
    for (const auto& k : keys) e.string(k);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      die("cannot subscribe");
  }
  ~Subscriber() { ::close(fd_); }
  // Until a whole batch has come.
  void next() {
    for (;;) {
      auto decoded = changecast::decode_batch(pending_);
      if (!std::holds_alternative<changecast::NeedMore>(decoded)) {
        pending_.clear();  // one batch per write here
        return;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) die("the change socket closed");
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto samples = static_cast<int>(option(argc, argv, "--samples", 1000));
  const auto frame_count = static_cast<int>(option(argc, argv, "--frames", 30000));
  const std::string dir = "/tmp/nodeherald-pdo-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  bench::DemoServer server(dir, kProgram);
  auto client = server.client();

  bench::NodeOnHub node(dir, kBus, kProgram);
  testsupport::CanHub& hub = node.hub;
  testsupport::CanPeer& peer = *node.peer;
  std::this_thread::sleep_for(2s);  // start-up work done, changes followed
  const auto drain = [&] {
    while (peer.recv(1ms)) {
    }
  };

  // ---- Event TPDO latency and its baseline.
  std::vector<double> tpdo, notification, batch_read;
  {
    Subscriber subscriber({kInputs});
    std::this_thread::sleep_for(200ms);
    odstore::GetSubindexBatchHashRequest read;
    for (std::uint8_t s = 1; s <= 8; ++s) read.subindices.push_back({kInputs, s});
    const std::string read_payload = odstore::encode_to_string(read);
    bool on = false;
    for (int i = 0; i < samples; ++i) {
      on = !on;
      set(client, kInputs, 1, on);
      const auto replied = Clock::now();
      subscriber.next();
      notification.push_back(micros(Clock::now() - replied));
      const auto frame = peer.recv(2000ms);
      if (!frame || frame->can_id != 0x181) die("no TPDO after a change, see " + dir);
      // The frame may have come while the notification was read: time it on its own below.
      const auto t0 = Clock::now();
      client.command({"GET_SUBINDEX_BATCH_HASH", read_payload});
      batch_read.push_back(micros(Clock::now() - t0));
    }
    drain();
  }
  for (int i = 0; i < samples; ++i) {
    set(client, kInputs, 2, i % 2 == 0);
    const auto replied = Clock::now();
    const auto frame = peer.recv(2000ms);
    if (!frame || frame->can_id != 0x181) die("no TPDO after a change, see " + dir);
    tpdo.push_back(micros(Clock::now() - replied));
  }

  // ---- RPDO latency and its baseline.
  std::vector<double> rpdo, set_rtt;
  for (int i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(i + 1);
    const auto t0 = Clock::now();
    set(client, kOutputs, 4, v);
    set_rtt.push_back(micros(Clock::now() - t0));
    const auto sent = Clock::now();
    peer.send(RawCanFrame::make(0x201, {static_cast<std::uint8_t>(v),
                                        static_cast<std::uint8_t>(v >> 8), 0, 0, 0, 0, 0, 0}));
    for (;;) {
      const auto value = get(client, kOutputs, 1);
      if (value && *value == odstore::SubindexValue(v)) break;
      if (Clock::now() - sent > 2s) die("an RPDO was not written, see " + dir);
    }
    rpdo.push_back(micros(Clock::now() - sent));
  }

  // ---- The hub's own share of that latency: a frame from the peer to another member of the bus.
  // A frame from one CAN controller to another takes its bus time only; here it crosses the hub's
  // process.
  std::vector<double> hop;
  {
    testsupport::CanPeer other(hub.device_path(kBus));
    for (int i = 0; i < samples; ++i) {
      const auto sent = Clock::now();
      peer.send(RawCanFrame::make(0x5FF, {static_cast<std::uint8_t>(i)}));
      const auto frame = other.recv(2000ms);
      if (!frame || frame->can_id != 0x5FF) die("a frame did not cross the hub, see " + dir);
      hop.push_back(micros(Clock::now() - sent));
    }
    drain();
  }

  // ---- RPDO reception, unpaced: the hub passes frames on as they come, the sender keeps a rate
  // above the 1 Mbit/s ceiling.
  const auto overflow_before = std::stoll(hub.state(kBus).at("overflow"));
  const auto started = Clock::now();
  for (int i = 0; i < frame_count; ++i) {
    const auto n = static_cast<std::uint32_t>(i + 1);
    std::this_thread::sleep_until(started + duration<double>(i / kSendRate));
    peer.send(RawCanFrame::make(
        0x201,
        {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24), 0, 0, 0, 0}));
  }
  const auto last_low = odstore::SubindexValue(static_cast<std::uint16_t>(frame_count));
  const auto last_high = odstore::SubindexValue(static_cast<std::uint16_t>(frame_count >> 16));
  for (;;) {
    const auto low = get(client, kOutputs, 1);
    const auto high = get(client, kOutputs, 2);
    if (low && high && *low == last_low && *high == last_high) break;
    if (Clock::now() - started > 60s) die("the last RPDO was not written, see " + dir);
  }
  const double seconds = duration<double>(Clock::now() - started).count();
  const long long lost = std::stoll(hub.state(kBus).at("overflow")) - overflow_before;
  const double rate = frame_count / seconds;

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  const Percentiles t = percentiles(tpdo), a = percentiles(notification),
                    b = percentiles(batch_read), r = percentiles(rpdo), s = percentiles(set_rtt),
                    h = percentiles(hop);
  std::printf(
      "nodeherald's process data on a hub bus (demo dictionary, real server), %d samples\n\n",
      samples);
  std::printf("%-62s %10s %10s %8s %8s\n", "benchmark", "p50 us", "p99 us", "ratio", "target");
  std::printf("%-62s %10.1f %10.1f\n", "  baseline (a): SET_SUBINDEX reply -> notification", a.p50,
              a.p99);
  std::printf("%-62s %10.1f %10.1f\n", "  baseline (b): GET_SUBINDEX_BATCH_HASH, 8 entries", b.p50,
              b.p99);
  std::printf("%-62s %10.1f %10.1f %8.2f %8s\n", "event TPDO: SET_SUBINDEX reply -> frame (p50)",
              t.p50, t.p99, t.p50 / (a.p50 + b.p50), "<=1.5");
  std::printf("%-62s %10s %10s %8.2f %8s\n", "event TPDO (p99)", "", "", t.p99 / (a.p99 + b.p99),
              "<=2");
  std::printf("%-62s %10.1f %10.1f\n", "  baseline: SET_SUBINDEX round trip", s.p50, s.p99);
  std::printf("%-62s %10.1f %10.1f %8.2f %8s\n", "RPDO: frame -> value readable (p50)", r.p50,
              r.p99, r.p50 / s.p50, "<=2");
  std::printf("%-62s %10.1f %10.1f\n", "  (a frame from one member of the bus to another)", h.p50,
              h.p99);
  std::printf("%-62s %10.1f %10s %8.2f %8s\n", "  (RPDO frame -> value readable, less that hop)",
              r.p50 - h.p50, "", (r.p50 - h.p50) / s.p50, "(info)");
  std::printf("\n%-62s %10s %10s %8s %8s\n", "", "frames/s", "lost", "ratio", "target");
  std::printf("%-62s %10.0f %10lld %8.2f %8s\n",
              "RPDO reception, 8-byte frames unpaced, vs 9,009 frames/s", rate, lost,
              rate / kCeiling, ">=1, 0 lost");
  return 0;
}
