// Throughput of nodeherald's dictionary queries: 64 tasks on the daemon's runtime, each looping
// RedisQueryTool::query<GetSubindex> through the one shared connection, against a real server
// with libodstore. The baseline is a plain pipelined client: one hiredis connection that writes
// 64 GET_SUBINDEX commands at a time and then reads their 64 replies, with no decoding beyond
// RESP. Both are measured side by side in alternating rounds; the ratio is what matters. The CPU
// time each query costs on either side (this process's threads, the server's) is printed too: it
// shows which side sets the pace.
//
// The runtime is the daemon's own (common::Runtime, no looking for work after the last handler),
// with the thread count of redis_client_bench (4 unless --threads says otherwise) rather than one
// per processor, so that the figure does not depend on the machine's size. The server's main
// thread gets a core of its own among those the process may use (the highest); everything else
// shares the others.
//
// Usage: nodeherald_query_bench [--seconds S] [--rounds N] [--threads T]   (run inside a private
// namespace, see scripts/bench.sh)
#include <hiredis/hiredis.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/asio/runtime.hpp"
#include "common/redis/connection.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "redis_query_tool.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

const char* kModulePath = ODSTORE_MODULE_PATH;
constexpr const char* kKey = "Bench/Record";
constexpr std::uint8_t kSubindex = 2;  // holds 2 (UNSIGNED32)
constexpr int kTasks = 64;

// Where the threads run: the server's main thread on a core of its own, the rest elsewhere,
// both within the cores this process was given (taskset's mask, or the whole machine).
class Placement {
 public:
  Placement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    if (cores.size() < 4) return;
    server_core_ = cores.back();
    CPU_ZERO(&others_);
    for (std::size_t i = 0; i + 1 < cores.size(); ++i) CPU_SET(cores[i], &others_);
    isolated_ = true;
  }

  // This thread, and every thread and process it starts from now on, off the server's core.
  void keep_off_server_core() const {
    if (isolated_ && sched_setaffinity(0, sizeof others_, &others_) != 0)
      std::perror("sched_setaffinity");
  }

  // The server's main thread onto its core; its other threads (started before, or by the main
  // thread since) onto the others.
  void place_server(pid_t server) const {
    if (!isolated_) return;
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(server_core_, &own);
    if (sched_setaffinity(server, sizeof own, &own) != 0) std::perror("sched_setaffinity");
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(server) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      if (tid != server && sched_setaffinity(tid, sizeof others_, &others_) != 0)
        std::perror("sched_setaffinity");
    }
  }

  void describe() const {
    if (isolated_)
      std::printf(
          "placement: the server's main thread on core %d, everything else on the other "
          "%d allowed cores\n",
          server_core_, CPU_COUNT(&others_));
    else
      std::printf("placement: not isolated (fewer than 4 cores allowed)\n");
  }

 private:
  bool isolated_ = false;
  int server_core_ = 0;
  cpu_set_t others_{};
};

// CPU time of this process, every thread included (those that have ended too).
nanoseconds own_cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto time = [](const timeval& tv) { return seconds(tv.tv_sec) + microseconds(tv.tv_usec); };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

// CPU time of every thread of the server so far.
nanoseconds server_cpu_time(pid_t server) {
  nanoseconds total{0};
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(server) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += nanoseconds(ns);
  }
  return total;
}

// A throughput and what each of its queries cost in CPU time, on each side.
struct Measured {
  double per_second = 0;
  double client_us = 0;  // this process's threads, per query
  double server_us = 0;  // the server's threads, per query
};

class CpuSpan {
 public:
  explicit CpuSpan(pid_t server)
      : server_(server), client_(own_cpu_time()), server_start_(server_cpu_time(server)) {}

  Measured end(double per_second, double queries) const {
    const auto micro = [&](nanoseconds t) {
      return duration<double, std::micro>(t).count() / queries;
    };
    return {per_second, micro(own_cpu_time() - client_),
            micro(server_cpu_time(server_) - server_start_)};
  }

 private:
  pid_t server_;
  nanoseconds client_;
  nanoseconds server_start_;
};

// Completions of one task, on a cache line of its own.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> done{0};
};

struct Run {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int> running{0};
  std::promise<void> finished;
  std::unique_ptr<Counter[]> counters;

  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (int i = 0; i < kTasks; ++i) sum += counters[i].done.load(std::memory_order_relaxed);
    return sum;
  }
};

// One task of the daemon reading the same subindex over and over; any reply but the value the
// object holds fails the run.
asio::awaitable<void> query_task(nodeherald::Connection connection, Run& run, int id) {
  const odstore::GetSubindexRequest request{kKey, false, kSubindex};
  while (!run.stop.load(std::memory_order_relaxed)) {
    const auto reply =
        co_await nodeherald::RedisQueryTool::query<nodeherald::GetSubindex>(connection, request);
    if (!reply) {
      std::fprintf(stderr, "GET_SUBINDEX failed: %s\n", reply.error().message.c_str());
      run.failed = true;
      break;
    }
    const auto* value = reply->ok() ? std::get_if<std::uint32_t>(&reply->value()) : nullptr;
    if (value == nullptr || *value != kSubindex) {
      std::fprintf(stderr, "GET_SUBINDEX answered something other than the value %u\n",
                   unsigned{kSubindex});
      run.failed = true;
      break;
    }
    run.counters[id].done.fetch_add(1, std::memory_order_relaxed);
  }
  if (run.running.fetch_sub(1) == 1) run.finished.set_value();
}

asio::awaitable<bool> connect(nodeherald::Connection connection) {
  co_return (co_await connection->connect()).ok();
}

// Queries per second of kTasks tasks on a fresh runtime of `threads` threads.
Measured measure_queries(const testsupport::RedisServer& server, int threads, double seconds) {
  const std::string& socket = server.socket_path();
  auto runtime = common::Runtime::create({.threads = static_cast<std::size_t>(threads),
                                          .log_target = "nodeherald_query_bench"});
  if (!runtime) {
    std::fprintf(stderr, "cannot start the runtime: %s\n", runtime.error().c_str());
    std::exit(1);
  }
  const auto executor = (*runtime)->executor();
  nodeherald::Connection connection = redis::Connection::create(executor, socket);
  if (!asio::co_spawn(executor, connect(connection), asio::use_future).get()) {
    std::fprintf(stderr, "cannot connect to %s\n", socket.c_str());
    std::exit(1);
  }

  Run run;
  run.counters = std::make_unique<Counter[]>(kTasks);
  run.running = kTasks;
  auto finished = run.finished.get_future();
  for (int i = 0; i < kTasks; ++i)
    asio::co_spawn(executor, query_task(connection, run, i), asio::detached);

  std::this_thread::sleep_for(milliseconds(100));  // every task under way
  const CpuSpan cpu(server.pid());
  const auto start = steady_clock::now();
  const std::uint64_t before = run.total();
  std::this_thread::sleep_for(duration<double>(seconds));
  const std::uint64_t after = run.total();
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  const double queries = static_cast<double>(after - before);
  const Measured measured = cpu.end(queries / elapsed, queries);
  run.stop = true;
  finished.wait();
  if (run.failed) std::exit(1);
  return measured;
}

// The baseline's queries per second, with its CPU time.
Measured measure_baseline(const testsupport::RedisServer& server, const bench::Workload& work,
                          double seconds) {
  const bench::Mode mode{"pipeline 64", 1, kTasks};
  const CpuSpan cpu(server.pid());
  const double rate = bench::measure(server.socket_path(), mode, work, seconds, bench::succeeded);
  return cpu.end(rate, rate * seconds);
}

double median_of(const std::vector<Measured>& runs, double Measured::*field) {
  std::vector<double> values;
  for (const Measured& m : runs) values.push_back(m.*field);
  return bench::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  if (threads < 1) threads = 1;

  const Placement placement;
  placement.keep_off_server_core();
  testsupport::RedisServer server(
      {.name = "bench-nodeherald-query", .modules = {{kModulePath, {}}}});
  server.start();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  bench::create_record(c, kKey, bench::u32_defs(4));
  redisFree(c);
  placement.place_server(server.pid());
  placement.describe();

  std::string formatted;
  bench::format_command(
      formatted, {"GET_SUBINDEX",
                  odstore::encode_to_string(odstore::GetSubindexRequest{kKey, false, kSubindex})});
  const bench::Workload baseline_work = bench::repeat(formatted);

  std::vector<Measured> baseline, ours;
  for (int r = 0; r < rounds; ++r) {
    baseline.push_back(measure_baseline(server, baseline_work, seconds));
    ours.push_back(measure_queries(server, threads, seconds));
  }
  const double b = median_of(baseline, &Measured::per_second);
  const double o = median_of(ours, &Measured::per_second);
  const double ratio = o / b;

  std::printf(
      "GET_SUBINDEX through RedisQueryTool, %d tasks on one shared connection, %d "
      "runtime threads, median of %d rounds\n\n",
      kTasks, threads, rounds);
  std::printf("%-66s %12s %8s %8s\n", "benchmark", "queries/s", "ratio", "target");
  std::printf("%-66s %12.0f\n", "baseline: hiredis, one connection, batches of 64 commands", b);
  std::printf("%-66s %12.0f %8.3f %8s\n", "64 tasks, RedisQueryTool::query (ratio to the baseline)",
              o, ratio, ">=0.70");
  std::printf("\nCPU time per query, microseconds %24s %12s %8s\n", "", "client", "server");
  std::printf("%-58s %12.2f %8.2f\n", "baseline", median_of(baseline, &Measured::client_us),
              median_of(baseline, &Measured::server_us));
  std::printf("%-58s %12.2f %8.2f\n", "64 tasks, RedisQueryTool::query",
              median_of(ours, &Measured::client_us), median_of(ours, &Measured::server_us));
  std::printf("\n%s\n",
              ratio >= 0.7 ? "all throughput targets met" : "some throughput targets missed");
  return 0;
}
