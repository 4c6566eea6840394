// Throughput of the daemons' Redis client: GET_SUBINDEX requests through one shared pipelined
// connection, from 64 caller coroutines at once and from a single caller, on a thread pool. The
// baseline is what redis-benchmark -P 16 does with one client: plain hiredis on one connection,
// 16 requests written at a time, then their 16 replies read. (redis-benchmark itself cannot send
// the request: its bytes include a NUL, which no command-line argument can carry.) Each figure
// is measured side by side with the baseline in alternating rounds; the ratios are what matter.
//
// Usage: redis_client_bench [--seconds S] [--rounds N] [--threads T]   (run inside a private
// namespace, see scripts/bench.sh)
#include <hiredis/hiredis.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/redis/connection.hpp"
#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

const char* kModulePath = ODSTORE_MODULE_PATH;

// Completions of one caller, on a cache line of its own.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> done{0};
};

struct Run {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int> running{0};
  std::promise<void> finished;
  std::unique_ptr<Counter[]> counters;

  std::uint64_t total(int callers) const {
    std::uint64_t sum = 0;
    for (int i = 0; i < callers; ++i) sum += counters[i].done.load(std::memory_order_relaxed);
    return sum;
  }
};

asio::awaitable<void> caller(redis::ConnectionPtr connection, std::string_view request, Run& run,
                             int id) {
  const std::vector<std::string_view> args{"GET_SUBINDEX", request};
  while (!run.stop.load(std::memory_order_relaxed)) {
    const auto reply = co_await connection->command(args);
    if (!reply.ok() || reply->type == redis::Reply::Type::Error) {
      std::fprintf(stderr, "GET_SUBINDEX failed: %s\n",
                   reply.ok() ? reply->str.c_str() : reply.error().message.c_str());
      run.failed = true;
      break;
    }
    run.counters[id].done.fetch_add(1, std::memory_order_relaxed);
  }
  if (run.running.fetch_sub(1) == 1) run.finished.set_value();
}

asio::awaitable<bool> connect(redis::ConnectionPtr connection) {
  co_return (co_await connection->connect()).ok();
}

// Requests per second through one shared connection with `callers` coroutines on a pool of
// `threads` threads.
double measure_client(const std::string& socket, const std::string& request, int callers,
                      int threads, double seconds) {
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  const auto connection = redis::Connection::create(pool.get_executor(), socket);
  auto connected = asio::co_spawn(pool, connect(connection), asio::use_future);
  if (!connected.get()) {
    std::fprintf(stderr, "cannot connect to %s\n", socket.c_str());
    std::exit(1);
  }

  Run run;
  run.counters = std::make_unique<Counter[]>(static_cast<std::size_t>(callers));
  run.running = callers;
  auto finished = run.finished.get_future();
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(pool, caller(connection, request, run, i), asio::detached);

  std::this_thread::sleep_for(milliseconds(100));  // all callers under way
  const auto start = steady_clock::now();
  const std::uint64_t before = run.total(callers);
  std::this_thread::sleep_for(duration<double>(seconds));
  const std::uint64_t after = run.total(callers);
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  run.stop = true;
  finished.wait();
  if (run.failed) std::exit(1);
  return static_cast<double>(after - before) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  constexpr int kCallers = 64;

  bench::keep_off_server_core();
  testsupport::RedisServer server({.name = "bench-redis-client", .modules = {{kModulePath, {}}}});
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  bench::create_record(c, "Bench/Record", bench::u32_defs(4));
  redisFree(c);

  const std::string request =
      odstore::encode_to_string(odstore::GetSubindexRequest{"Bench/Record", false, 2});
  std::string formatted;
  bench::format_command(formatted, {"GET_SUBINDEX", request});
  const bench::Workload baseline_work = bench::repeat(formatted);
  const bench::Mode baseline_mode{"pipeline 16", 1, 16};

  std::vector<double> baseline, many, one;
  for (int r = 0; r < rounds; ++r) {
    baseline.push_back(bench::measure(server.socket_path(), baseline_mode, baseline_work, seconds));
    many.push_back(measure_client(server.socket_path(), request, kCallers, threads, seconds));
    one.push_back(measure_client(server.socket_path(), request, 1, threads, seconds));
  }
  const double b = bench::median(baseline), m = bench::median(many), o = bench::median(one);
  const double shared_ratio = m / b, scaling = m / o;

  std::printf("GET_SUBINDEX, one shared connection, %d pool threads, median of %d rounds\n\n",
              threads, rounds);
  std::printf("%-66s %12s %8s %8s\n", "benchmark", "requests/s", "ratio", "target");
  std::printf("%-66s %12.0f\n",
              "baseline: hiredis pipeline depth 16 (redis-benchmark -P 16 equivalent)", b);
  std::printf("%-66s %12.0f %8.3f %8s\n", "64 callers (ratio to the baseline)", m, shared_ratio,
              ">=0.70");
  std::printf("%-66s %12.0f\n", "1 caller", o);
  std::printf("%-66s %12s %8.2f %8s\n", "64 callers against 1 caller", "", scaling, ">=8");
  const bool met = shared_ratio >= 0.7 && scaling >= 8;
  std::printf("\n%s\n", met ? "all throughput targets met" : "some throughput targets missed");
  return 0;
}
