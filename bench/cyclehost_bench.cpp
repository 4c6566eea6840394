// The PLC host's database functions and the cost of a running program, against a server loading
// the dictionary and libcyclehost:
//   1. one _getDBEntryUDINT called by a program thread in the server, against one pipelined
//      GET_SUBINDEX of the same subindex (target: at most 0.05 of its time);
//   2. one changed retained _setDBEntryUDINT against that read (at most 3 times);
//   3. GET_SUBINDEX throughput from 50 clients while the sample program runs a 1 ms cycle of 50
//      database calls, against the same clients with the program stopped (at least 0.95);
//   4. the 99th percentile of the cycle's lateness at 1 ms and 10 ms in the server under that
//      client load, against the same program loop hosted in this process, without a server, under
//      the same load (at most 1.5 times).
// The figures that matter are the ratios within one run.
//
// Usage: cyclehost_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#define REDISMODULE_MAIN  // this process hosts the program loop alone: no server API here
#include "redismodule.h"

#include <dlfcn.h>
#include <hiredis/hiredis.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cyclehost/db_access.hpp"
#include "cyclehost/db_functions.h"
#include "dictionary_objects.hpp"
#include "odstore/object.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

namespace fs = std::filesystem;
using bench::create_record;
using bench::def;
using bench::format_command;
using bench::Mode;
using bench::must;
using bench::Workload;
using odstore::Access;
using odstore::SubindexValue;

constexpr const char* kKey = "Bench/Record";
constexpr const char* kProgramName = "0123456789abcdef0123456789abcdef";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cyclehost_bench: %s\n", what.c_str());
  std::exit(1);
}

// Where threads run, within the cores this process was given: the server's main thread alone on
// the first of them, everything else (clients, program threads, this process) on the others.
struct Placement {
  cpu_set_t server{};
  cpu_set_t others{};
  bool isolated = false;

  Placement() {
    cpu_set_t given;
    CPU_ZERO(&server);
    CPU_ZERO(&others);
    if (sched_getaffinity(0, sizeof given, &given) != 0 || CPU_COUNT(&given) < 4) return;
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &given)) continue;
      CPU_SET(c, first ? &server : &others);
      first = false;
    }
    isolated = true;
  }
  void keep_off_server_core() const {
    if (isolated) sched_setaffinity(0, sizeof others, &others);
  }
  void give_core_to(pid_t pid) const {
    if (isolated) sched_setaffinity(pid, sizeof server, &server);
  }
  // Threads the main thread starts inherit its core: they go with the others.
  void move_threads_off_server_core(pid_t pid) const {
    if (!isolated) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      if (tid != pid) sched_setaffinity(tid, sizeof others, &others);
    }
  }
};

const Placement& placement() {
  static const Placement p;
  return p;
}

testsupport::RedisServer::Options server_options(
    const std::string& name, int port,
    std::vector<std::pair<std::string, std::string>> environment) {
  testsupport::RedisServer::Options options;
  options.name = name;
  options.modules.push_back({ODSTORE_MODULE_PATH, {}});
  options.modules.push_back(
      {CYCLEHOST_MODULE_PATH, {"/tmp/" + name + "/plc", std::to_string(port)}});
  options.environment = std::move(environment);
  return options;
}

void install(const std::string& workdir, const std::string& program) {
  fs::create_directories(workdir);
  fs::copy_file(program, workdir + "/" + kProgramName + ".so",
                fs::copy_options::overwrite_existing);
  std::ofstream(workdir + "/lasttransferedPLC.md5") << kProgramName;
  std::ofstream(workdir + "/extra_files.txt");
}

// The objects of the benchmark record and of the sample program.
void create_objects(redisContext* c) {
  create_record(c, kKey, bench::u32_defs(4));
  create_record(c, "Modules/1/DI Read Bit", {def(1, true, Access::ReadOnly, 0)});
  create_record(c, "Modules/2/AO Value", {def(1, std::uint16_t{0}), def(2, std::uint16_t{0})});
  create_record(c, "User Application/Description",
                {def(1, std::string()), def(2, std::uint32_t{0}), def(3, std::uint32_t{0})});
  create_record(c, "User Application/Status",
                {def(1, std::uint8_t{0}, Access::ReadOnly, 0), def(2, 0.0, Access::ReadOnly, 0),
                 def(3, 0.0, Access::ReadOnly, 0), def(4, 0.0, Access::ReadOnly, 0)});
}

void expect_status(const testsupport::RedisServer& server, redisContext* c,
                   std::initializer_list<std::string_view> args, std::string_view wanted) {
  redisReply* r = bench::command(c, args);
  if (!r || std::string_view(r->str ? r->str : "", r->len) != wanted)
    die(std::string(*args.begin()) + " answered " + (r && r->str ? r->str : "nothing") + "\n" +
        server.output_text());
  freeReplyObject(r);
}

Workload get_subindex() {
  std::string formatted;
  format_command(
      formatted,
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{kKey, false, 2})});
  return bench::repeat(formatted);
}

// A round's lateness samples, without the cycles of its first 50 ms: in the server the cycle
// thread starts on the main thread's core and is moved off it only once START has answered.
std::vector<long long> read_lateness(const std::string& path, int period_us) {
  const long long warm_up = 50'000 / period_us;
  std::vector<long long> samples;
  std::ifstream in(path);
  long long n = 0;
  for (long long v; in >> v; ++n)
    if (n >= warm_up) samples.push_back(v);
  return samples;
}

double p99(std::vector<long long> samples) {
  if (samples.empty()) die("no cycle lateness recorded");
  std::sort(samples.begin(), samples.end());
  return static_cast<double>(samples[samples.size() * 99 / 100]);
}

// ---- 1 and 2: the calls of a program thread in the server ---------------------------------------

struct CallCosts {
  double read_ns;
  double write_ns;
  double get_subindex_ns;
};

CallCosts call_costs(double seconds, int rounds) {
  const std::string out = "/tmp/cyclehost_bench_calls.txt";
  testsupport::RedisServer server(
      server_options("bench-cyclehost-calls", 16301, {{"CYCLEHOST_BENCH_OUT", out}}));
  server.start();
  placement().give_core_to(server.pid());
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");
  create_objects(c);
  install("/tmp/bench-cyclehost-calls/plc", PLC_TIMING_PROGRAM);

  std::vector<double> reads, writes, gets;
  const Mode pipelined{"pipelined 64", 1, 64};
  for (int r = 0; r < rounds; ++r) {
    fs::remove(out);
    expect_status(server, c, {"START_USERAPP"}, "OK");
    placement().move_threads_off_server_core(server.pid());
    expect_status(server, c, {"STOP_USERAPP"}, "OK");  // joins the timing thread
    std::ifstream in(out);
    double read_ns = 0, write_ns = 0;
    unsigned failures = 1;
    if (!(in >> read_ns >> write_ns >> failures) || failures != 0) die("the timing program failed");
    reads.push_back(read_ns);
    writes.push_back(write_ns);
    gets.push_back(1e9 / bench::measure(server.socket_path(), pipelined, get_subindex(), seconds));
  }
  redisFree(c);
  return {bench::median(reads), bench::median(writes), bench::median(gets)};
}

// ---- 3 and 4: the sample program's cycle under client load ------------------------------------

struct CycleFigures {
  double stopped_rate = 0;
  double running_rate = 0;
  double p99_ns = 0;
};

// The sample in the server: alternating rounds of the 50 clients with the program stopped and
// running; the lateness of every running round.
CycleFigures cycle_in_server(int period_us, double seconds, int rounds) {
  const std::string name = "bench-cyclehost-" + std::to_string(period_us);
  const std::string lateness = "/tmp/" + name + "-lateness.txt";
  testsupport::RedisServer server(
      server_options(name, 16302 + period_us % 1000,
                     {{"SAMPLE_PLC_PERIOD_US", std::to_string(period_us)},
                      {"SAMPLE_PLC_CALLS", "50"},
                      {"SAMPLE_PLC_LATENESS", lateness}}));
  server.start();
  placement().give_core_to(server.pid());
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");
  create_objects(c);
  install("/tmp/" + name + "/plc", SAMPLE_PLC_PATH);

  const Mode clients{"50 clients", 50, 1};
  std::vector<double> stopped, running;
  std::vector<long long> samples;
  for (int r = 0; r < rounds; ++r) {
    stopped.push_back(bench::measure(server.socket_path(), clients, get_subindex(), seconds));
    expect_status(server, c, {"START_USERAPP"}, "OK");
    // The cycle thread inherits the main thread's core: it belongs with the other threads.
    placement().move_threads_off_server_core(server.pid());
    running.push_back(bench::measure(server.socket_path(), clients, get_subindex(), seconds));
    expect_status(server, c, {"STOP_USERAPP"}, "OK");
    const auto round = read_lateness(lateness, period_us);
    samples.insert(samples.end(), round.begin(), round.end());
  }
  redisFree(c);
  return {bench::median(stopped), bench::median(running), p99(samples)};
}

void put_object(odstore::KeyRegistry& registry, const std::string& key,
                const std::vector<odstore::SubindexDef>& defs) {
  odstore::DictionaryObject object(key, odstore::ObjectKind::record(), "name", "",
                                   std::make_shared<odstore::SharedServerContext>());
  for (auto d : defs) {
    d.retention = odstore::kVolatile;  // nothing to replicate to here
    if (!object.add_subindex(d.subindex, odstore::Subindex::from_def(d))) die("bad object");
  }
  auto handle = std::make_shared<odstore::ObjectHandle>();
  handle->object.emplace(std::move(object));
  registry.insert(key, std::move(handle));
}

// The same loop hosted in this process on objects of its own, while the 50 clients load a server.
double cycle_standalone(int period_us, double seconds, int rounds) {
  static const auto registry = [] {
    auto shared = std::make_shared<odstore::KeyRegistry>();
    cyclehost::set_registry(shared);
    put_object(*shared, "Modules/1/DI Read Bit", {def(1, true, Access::ReadOnly, 0)});
    put_object(*shared, "Modules/2/AO Value", {def(1, std::uint16_t{0}), def(2, std::uint16_t{0})});
    put_object(*shared, "User Application/Status",
               {def(1, std::uint8_t{0}), def(2, 0.0), def(3, 0.0), def(4, 0.0)});
    return shared;
  }();
  (void)registry;
  const std::string name = "bench-cyclehost-load-" + std::to_string(period_us);
  testsupport::RedisServer server(server_options(name, 16310 + period_us % 1000, {}));
  server.start();
  placement().give_core_to(server.pid());
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");
  create_objects(c);

  // A copy of its own, so that its state is not shared with anything else in this process.
  const std::string copy = "/tmp/" + name + "-sample.so";
  fs::copy_file(SAMPLE_PLC_PATH, copy, fs::copy_options::overwrite_existing);
  void* program = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!program) die(std::string("cannot load the sample: ") + dlerror());
  auto* start = reinterpret_cast<int (*)(int, char**)>(dlsym(program, "startPLC"));
  auto* stop = reinterpret_cast<int (*)()>(dlsym(program, "stopPLC"));
  static DbEntryFunctions table;
  get_db_entry_functions(&table);
  static char* argv[2] = {reinterpret_cast<char*>(&table), nullptr};
  const std::string lateness = "/tmp/" + name + "-lateness.txt";
  setenv("SAMPLE_PLC_PERIOD_US", std::to_string(period_us).c_str(), 1);
  setenv("SAMPLE_PLC_CALLS", "50", 1);
  setenv("SAMPLE_PLC_LATENESS", lateness.c_str(), 1);

  const Mode clients{"50 clients", 50, 1};
  std::vector<long long> samples;
  for (int r = 0; r < rounds; ++r) {
    if (start(1, argv) != 0) die("the sample did not start");
    bench::measure(server.socket_path(), clients, get_subindex(), seconds);
    stop();
    const auto round = read_lateness(lateness, period_us);
    samples.insert(samples.end(), round.begin(), round.end());
  }
  redisFree(c);
  return p99(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  placement().keep_off_server_core();
  std::printf("placement: %s\n",
              placement().isolated
                  ? "the server's main thread on the first given core, the rest on the others"
                  : "not isolated (fewer than 4 cores given)");

  const CallCosts calls = call_costs(seconds, rounds);
  const CycleFigures fast = cycle_in_server(1000, seconds, rounds);
  const CycleFigures slow = cycle_in_server(10000, seconds, rounds);
  const double fast_alone = cycle_standalone(1000, seconds, rounds);
  const double slow_alone = cycle_standalone(10000, seconds, rounds);

  const double read_ratio = calls.read_ns / calls.get_subindex_ns;
  const double write_ratio = calls.write_ns / calls.read_ns;
  const double rate_ratio = fast.running_rate / fast.stopped_rate;
  const double fast_ratio = fast.p99_ns / std::max(fast_alone, 1.0);
  const double slow_ratio = slow.p99_ns / std::max(slow_alone, 1.0);
  std::printf("%-58s %14s %14s %8s %8s\n", "benchmark", "baseline", "ours", "ratio", "target");
  std::printf("%-58s %12.1fns %12.1fns %8.4f %8s\n", "_getDBEntryUDINT vs pipelined GET_SUBINDEX",
              calls.get_subindex_ns, calls.read_ns, read_ratio, "<=0.05");
  std::printf("%-58s %12.1fns %12.1fns %8.3f %8s\n", "changed retained _setDBEntryUDINT vs read",
              calls.read_ns, calls.write_ns, write_ratio, "<=3.00");
  std::printf("%-58s %12.0f/s %12.0f/s %8.3f %8s\n",
              "GET_SUBINDEX, 50 clients, 1 ms cycle of 50 calls running", fast.stopped_rate,
              fast.running_rate, rate_ratio, ">=0.95");
  std::printf("%-58s %12.0fns %12.0fns %8.3f %8s\n", "p99 cycle lateness at 1 ms, server vs alone",
              fast_alone, fast.p99_ns, fast_ratio, "<=1.50");
  std::printf("%-58s %12.0fns %12.0fns %8.3f %8s\n", "p99 cycle lateness at 10 ms, server vs alone",
              slow_alone, slow.p99_ns, slow_ratio, "<=1.50");
  const bool met = read_ratio <= 0.05 && write_ratio <= 3.0 && rate_ratio >= 0.95 &&
                   fast_ratio <= 1.5 && slow_ratio <= 1.5;
  std::printf("\n%s\n", met ? "all targets met" : "some targets missed");
  return 0;
}
