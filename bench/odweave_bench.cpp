// The index map commands against native Redis commands on the same server, each pair measured
// side by side in alternating rounds; the figures that matter are the ratios.
//
// - CANOPEN_GET of an UNSIGNED32 against GET of a 5-byte string, and CANOPEN_SET of a retained
//   UNSIGNED32 (a new value every write, so every write is replicated as SET_SUBINDEX and reaches
//   the append-only file, as the SET it is compared with does) against SET of a counter; at one
//   client, 50 clients and one client pipelined 16 deep.
// - ODSTORE_LIST of a map of all 65,536 indices against HGETALL of a hash holding the same
//   indices (fields, as the document names them) and object keys (values).
// - CANOPEN_RELOAD_MAPPING of that map's document against what it cannot do without: JSON.GET of
//   the document, then an EXISTS of every key it names, pipelined.
// Every index of the large map names an object of its own: the whole range mapped is already the
// worst case, and opening 65,536 distinct keys is what a reload of it costs.
//
// Usage: odweave_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "odweave/document.hpp"
#include "odweave/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::compare;
using bench::create_record;
using bench::format_command;
using bench::Mode;
using bench::must;
using bench::next_reply;
using bench::succeeded;
using bench::u32_defs;
using bench::Workload;
using odstore::encode_to_string;

constexpr std::uint32_t kEntries = 65536;
constexpr int kWriters = 50;  // one object per client of the 50-client mode

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

testsupport::RedisServer::Options server_options(const char* name) {
  testsupport::RedisServer::Options o;
  o.name = name;
  o.modules = {{ODSTORE_MODULE_PATH, {}}, {JSONMODULE_PATH, {}}, {ODWEAVE_MODULE_PATH, {}}};
  return o;
}

// Sends the formatted commands at once and checks every reply.
void pipeline(redisContext* c, const std::string& commands, std::size_t count,
              bool (*accepted)(const redisReply*), const char* what) {
  redisAppendFormattedCommand(c, commands.data(), commands.size());
  for (std::size_t i = 0; i < count; ++i) {
    redisReply* r = next_reply(c);
    const bool ok = accepted(r);
    freeReplyObject(r);
    if (!ok) die(std::string(what) + " refused");
  }
}

template <class Request>
void must_map(redisContext* c, const char* command, const Request& request) {
  redisReply* r = bench::command(c, {command, encode_to_string(request)});
  const bool ok = r && succeeded(r);
  freeReplyObject(r);
  if (!ok) die(std::string(command) + " refused");
}

std::string entry_key(std::uint32_t index) {
  char key[32];
  std::snprintf(key, sizeof key, "Bench/Entry %04X", index);
  return key;
}

bool all_met = true;

void print_header() {
  std::printf("%-44s %12s %12s %7s %7s  %s\n", "benchmark", "baseline/s", "ours/s", "ratio",
              "target", "met");
}

void print_row(const std::string& name, const bench::PairResult& r, double target) {
  const double ratio = r.ours / r.baseline;
  const bool met = ratio >= target;
  all_met &= met;
  std::printf("%-44s %12.1f %12.1f %7.3f  >=%.2f  %s\n", name.c_str(), r.baseline, r.ours, ratio,
              target, met ? "yes" : "NO");
}

void value_commands(double seconds, int rounds) {
  bench::keep_off_server_core();
  testsupport::RedisServer server(server_options("bench-odweave-values"));
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");

  // 0x2000: a record of four UNSIGNED32 that every client reads; 0x2100 + n: client n's own.
  const std::string map = "Bench/Map";
  create_record(c, "Bench/Read", u32_defs(4));
  must_map(c, "CANOPEN_CREATE_MAPPING", odweave::MappingKeyRequest{map});
  must_map(c, "CANOPEN_MAP", odweave::IndexMapRequest{map, "Bench/Read", 0x2000});
  for (int n = 0; n < kWriters; ++n) {
    const std::string key = "Bench/Write " + std::to_string(n);
    create_record(c, key, u32_defs(1));
    must_map(c, "CANOPEN_MAP",
             odweave::IndexMapRequest{map, key, static_cast<std::uint16_t>(0x2100 + n)});
  }
  must(c, {"SET", "small", "12345"});

  std::string get_formatted, canopen_get_formatted;
  format_command(get_formatted, {"GET", "small"});
  format_command(
      canopen_get_formatted,
      {"CANOPEN_GET", encode_to_string(odweave::IndexValueRequest{map, false, 0x2000, 2})});
  const Workload get = bench::repeat(get_formatted);
  const Workload canopen_get = bench::repeat(canopen_get_formatted);

  // Writes store a new value every time: a counter per client, each client on its own key.
  const Workload set = bench::set_counter();
  const Workload canopen_set = [&](std::string& out, int client, std::uint64_t i) {
    format_command(out,
                   {"CANOPEN_SET", encode_to_string(odweave::IndexValueWriteRequest{
                                       map, false, static_cast<std::uint16_t>(0x2100 + client), 1,
                                       odstore::SubindexValue(static_cast<std::uint32_t>(i))})});
  };

  const Mode modes[] = {{"1 client", 1, 1}, {"50 clients", kWriters, 1}, {"pipelined 16", 1, 16}};
  print_header();
  for (const auto& mode : modes)
    print_row(std::string("CANOPEN_GET vs GET, ") + mode.name,
              compare(server.socket_path(), mode, get, canopen_get, seconds, rounds, succeeded),
              0.9);
  for (const auto& mode : modes)
    print_row(std::string("CANOPEN_SET (retained) vs SET, ") + mode.name,
              compare(server.socket_path(), mode, set, canopen_set, seconds, rounds, succeeded),
              0.85);
  redisFree(c);
}

// The server's own time in `commands` since the last CONFIG RESETSTAT, in seconds.
double server_seconds(redisContext* c, std::initializer_list<std::string_view> commands) {
  redisReply* r = bench::command(c, {"INFO", "commandstats"});
  if (!r || r->type != REDIS_REPLY_STRING) die("INFO commandstats refused");
  // Module commands keep the case they were registered with.
  std::string info(r->str, r->len);
  for (auto& ch : info) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  double usec = 0;
  for (const auto name : commands) {
    const auto at = info.find("cmdstat_" + std::string(name) + ":");
    if (at == std::string::npos) continue;
    const auto field = info.find("usec=", at);
    if (field != std::string::npos) usec += std::atof(info.data() + field + 5);
  }
  freeReplyObject(r);
  return usec * 1e-6;
}

struct Timing {
  double wall;    // as the client sees it
  double server;  // spent in `commands` on the server
};

template <class F>
Timing timed(redisContext* c, F&& run, std::initializer_list<std::string_view> commands) {
  must(c, {"CONFIG", "RESETSTAT"});
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, server_seconds(c, commands)};
}

struct TimedPair {
  Timing baseline;
  Timing ours;
};

// One call of each, alternating, `samples` times: the medians.
template <class Baseline, class Ours>
TimedPair time_pair(redisContext* c, int samples, Baseline&& baseline,
                    std::initializer_list<std::string_view> baseline_commands, Ours&& ours,
                    std::initializer_list<std::string_view> our_commands) {
  std::vector<double> bw, bs, ow, os;
  for (int s = 0; s < samples; ++s) {
    const Timing b = timed(c, baseline, baseline_commands);
    const Timing o = timed(c, ours, our_commands);
    bw.push_back(b.wall);
    bs.push_back(b.server);
    ow.push_back(o.wall);
    os.push_back(o.server);
  }
  return {{bench::median(bw), bench::median(bs)}, {bench::median(ow), bench::median(os)}};
}

void large_map(double seconds, int rounds) {
  bench::keep_off_server_core();
  testsupport::RedisServer server(server_options("bench-odweave-list"));
  server.start();
  bench::give_core_to(server.pid());
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");

  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  // One object per index, created in pipelined batches.
  constexpr std::uint32_t kBatch = 4096;
  const auto defs = u32_defs(1);
  for (std::uint32_t first = 0; first < kEntries; first += kBatch) {
    std::string commands;
    for (std::uint32_t i = first; i < first + kBatch; ++i) {
      const std::string key = entry_key(i);
      format_command(commands,
                     {"ADD_INDEX", encode_to_string(odstore::AddIndexRequest{
                                       key, odstore::ObjectKind::record(), "Entry", ""})});
      format_command(
          commands, {"ADD_SUBINDICES", encode_to_string(odstore::AddSubindicesRequest{key, defs})});
    }
    pipeline(c, commands, 2 * kBatch, bench::write_accepted, "ADD_INDEX/ADD_SUBINDICES");
  }
  const double create_seconds = std::chrono::duration<double>(clock::now() - t0).count();

  // The document: every index named as the map writes it, onto its own object.
  std::string document = "{";
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    if (i) document += ',';
    document += '"';
    document += odweave::member_name(static_cast<std::uint16_t>(i));
    document += "\":";
    document += odweave::member_value(entry_key(i));
  }
  document += '}';
  const std::string map = "Bench/Big";
  const std::string json_key = map + "_JSON";  // the map's document
  must_map(c, "CANOPEN_CREATE_MAPPING", odweave::MappingKeyRequest{map});
  t0 = clock::now();
  must_map(c, "CANOPEN_SET_JSON_MAPPINGS", odweave::MappingJsonRequest{map, document});
  must_map(c, "CANOPEN_RELOAD_MAPPING", odweave::MappingKeyRequest{map});
  const double fill_seconds = std::chrono::duration<double>(clock::now() - t0).count();

  // The map lists every index with its object key.
  {
    redisReply* r =
        bench::command(c, {"ODSTORE_LIST", encode_to_string(odweave::MappingKeyRequest{map})});
    if (!r || !succeeded(r)) die("ODSTORE_LIST refused");
    odstore::Decoder d(std::string_view(r->str + 1, r->len - 1));
    odweave::IndexListReply list;
    if (!odweave::decode(d, list) || list.entries.size() != kEntries)
      die("ODSTORE_LIST: wrong count");
    for (std::uint32_t i = 0; i < kEntries; ++i)
      if (list.entries[i].first != i || list.entries[i].second != entry_key(i))
        die("ODSTORE_LIST: wrong entry " + std::to_string(i));
    freeReplyObject(r);
  }

  // The hash: the same fields and values, in batches of 1,024.
  const std::string hash = "Bench/Hash";
  for (std::uint32_t first = 0; first < kEntries; first += 1024) {
    std::vector<std::string> args = {"HSET", hash};
    for (std::uint32_t i = first; i < first + 1024; ++i) {
      args.push_back(odweave::member_name(static_cast<std::uint16_t>(i)));
      args.push_back(entry_key(i));
    }
    redisReply* r = bench::command_words(c, args);
    if (!r || r->type != REDIS_REPLY_INTEGER || r->integer != 1024) die("HSET refused");
    freeReplyObject(r);
  }
  std::printf("\nsetup: %u objects in %.2f s; map filled (document set, then reloaded) in %.3f s\n",
              kEntries, create_seconds, fill_seconds);

  std::string hgetall, list;
  format_command(hgetall, {"HGETALL", hash});
  format_command(list, {"ODSTORE_LIST", encode_to_string(odweave::MappingKeyRequest{map})});
  const Workload baseline = bench::repeat(hgetall);
  const Workload ours = bench::repeat(list);
  print_header();
  print_row(
      "ODSTORE_LIST vs HGETALL, 65,536 entries",
      compare(server.socket_path(), {"1 client", 1, 1}, baseline, ours, seconds, rounds, succeeded),
      0.8);
  // Where the time goes: the server's own share of one call.
  const auto hgetall_once = [&] {
    pipeline(
        c, hgetall, 1,
        [](const redisReply* r) {
          return r->type == REDIS_REPLY_ARRAY && r->elements == 2 * kEntries;
        },
        "HGETALL");
  };
  const auto list_once = [&] { pipeline(c, list, 1, succeeded, "ODSTORE_LIST"); };
  const auto l = time_pair(c, 3 * rounds, hgetall_once, {"hgetall"}, list_once, {"odstore_list"});
  std::printf(
      "  one call, median of %d: HGETALL %.1f ms (server %.1f ms), ODSTORE_LIST %.1f ms "
      "(server %.1f ms)\n",
      3 * rounds, l.baseline.wall * 1e3, l.baseline.server * 1e3, l.ours.wall * 1e3,
      l.ours.server * 1e3);

  // The reload against the document read and an EXISTS of every key it names.
  std::string exists;
  for (std::uint32_t i = 0; i < kEntries; ++i) format_command(exists, {"EXISTS", entry_key(i)});
  std::string reload;
  format_command(reload,
                 {"CANOPEN_RELOAD_MAPPING", encode_to_string(odweave::MappingKeyRequest{map})});
  const auto read_and_check = [&] {
    redisReply* r = bench::command(c, {"JSON.GET", json_key});
    if (!r || r->type != REDIS_REPLY_STRING || r->len != document.size()) die("JSON.GET refused");
    freeReplyObject(r);
    pipeline(
        c, exists, kEntries,
        [](const redisReply* r) { return r->type == REDIS_REPLY_INTEGER && r->integer == 1; },
        "EXISTS");
  };
  const auto reload_map = [&] { pipeline(c, reload, 1, succeeded, "CANOPEN_RELOAD_MAPPING"); };
  read_and_check();  // warm-up
  reload_map();
  const int samples = 3 * rounds;
  const auto t = time_pair(c, samples, read_and_check, {"json.get", "exists"}, reload_map,
                           {"canopen_reload_mapping"});
  print_row("RELOAD_MAPPING vs JSON.GET + EXISTS each", {1 / t.baseline.wall, 1 / t.ours.wall},
            0.5);
  std::printf(
      "  one call, median of %d: JSON.GET + %u pipelined EXISTS %.1f ms (server %.1f ms), "
      "CANOPEN_RELOAD_MAPPING %.1f ms (server %.1f ms)\n",
      samples, kEntries, t.baseline.wall * 1e3, t.baseline.server * 1e3, t.ours.wall * 1e3,
      t.ours.server * 1e3);
  redisFree(c);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  value_commands(seconds, rounds);
  large_map(seconds, rounds);
  std::printf("\n%s\n", all_met ? "all targets met" : "some targets missed");
  return 0;
}
