// regrelay as a Modbus TCP server against libmodbus's own TCP servers, with libmodbus clients on
// both sides, in alternating rounds:
//   - one connection: regrelay against a libmodbus server that serves one connection at a time
//     (modbus_tcp_accept, then modbus_receive and modbus_reply until the client leaves);
//   - eight connections, each client in a thread of its own: regrelay against a libmodbus server
//     that serves every connection from one select() loop;
// each with reads of 125 holding registers and writes of 123. The baseline answers from an
// in-memory register table (modbus_mapping_new); regrelay answers through the register map of
// the dictionary: 125 retained UNSIGNED16 values on a redis-server with the dictionary, change,
// JSON and register-map modules. Throughput is the median of the rounds; latency is each
// request's round trip as the client sees it (p50 and p99 per round, median of the rounds). The
// figures that matter are the ratios.
//
// Usage: regrelay_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>
#include <modbus.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu_placement.hpp"
#include "regrelay_setup.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::connect_client;
using bench::die;
using bench::disconnect;
using bench::median;
using bench::percentile;

constexpr int kReadCount = 125;   // the most one read may ask for
constexpr int kWriteCount = 123;  // the most one write may carry
constexpr int kUnit = 1;
constexpr int kOursPort = 1502;
constexpr int kSinglePort = 1503;
constexpr int kMultiPort = 1504;
constexpr int kConnections = 8;
constexpr const char* kPortName = "eth0";

// Both servers must give the same answers before they are timed: the initial values, then a
// write of 123 registers that reads back with the two registers after it untouched.
void check_answers(int port, const char* who) {
  modbus_t* ctx = connect_client(port, kUnit);
  std::vector<std::uint16_t> regs(kReadCount);
  if (modbus_read_registers(ctx, 0, kReadCount, regs.data()) != kReadCount)
    die(std::string(who) + ": read failed: " + modbus_strerror(errno));
  for (int r = 0; r < kReadCount; ++r)
    if (regs[r] != r + 1) die(std::string(who) + ": register " + std::to_string(r) + " is wrong");
  std::vector<std::uint16_t> written(kWriteCount);
  for (int r = 0; r < kWriteCount; ++r) written[r] = static_cast<std::uint16_t>(0xA500 + r);
  if (modbus_write_registers(ctx, 0, kWriteCount, written.data()) != kWriteCount)
    die(std::string(who) + ": write failed: " + modbus_strerror(errno));
  if (modbus_read_registers(ctx, 0, kReadCount, regs.data()) != kReadCount)
    die(std::string(who) + ": read failed: " + modbus_strerror(errno));
  for (int r = 0; r < kReadCount; ++r) {
    const std::uint16_t expected = r < kWriteCount ? written[r] : static_cast<std::uint16_t>(r + 1);
    if (regs[r] != expected)
      die(std::string(who) + ": register " + std::to_string(r) + " reads back wrong");
  }
  disconnect(ctx);
}

enum class Op { Read, Write };

struct Round {
  double per_second;
  double p50_us;
  double p99_us;
};

// `clients` connections, each in a thread of its own, sending `op` back to back for `seconds`.
Round measure(int port, int clients, Op op, double seconds, const char* who) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<modbus_t*> contexts;
  for (int t = 0; t < clients; ++t) contexts.push_back(connect_client(port, kUnit));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      modbus_t* ctx = contexts[t];
      auto& mine = latencies[t];
      mine.reserve(1 << 16);
      std::vector<std::uint16_t> regs(kReadCount);
      std::uint16_t value = static_cast<std::uint16_t>(t << 12);
      ready++;
      while (!go) std::this_thread::yield();
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      for (auto now = std::chrono::steady_clock::now(); now < deadline && !failed;) {
        bool done;
        if (op == Op::Read) {
          done = modbus_read_registers(ctx, 0, kReadCount, regs.data()) == kReadCount;
        } else {
          // New values every time, so every register changes.
          std::fill_n(regs.begin(), kWriteCount, ++value);
          now = std::chrono::steady_clock::now();
          done = modbus_write_registers(ctx, 0, kWriteCount, regs.data()) == kWriteCount;
        }
        const auto end = std::chrono::steady_clock::now();
        if (!done) {
          std::fprintf(stderr, "%s: request failed: %s\n", who, modbus_strerror(errno));
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(end - now).count());
        now = end;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  go = true;
  for (auto& th : threads) th.join();
  for (auto* ctx : contexts) disconnect(ctx);
  if (failed) die(std::string(who) + ": a request failed");

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) die(std::string(who) + ": no request completed");
  return {static_cast<double>(all.size()) / seconds, percentile(all, 0.50), percentile(all, 0.99)};
}

struct Line {
  std::string name;
  double baseline;
  double ours;
  double target;  // ours / baseline at least this; 0: for information
};

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  if (seconds <= 0 || rounds < 1) die("bad arguments");
  signal(SIGPIPE, SIG_IGN);

  bench::keep_off_server_core();
  // The baselines fork before any thread of this process exists.
  const pid_t single = bench::start_baseline(kSinglePort, bench::serve_one_at_a_time);
  const pid_t multi = bench::start_baseline(kMultiPort, bench::serve_many);

  const auto redis = bench::start_redis("bench-regrelay");
  testsupport::RedisServer& server = *redis;
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect to the redis server");
  // The register map, and the objects the TCP server port reads and reports into: enabled, no
  // gateway, unit 1.
  bench::create_register_map(c);
  bench::create_server_port(c, {.name = kPortName, .unit = kUnit, .port = kOursPort});
  redisFree(c);

  const pid_t ours =
      bench::start_regrelay({.redis_socket = server.socket_path(), .ethernet_ports = {kPortName}});
  bench::wait_until_serving(kOursPort, kUnit, ours);
  check_answers(kSinglePort, "libmodbus, one connection at a time");
  check_answers(kMultiPort, "libmodbus, select() over many");
  check_answers(kOursPort, "regrelay");

  struct Mode {
    const char* name;
    int clients;
    Op op;
    int baseline_port;
    double target;
  };
  const Mode modes[] = {
      {"read 125, 1 connection", 1, Op::Read, kSinglePort, 0.8},
      {"write 123, 1 connection", 1, Op::Write, kSinglePort, 0.8},
      {"read 125, 8 connections", kConnections, Op::Read, kMultiPort, 1.2},
      {"write 123, 8 connections", kConnections, Op::Write, kMultiPort, 1.2},
  };
  std::printf(
      "%d rounds of %.1f s; baseline: libmodbus %s, one connection at a time (1 "
      "connection) or select() over all (8 connections)\n",
      rounds, seconds, LIBMODBUS_VERSION_STRING);

  std::vector<Line> throughput, latency;
  for (const auto& mode : modes) {
    std::vector<double> base_rate, our_rate, base50, our50, base99, our99;
    for (int r = 0; r < rounds; ++r) {
      const Round b = measure(mode.baseline_port, mode.clients, mode.op, seconds, "libmodbus");
      const Round o = measure(kOursPort, mode.clients, mode.op, seconds, "regrelay");
      std::printf(
          "  round %d %-25s libmodbus %8.0f/s p50 %7.1f p99 %7.1f us   regrelay %8.0f/s "
          "p50 %7.1f p99 %7.1f us\n",
          r + 1, mode.name, b.per_second, b.p50_us, b.p99_us, o.per_second, o.p50_us, o.p99_us);
      std::fflush(stdout);
      base_rate.push_back(b.per_second);
      our_rate.push_back(o.per_second);
      base50.push_back(b.p50_us);
      our50.push_back(o.p50_us);
      base99.push_back(b.p99_us);
      our99.push_back(o.p99_us);
    }
    throughput.push_back({std::string(mode.name) + ", requests/s", median(base_rate),
                          median(our_rate), mode.target});
    latency.push_back({std::string(mode.name) + ", p50 us", median(base50), median(our50), 0});
    latency.push_back({std::string(mode.name) + ", p99 us", median(base99), median(our99), 0});
  }

  bench::check_still_running(ours, "while it was measured");
  bench::end_child(ours);
  bench::end_child(single);
  bench::end_child(multi);

  bool all_met = true;
  std::printf("\n%-42s %12s %12s %8s %8s\n", "benchmark (median of rounds)", "libmodbus",
              "regrelay", "ratio", "target");
  for (const auto& l : throughput) {
    const double ratio = l.ours / l.baseline;
    const bool met = ratio >= l.target;
    all_met &= met;
    std::printf("%-42s %12.0f %12.0f %8.3f   >=%.2f%s\n", l.name.c_str(), l.baseline, l.ours, ratio,
                l.target, met ? "" : "  MISSED");
  }
  for (const auto& l : latency)
    std::printf("%-42s %12.1f %12.1f %8.3f   (info)\n", l.name.c_str(), l.baseline, l.ours,
                l.ours / l.baseline);
  std::printf("\n%s\n", all_met ? "all throughput targets met" : "some throughput targets missed");
  return 0;
}
