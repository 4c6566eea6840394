// Throughput of the dictionary's value commands against native Redis commands on the same
// server, and memory per object against a Redis hash. Each pair is measured side by side in
// alternating rounds; the figures that matter are the ratios.
//
// Usage: odstore_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "odstore/records.hpp"
#include "cpu_placement.hpp"
#include "redis_calls.hpp"
#include "throughput.hpp"
#include "support/redis_server.hpp"

using namespace std::chrono;
using odstore::encode_to_string;

namespace {

using bench::command;
using bench::format_command;
using bench::must;
using bench::Mode;
using bench::Workload;
using bench::compare;

const char* kModulePath = ODSTORE_MODULE_PATH;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long long used_memory(redisContext* c) {
  redisReply* r = command(c, {"INFO", "memory"});
  long long v = 0;
  if (r && r->type == REDIS_REPLY_STRING) {
    const char* p = std::strstr(r->str, "used_memory:");
    if (p) v = std::atoll(p + 12);
  }
  freeReplyObject(r);
  return v;
}

testsupport::RedisServer::Options server_options(const char* name) {
  testsupport::RedisServer::Options o;
  o.name = name;
  o.modules.push_back({kModulePath, {}});
  return o;
}

odstore::SubindexDef u32_def(std::uint8_t s, std::uint32_t v, odstore::Retention retention) {
  odstore::SubindexDef d;
  d.subindex = s;
  d.name = "Value " + std::to_string(s);
  d.data_type = odstore::DataType::Unsigned32;
  d.access = odstore::Access::ReadWrite;
  d.retention = retention;
  d.value = v;
  d.default_value = v;
  return d;
}

void create_record(redisContext* c, const std::string& key, int subindices,
                   odstore::Retention retention) {
  std::vector<odstore::SubindexDef> defs;
  for (int s = 1; s <= subindices; ++s)
    defs.push_back(u32_def(static_cast<std::uint8_t>(s), static_cast<std::uint32_t>(s), retention));
  must(c, {"ADD_INDEX", encode_to_string(odstore::AddIndexRequest{
                            key, odstore::ObjectKind::record(), "Bench object", ""})});
  must(c, {"ADD_SUBINDICES", encode_to_string(odstore::AddSubindicesRequest{key, defs})});
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }

  const Mode modes[] = {{"1 client", 1, 1}, {"50 clients", 50, 1}, {"pipelined 16", 1, 16}};
  bool all_met = true;

  {
    bench::keep_off_server_core();
    testsupport::RedisServer server(server_options("bench-throughput"));
    server.start();
    bench::give_core_to(server.pid());
    bench::describe_placement();
    redisContext* c = redisConnectUnix(server.socket_path().c_str());
    must(c, {"SET", "small", "12345"});
    create_record(c, "Bench/Record", 4, 1);

    const std::string get_request =
        encode_to_string(odstore::GetSubindexRequest{"Bench/Record", false, 2});
    std::string get_formatted, get_sub_formatted;
    format_command(get_formatted, {"GET", "small"});
    format_command(get_sub_formatted, {"GET_SUBINDEX", get_request});
    const Workload get = [&](std::string& out, int, std::uint64_t) { out += get_formatted; };
    const Workload get_subindex = [&](std::string& out, int, std::uint64_t) {
      out += get_sub_formatted;
    };

    // Writes store a new value every time: a per-client counter.
    const Workload set = [](std::string& out, int client, std::uint64_t i) {
      char value[24];
      const int n = std::snprintf(value, sizeof value, "%u", static_cast<unsigned>(i));
      char key[16];
      const int kn = std::snprintf(key, sizeof key, "w%d", client);
      format_command(out, {"SET", std::string_view(key, kn), std::string_view(value, n)});
    };
    const Workload set_subindex = [](std::string& out, int, std::uint64_t i) {
      std::string request;
      odstore::Encoder e(request);
      e.string("Bench/Record");
      e.boolean(false);
      e.u8(3);
      odstore::encode(e, odstore::SubindexValue(static_cast<std::uint32_t>(i)));
      format_command(out, {"SET_SUBINDEX", request});
    };

    std::printf("%-34s %14s %14s %8s %8s\n", "benchmark", "baseline/s", "ours/s", "ratio",
                "target");
    for (const auto& mode : modes) {
      const auto r = compare(server.socket_path(), mode, get, get_subindex, seconds, rounds);
      const double ratio = r.ours / r.baseline;
      all_met &= ratio >= 0.9;
      std::printf("GET_SUBINDEX vs GET, %-13s %14.0f %14.0f %8.3f %8s\n", mode.name, r.baseline,
                  r.ours, ratio, ">=0.90");
    }
    for (const auto& mode : modes) {
      const auto r = compare(server.socket_path(), mode, set, set_subindex, seconds, rounds);
      const double ratio = r.ours / r.baseline;
      all_met &= ratio >= 0.85;
      std::printf("SET_SUBINDEX vs SET, %-13s %14.0f %14.0f %8.3f %8s\n", mode.name, r.baseline,
                  r.ours, ratio, ">=0.85");
    }
    redisFree(c);
  }

  // Memory: 10,000 RECORD objects of 16 UNSIGNED32 subindices against 10,000 hashes of 16 fields,
  // each on a fresh server.
  constexpr int kObjects = 10000;
  long object_rss = 0, hash_rss = 0;
  long long object_used = 0, hash_used = 0;
  {
    testsupport::RedisServer server(server_options("bench-objects"));
    server.start();
    redisContext* c = redisConnectUnix(server.socket_path().c_str());
    const long before = rss_kib(server.pid());
    const long long used_before = used_memory(c);
    for (int i = 0; i < kObjects; ++i) create_record(c, "Bench/Object " + std::to_string(i), 16, 1);
    object_rss = rss_kib(server.pid()) - before;
    object_used = used_memory(c) - used_before;
    redisFree(c);
  }
  {
    testsupport::RedisServer server(server_options("bench-hashes"));
    server.start();
    redisContext* c = redisConnectUnix(server.socket_path().c_str());
    const long before = rss_kib(server.pid());
    const long long used_before = used_memory(c);
    for (int i = 0; i < kObjects; ++i) {
      std::vector<std::string> args = {"HSET", "Bench/Hash " + std::to_string(i)};
      for (int f = 1; f <= 16; ++f) {
        args.push_back("Value " + std::to_string(f));
        args.push_back(std::to_string(f));
      }
      std::vector<const char*> av;
      std::vector<std::size_t> al;
      for (auto& a : args) {
        av.push_back(a.data());
        al.push_back(a.size());
      }
      freeReplyObject(redisCommandArgv(c, static_cast<int>(av.size()), av.data(), al.data()));
    }
    hash_rss = rss_kib(server.pid()) - before;
    hash_used = used_memory(c) - used_before;
    redisFree(c);
  }
  std::printf("\nmemory per object, %d objects of 16 UNSIGNED32 subindices:\n", kObjects);
  std::printf("  dictionary object: %8.0f bytes (process RSS; used_memory %.0f)\n",
              object_rss * 1024.0 / kObjects, static_cast<double>(object_used) / kObjects);
  std::printf("  Redis hash:        %8.0f bytes (process RSS; used_memory %.0f)\n",
              hash_rss * 1024.0 / kObjects, static_cast<double>(hash_used) / kObjects);
  std::printf("\n%s\n", all_met ? "all throughput targets met" : "some throughput targets missed");
  return 0;
}
