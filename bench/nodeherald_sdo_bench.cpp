// nodeherald's SDO server as a master sees it on a hub bus, against the real modules with the
// demo dictionary and a string object at index 0x3000 subindex 1, the test master on a peer:
// - block download and block upload of a --kib (64) KiB value with the hub pacing the bus
//   (`pace can0 on`, each frame held for its bit time) at 1 Mbit/s and at 125 kbit/s, against
//   the bus ceiling of a block transfer: 127 eight-byte segments and one acknowledgement per
//   7 x 127 payload bytes;
// - segmented download and upload of a --segmented-kib (8) KiB value, paced at 1 Mbit/s, against
//   the segmented ceiling: a request and an answer per 7 payload bytes;
// - expedited uploads of a Uint16, unpaced, back to back for --seconds (2), against a client's
//   back-to-back GET_SUBINDEX of the same value on the server's socket.
// An eight-byte base frame is 111 bits on the wire (47 of overhead and 64 of data).
//
// Usage: nodeherald_sdo_bench [--kib K] [--segmented-kib K] [--seconds S]   (run inside a
// private namespace, see scripts/bench.sh: the daemon's server is at the fixed /tmp/redis.sock)
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "nodeherald_node.hpp"
#include "odstore/records.hpp"
#include "odweave/records.hpp"
#include "run_options.hpp"
#include "support/can_hub.hpp"
#include "support/canopen_master.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

using namespace std::chrono;

namespace {

using bench::option;

constexpr const char* kBus = "can0";
constexpr const char* kBlobKey = "Test/Blob";
constexpr std::uint16_t kBlobIndex = 0x3000;
constexpr double kFrameBits = 111;
constexpr double kBlockTarget = 0.85;
constexpr double kSegmentedTarget = 0.7;
constexpr double kExpeditedTarget = 0.5;

constexpr const char* kProgram = "nodeherald_sdo_bench";

[[noreturn]] void die(const std::string& what) {
  bench::fail(kProgram, what);
}

template <class Request>
std::string command(testsupport::RedisClient& client, const char* name, const Request& request) {
  return client.command({name, odstore::encode_to_string(request)}).str;
}

testsupport::Bytes blob(std::size_t size) {
  testsupport::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

template <class T>
void expect_done(const testsupport::SdoResult<T>& result, const char* what) {
  if (const auto* failure = std::get_if<testsupport::SdoFailure>(&result)) {
    std::fprintf(stderr, "nodeherald_sdo_bench: %s failed: abort 0x%08X, %s\n", what,
                 failure->abort_code, failure->what.c_str());
    std::exit(1);
  }
}

// Bus time of `frames` eight-byte frames at `bitrate`.
double bus_seconds(double frames, double bitrate) {
  return frames * kFrameBits / bitrate;
}

// Frames a block transfer of `size` bytes puts on the bus at the least: its segments and one
// acknowledgement per sub-block of 127.
double block_frames(std::size_t size) {
  const double segments = std::ceil(static_cast<double>(size) / 7);
  return segments + std::ceil(segments / 127);
}

struct Line {
  std::string name;
  double ratio;
  double target;
};

void print(const Line& line, double achieved_bytes_per_second) {
  std::printf("%-58s %12.0f %8.3f %8s%.2f\n", line.name.c_str(), achieved_bytes_per_second,
              line.ratio, ">=", line.target);
}

// Request/answer exchanges per second on the bus alone, for `seconds`: a second device member
// echoes 0x67F as 0x5FF (identifiers no node uses) to the peer.
double echo_exchanges(const testsupport::CanHub& hub, testsupport::CanPeer& peer, double seconds) {
  testsupport::CanPeer echo(hub.device_path(kBus));
  std::atomic<bool> stop{false};
  std::thread echoing([&] {
    while (!stop) {
      auto frame = echo.recv(100ms);
      if (!frame || frame->can_id != 0x67F) continue;
      frame->can_id = 0x5FF;
      echo.send(*frame);
    }
  });
  std::this_thread::sleep_for(100ms);
  std::uint64_t count = 0;
  const auto t0 = steady_clock::now();
  const auto end = t0 + duration<double>(seconds);
  const auto ping = testsupport::RawCanFrame::make(0x67F, {0x40, 0x17, 0x10, 0, 0, 0, 0, 0});
  while (steady_clock::now() < end) {
    peer.send(ping);
    for (;;) {
      const auto frame = peer.recv(2000ms);
      if (!frame) die("no echo");
      if (frame->can_id == 0x5FF) break;
    }
    ++count;
  }
  const double rate =
      static_cast<double>(count) / duration<double>(steady_clock::now() - t0).count();
  stop = true;
  echoing.join();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const auto block_size = static_cast<std::size_t>(option(argc, argv, "--kib", 64) * 1024);
  const auto segmented_size =
      static_cast<std::size_t>(option(argc, argv, "--segmented-kib", 8) * 1024);
  const double seconds = option(argc, argv, "--seconds", 2);
  const std::string dir = "/tmp/nodeherald-sdo-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  bench::DemoServer server(dir, kProgram);
  testsupport::RedisClient client = server.client();
  {
    odstore::SubindexDef def;
    def.subindex = 1;
    def.name = "Blob";
    def.data_type = odstore::DataType::VisibleString;
    def.access = odstore::Access::ReadWrite;
    def.retention = 0;
    def.value = def.default_value = std::string();
    if (command(client, "ADD_INDEX",
                odstore::AddIndexRequest{kBlobKey, odstore::ObjectKind::record(), "Blob", ""}) !=
        std::string(1, '\0'))
      die("cannot add the test object");
    command(client, "ADD_SUBINDICES", odstore::AddSubindicesRequest{kBlobKey, {def}});
    if (command(client, "CANOPEN_MAP",
                odweave::IndexMapRequest{"CANOPEN_SYSTEM_MAPPINGS", kBlobKey, kBlobIndex}) !=
        std::string(1, '\0'))
      die("cannot map the test object");
    if (command(client, "SET_SUBINDEX",
                odstore::SetSubindexRequest{"CANopen/Baudrate", false, 1,
                                            std::uint32_t{1'000'000}}) != std::string(1, '\0'))
      die("cannot set the bit rate");
  }

  std::vector<std::pair<Line, double>> lines;
  double sdo_rate = 0, get_rate = 0, abort_rate = 0, echo_rate = 0, paced_echo_rate = 0;
  {
    bench::NodeOnHub node(dir, kBus, kProgram);
    const testsupport::CanHub& hub = node.hub;
    testsupport::CanPeer& peer = *node.peer;
    std::this_thread::sleep_for(1s);  // start-up work done, the listener subscribed
    testsupport::CanopenMaster master(peer, 1, 5000ms);

    // Expedited uploads against GET_SUBINDEX, unpaced.
    {
      std::uint64_t count = 0;
      const auto t0 = steady_clock::now();
      const auto end = t0 + duration<double>(seconds);
      while (steady_clock::now() < end) {
        expect_done(master.upload(0x1017, 0), "an expedited upload");
        ++count;
      }
      sdo_rate = static_cast<double>(count) / duration<double>(steady_clock::now() - t0).count();
      // The same exchange without a dictionary read: an unknown index, aborted at once.
      count = 0;
      const auto a0 = steady_clock::now();
      const auto aend = a0 + duration<double>(seconds);
      while (steady_clock::now() < aend) {
        if (!std::holds_alternative<testsupport::SdoFailure>(master.upload(0x5000, 0)))
          die("an upload of an unknown index succeeded");
        ++count;
      }
      abort_rate = static_cast<double>(count) / duration<double>(steady_clock::now() - a0).count();

      echo_rate = echo_exchanges(hub, peer, seconds);
      redisContext* c = redisConnectUnix(server.socket_path().c_str());
      if (!c || c->err) die("cannot connect to the server");
      const std::string request = odstore::encode_to_string(
          odstore::GetSubindexRequest{"CANopen/Producer Heartbeat Time", true, 0});
      const char* argv_[] = {"GET_SUBINDEX", request.data()};
      const std::size_t lens[] = {12, request.size()};
      count = 0;
      const auto g0 = steady_clock::now();
      const auto gend = g0 + duration<double>(seconds);
      while (steady_clock::now() < gend) {
        auto* reply = static_cast<redisReply*>(redisCommandArgv(c, 2, argv_, lens));
        if (!reply) die("GET_SUBINDEX failed");
        freeReplyObject(reply);
        ++count;
      }
      get_rate = static_cast<double>(count) / duration<double>(steady_clock::now() - g0).count();
      redisFree(c);
    }

    if (hub.admin(std::string("pace ") + kBus + " on").back() != "ok") die("the hub cannot pace");
    paced_echo_rate = echo_exchanges(hub, peer, seconds);
    const auto value = blob(block_size);
    const auto segmented_value = blob(segmented_size);
    for (const std::uint32_t bitrate : {1'000'000u, 125'000u}) {
      if (bitrate != 1'000'000u) {
        command(client, "SET_SUBINDEX",
                odstore::SetSubindexRequest{"CANopen/Baudrate", false, 1, bitrate});
        const auto until = steady_clock::now() + 10s;
        while (hub.state(kBus).at("bitrate") != std::to_string(bitrate) ||
               hub.state(kBus).at("up") != "1") {
          if (steady_clock::now() > until) die("the daemon did not change the bit rate");
          std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(200ms);
      }
      const double rate = bitrate;
      const std::string at = bitrate == 1'000'000u ? "1 Mbit/s" : "125 kbit/s";
      const double ceiling_seconds = bus_seconds(block_frames(value.size()), rate);

      auto t0 = steady_clock::now();
      expect_done(master.block_download(kBlobIndex, 1, value), "a block download");
      double took = duration<double>(steady_clock::now() - t0).count();
      lines.push_back({{"block download, " + at, ceiling_seconds / took, kBlockTarget},
                       static_cast<double>(value.size()) / took});

      t0 = steady_clock::now();
      const auto uploaded = master.block_upload(kBlobIndex, 1);
      took = duration<double>(steady_clock::now() - t0).count();
      expect_done(uploaded, "a block upload");
      if (std::get<testsupport::Bytes>(uploaded) != value) die("the block upload differs");
      lines.push_back({{"block upload, " + at, ceiling_seconds / took, kBlockTarget},
                       static_cast<double>(value.size()) / took});

      if (bitrate != 1'000'000u) continue;
      const double segmented_ceiling =
          bus_seconds(2 * std::ceil(static_cast<double>(segmented_value.size()) / 7), rate);
      t0 = steady_clock::now();
      expect_done(master.download(kBlobIndex, 1, segmented_value), "a segmented download");
      took = duration<double>(steady_clock::now() - t0).count();
      lines.push_back({{"segmented download, " + at, segmented_ceiling / took, kSegmentedTarget},
                       static_cast<double>(segmented_value.size()) / took});
      t0 = steady_clock::now();
      const auto segmented = master.upload(kBlobIndex, 1);
      took = duration<double>(steady_clock::now() - t0).count();
      expect_done(segmented, "a segmented upload");
      if (std::get<testsupport::Bytes>(segmented) != segmented_value)
        die("the segmented upload differs");
      lines.push_back({{"segmented upload, " + at, segmented_ceiling / took, kSegmentedTarget},
                       static_cast<double>(segmented_value.size()) / took});
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf(
      "nodeherald's SDO server on a paced hub bus (demo dictionary, real server), block values "
      "of %zu bytes, segmented of %zu; ratio against the bus ceiling of the transfer\n\n",
      block_size, segmented_size);
  std::printf("%-58s %12s %8s %10s\n", "benchmark", "bytes/s", "ratio", "target");
  bool met = true;
  for (const auto& [line, achieved] : lines) {
    print(line, achieved);
    met = met && line.ratio >= line.target;
  }
  const double expedited_ratio = sdo_rate / get_rate;
  std::printf("\nexpedited uploads of a Uint16, unpaced, back to back:\n");
  std::printf("%-58s %12.0f\n", "  baseline: GET_SUBINDEX of the same value, per second", get_rate);
  std::printf("%-58s %12.0f %8.3f %8s%.2f\n", "  SDO uploads per second", sdo_rate, expedited_ratio,
              ">=", kExpeditedTarget);
  std::printf("%-58s %12.0f\n", "  (requests answered without the dictionary, per second)",
              abort_rate);
  std::printf("%-58s %12.0f\n", "  (a frame echoed by another member of the bus, per second)",
              echo_rate);
  std::printf(
      "\nthe same echo on the paced bus at 1 Mbit/s: %.0f exchanges per second, %.3f of the bus "
      "ceiling of a request and its answer\n",
      paced_echo_rate, paced_echo_rate * 2 * kFrameBits / 1e6);
  met = met && expedited_ratio >= kExpeditedTarget;
  std::printf("\n%s\n", met ? "all SDO targets met" : "some SDO targets missed");
  return 0;
}
