// A thread of a module's own that writes retained values as fast as it can (the writer probe's
// job, as a PLC cycle would), against one server loading the dictionary and the probe:
//   1. GET_SUBINDEX throughput from 50 clients on the object the thread writes, with the writer
//      running against without it (alternating rounds, medians): the thread never takes the
//      global lock, and the main thread's share is the replication of the latest values once per
//      turn of its event loop;
//   2. the thread's own write rate (during the rounds of 1) against one client's pipelined
//      SET_SUBINDEX rate on the same object.
// The figures that matter are the ratios within one run.
//
// Usage: thread_writer_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::command;
using bench::create_record;
using bench::format_command;
using bench::Mode;
using bench::must;
using bench::u32_defs;
using bench::Workload;

constexpr const char* kKey = "Bench/Record";
constexpr std::uint8_t kReadSubindex = 2;
constexpr std::uint8_t kThreadSubindex = 3;
constexpr std::uint8_t kClientSubindex = 4;
// A job count the writer never reaches: it runs until it is stopped.
constexpr std::uint32_t kContinuous = 4'000'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "thread_writer_bench: %s\n", what.c_str());
  std::exit(1);
}

// A writer thread of the probe, from its start until it is stopped and joined.
class ThreadWriter {
 public:
  ThreadWriter(redisContext* c, pid_t server, int run)
      : c_(c), job_("writer-" + std::to_string(run)) {
    // Each run writes values of its own, so that every write stores a new value.
    const std::string first = std::to_string(static_cast<std::uint32_t>(run) * 100'000'000u);
    must(c_, {"WPROBE.START", job_, kKey, std::to_string(kThreadSubindex), first,
              std::to_string(kContinuous), "0"});
    started_ = std::chrono::steady_clock::now();
    // The thread inherits the main thread's core: it belongs with the other threads.
    bench::move_threads_off_server_core(server);
  }

  // Stops the thread and answers its writes per second.
  double stop() {
    must(c_, {"WPROBE.STOP", job_});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    redisReply* r = command(c_, {"WPROBE.WAIT", job_});
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 5 || r->element[1]->integer != 0)
      die("the writer failed");
    const double rate = static_cast<double>(r->element[0]->integer) / seconds;
    freeReplyObject(r);
    return rate;
  }

 private:
  redisContext* c_;
  std::string job_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);

  bench::keep_off_server_core();
  testsupport::RedisServer::Options options;
  options.name = "bench-thread-writer";
  options.modules.push_back({ODSTORE_MODULE_PATH, {}});
  options.modules.push_back({WRITER_PROBE_PATH, {}});
  testsupport::RedisServer server(options);
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");
  create_record(c, kKey, u32_defs(4));

  std::string get_formatted;
  format_command(get_formatted,
                 {"GET_SUBINDEX", odstore::encode_to_string(
                                      odstore::GetSubindexRequest{kKey, false, kReadSubindex})});
  const Workload get_subindex = bench::repeat(get_formatted);
  const Workload set_subindex = [](std::string& out, int, std::uint64_t i) {
    format_command(
        out, {"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                  kKey, false, kClientSubindex, static_cast<std::uint32_t>(i)})});
  };
  const Mode readers{"50 clients", 50, 1};
  const Mode pipelined{"pipelined 16", 1, 16};

  std::vector<double> alone, with_writer, writer_rates, client_rates;
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(bench::measure(server.socket_path(), readers, get_subindex, seconds));
    ThreadWriter writer(c, server.pid(), r);
    with_writer.push_back(bench::measure(server.socket_path(), readers, get_subindex, seconds));
    writer_rates.push_back(writer.stop());
    client_rates.push_back(bench::measure(server.socket_path(), pipelined, set_subindex, seconds,
                                          bench::write_accepted));
  }

  const double baseline = bench::median(alone), ours = bench::median(with_writer);
  const double writer_rate = bench::median(writer_rates), client_rate = bench::median(client_rates);
  const bool reads_met = ours / baseline >= 0.8;
  const bool writes_met = writer_rate / client_rate >= 5.0;
  std::printf("%-46s %14s %14s %8s %8s\n", "benchmark", "baseline/s", "ours/s", "ratio", "target");
  std::printf("%-46s %14.0f %14.0f %8.3f %8s\n", "GET_SUBINDEX, 50 clients, writer thread running",
              baseline, ours, ours / baseline, ">=0.80");
  std::printf("%-46s %14.0f %14.0f %8.3f %8s\n", "writer thread vs pipelined 16 SET_SUBINDEX",
              client_rate, writer_rate, writer_rate / client_rate, ">=5.00");
  std::printf("\n%s\n", reads_met && writes_met ? "all targets met" : "some targets missed");
  redisFree(c);
  return 0;
}
