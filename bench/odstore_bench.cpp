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

#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

using namespace std::chrono;
using odstore::encode_to_string;

namespace {

using bench::command;
using bench::compare;
using bench::create_record;
using bench::format_command;
using bench::Mode;
using bench::must;
using bench::u32_defs;
using bench::Workload;

// Path of the module that every server started here loads; it is fixed at build time by the
// ODSTORE_MODULE_PATH macro.
const char* kModulePath = ODSTORE_MODULE_PATH;

// Returns the resident set size of process pid in KiB, as the VmRSS line of /proc/<pid>/status
// reports it. Returns 0 when the file or the line is missing.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Reads the server's used_memory figure in bytes from INFO memory. Returns 0 when the reply is not
// a string or the field is absent.
long long used_memory(redisContext* c) {
  redisReply* r = command(c, {"INFO", "memory"});
  long long v = 0;
  if (r && r->type == REDIS_REPLY_STRING) {
    // "used_memory:" with its colon matches only the plain field. Fields such as used_memory_rss
    // continue with '_' and cannot match, and 12 is the length of the searched text.
    const char* p = std::strstr(r->str, "used_memory:");
    if (p) v = std::atoll(p + 12);
  }
  freeReplyObject(r);
  return v;
}

// Each server gets a name and loads the module with an empty argument list.
testsupport::RedisServer::Options server_options(const char* name) {
  testsupport::RedisServer::Options o;
  o.name = name;
  o.modules.push_back({kModulePath, {}});
  return o;
}

// The batch benchmarks' objects: 8 subindices, 8 fields.
constexpr int kBatch = 8;

// Value k of a client's write number i: new every time, whichever client wrote before.
std::uint32_t batch_value(int client, std::uint64_t i, int k) {
  // The client number fills the top 8 bits and (i * kBatch + k) the low 24. For example, client 3,
  // write 5, k 2 gives (3 << 24) | 42 = 0x0300002A. Values stay distinct across clients while
  // client < 256, and the low part wraps after 2,097,152 writes per client.
  return static_cast<std::uint32_t>(client) << 24 |
         (static_cast<std::uint32_t>(i * kBatch + k) & 0xFFFFFF);
}

// A GET_SUBINDEX_BATCH_HASH reply of kBatch values.
bool read_all(const redisReply* r) {
  // Error and other non-string replies are refused before the body is decoded as a list of
  // KeyedValue. The reply counts only if exactly kBatch values decode.
  if (r->type != REDIS_REPLY_STRING) return false;
  const auto values =
      odstore::decode_from<std::vector<odstore::KeyedValue>>(std::string_view(r->str, r->len));
  return values && values->size() == kBatch;
}

// A batch write reply of kBatch accepted writes.
bool written_all(const redisReply* r) {
  // The reply counts only if it decodes to exactly kBatch results and none of them carries an
  // error.
  if (r->type != REDIS_REPLY_STRING) return false;
  const auto results =
      odstore::decode_from<std::vector<odstore::KeyedResult>>(std::string_view(r->str, r->len));
  return results && results->size() == kBatch &&
         std::all_of(results->begin(), results->end(), [](const auto& x) { return !x.error; });
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);

  // Each mode is a name, a client count and a pipeline depth: one client, 50 concurrent clients,
  // or one client keeping 16 commands in flight.
  const Mode modes[] = {{"1 client", 1, 1}, {"50 clients", 50, 1}, {"pipelined 16", 1, 16}};
  // Cleared by any missed target. It only changes the final message, because main always returns
  // 0.
  bool all_met = true;

  {
    // The benchmark moves itself off the server's core before the server starts, then hands that
    // core to the server's pid.
    bench::keep_off_server_core();
    testsupport::RedisServer server(server_options("bench-throughput"));
    server.start();
    bench::give_core_to(server.pid());
    bench::describe_placement();
    // This connection is used only for setup. compare opens its own connections from the socket
    // path.
    redisContext* c = redisConnectUnix(server.socket_path().c_str());
    // "small" is a 5-byte string, the GET baseline for reading one UNSIGNED32 subindex.
    must(c, {"SET", "small", "12345"});
    create_record(c, "Bench/Record", u32_defs(4));

    // The request reads subindex 2 of the record created above. It is encoded once, so only
    // sending and replying are measured.
    const std::string get_request =
        encode_to_string(odstore::GetSubindexRequest{"Bench/Record", false, 2});
    std::string get_formatted, get_sub_formatted;
    format_command(get_formatted, {"GET", "small"});
    format_command(get_sub_formatted, {"GET_SUBINDEX", get_request});
    const Workload get = bench::repeat(get_formatted);
    const Workload get_subindex = bench::repeat(get_sub_formatted);

    // Writes store a new value every time: a per-client counter.
    const Workload set = bench::set_counter();
    // The SET_SUBINDEX request is encoded by hand, field by field: object key, flag, subindex 3,
    // then the value. The value is the client's write counter, truncated to 32 bits.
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
      // The ratio is ours over baseline. For example, 92,000/s against 100,000/s gives 0.920,
      // which meets the 0.90 target.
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

    // The CANopen daemon's batch forms on 8 subindices of one record, against 8 fields of one
    // hash: a TPDO's reads, an RPDO's writes.
    create_record(c, "Bench/Batch", u32_defs(kBatch));
    // The hash holds the same 8 fields that the batch commands touch on Bench/Batch, so reads and
    // writes compare like for like.
    must(c, {"HSET", "Bench/Hash", "Value 1", "1", "Value 2", "2", "Value 3", "3", "Value 4", "4",
             "Value 5", "5", "Value 6", "6", "Value 7", "7", "Value 8", "8"});
    std::string hmget_formatted, batch_get_formatted;
    format_command(hmget_formatted, {"HMGET", "Bench/Hash", "Value 1", "Value 2", "Value 3",
                                     "Value 4", "Value 5", "Value 6", "Value 7", "Value 8"});
    // Lists subindices 1 to 8 of Bench/Batch, encoded once for every read.
    odstore::GetSubindexBatchHashRequest batch_get{false, {}};
    for (int s = 1; s <= kBatch; ++s)
      batch_get.subindices.push_back({"Bench/Batch", static_cast<std::uint8_t>(s)});
    format_command(batch_get_formatted, {"GET_SUBINDEX_BATCH_HASH", encode_to_string(batch_get)});
    const Workload hset = [](std::string& out, int client, std::uint64_t i) {
      // Each buffer holds at most 10 decimal digits plus the NUL. The views use snprintf's
      // returned length and point into text, which lives until format_command has copied them.
      char text[kBatch][12];
      std::string_view v[kBatch];
      for (int k = 0; k < kBatch; ++k)
        v[k] = std::string_view(
            text[k], std::snprintf(text[k], sizeof text[k], "%u", batch_value(client, i, k)));
      format_command(
          out, {"HSET", "Bench/Hash", "Value 1", v[0], "Value 2", v[1], "Value 3", v[2], "Value 4",
                v[3], "Value 5", v[4], "Value 6", v[5], "Value 7", v[6], "Value 8", v[7]});
    };
    const Workload set_bits = [](std::string& out, int client, std::uint64_t i) {
      // Each value is stored little-endian in 4 bytes with a bit length of 32. For example,
      // 0x0300002A becomes 2A 00 00 03. The request holds views into data, so data must outlive
      // the encoding.
      char data[kBatch][4];
      odstore::SetSubindexBitsRequest request{false, {}};
      for (int k = 0; k < kBatch; ++k) {
        const std::uint32_t v = batch_value(client, i, k);
        for (int b = 0; b < 4; ++b) data[k][b] = static_cast<char>(v >> (8 * b));
        request.writes.push_back(
            {"Bench/Batch", static_cast<std::uint8_t>(k + 1), std::string_view(data[k], 4), 32});
      }
      format_command(out, {"SET_SUBINDEX_BITS", encode_to_string(request)});
    };
    const Workload set_batch = [](std::string& out, int client, std::uint64_t i) {
      odstore::SetSubindexBatchHashRequest request{false, {}};
      for (int k = 0; k < kBatch; ++k)
        request.writes.push_back(
            {"Bench/Batch", static_cast<std::uint8_t>(k + 1), batch_value(client, i, k)});
      format_command(out, {"SET_SUBINDEX_BATCH_HASH", encode_to_string(request)});
    };
    // Each entry pairs a baseline workload with ours, the check each reply of ours must pass, and
    // the minimum ratio.
    const struct {
      const char* name;
      Workload baseline;
      Workload ours;
      bench::ReplyCheck accepted;
      double target;
    } batches[] = {
        {"GET_SUBINDEX_BATCH_HASH 8 vs HMGET 8", bench::repeat(hmget_formatted),
         bench::repeat(batch_get_formatted), read_all, 0.8},
        {"SET_SUBINDEX_BITS 8 vs HSET 8", hset, set_bits, written_all, 0.7},
        {"SET_SUBINDEX_BATCH_HASH 8 vs HSET 8", hset, set_batch, written_all, 0.75},
    };
    // Every batch pair runs in all three modes, so the table gets nine rows.
    for (const auto& b : batches) {
      for (const auto& mode : modes) {
        const auto r =
            compare(server.socket_path(), mode, b.baseline, b.ours, seconds, rounds, b.accepted);
        const double ratio = r.ours / r.baseline;
        all_met &= ratio >= b.target;
        const std::string label = std::string(b.name) + ", " + mode.name;
        std::printf("%-50s %14.0f %14.0f %8.3f    >=%.2f\n", label.c_str(), r.baseline, r.ours,
                    ratio, b.target);
      }
    }
    redisFree(c);
  }

  // Memory: 10,000 RECORD objects of 16 UNSIGNED32 subindices against 10,000 hashes of 16 fields,
  // each on a fresh server.
  constexpr int kObjects = 10000;
  // The RSS figures are in KiB and the used_memory figures in bytes. Both are growth measured from
  // just after the server starts.
  long object_rss = 0, hash_rss = 0;
  long long object_used = 0, hash_used = 0;
  {
    // Each kind of object gets its own fresh server, so neither measurement carries the other's
    // allocations.
    testsupport::RedisServer server(server_options("bench-objects"));
    server.start();
    redisContext* c = redisConnectUnix(server.socket_path().c_str());
    const long before = rss_kib(server.pid());
    const long long used_before = used_memory(c);
    for (int i = 0; i < kObjects; ++i)
      create_record(c, "Bench/Object " + std::to_string(i), u32_defs(16));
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
      // Each hash mirrors a record: fields "Value 1" to "Value 16" with values 1 to 16.
      std::vector<std::string> args = {"HSET", "Bench/Hash " + std::to_string(i)};
      for (int f = 1; f <= 16; ++f) {
        args.push_back("Value " + std::to_string(f));
        args.push_back(std::to_string(f));
      }
      freeReplyObject(bench::command_words(c, args));
    }
    hash_rss = rss_kib(server.pid()) - before;
    hash_used = used_memory(c) - used_before;
    redisFree(c);
  }
  std::printf("\nmemory per object, %d objects of 16 UNSIGNED32 subindices:\n", kObjects);
  // KiB are converted to bytes per object. For example, 8,000 KiB of growth over 10,000 objects
  // prints 819 bytes.
  std::printf("  dictionary object: %8.0f bytes (process RSS; used_memory %.0f)\n",
              object_rss * 1024.0 / kObjects, static_cast<double>(object_used) / kObjects);
  std::printf("  Redis hash:        %8.0f bytes (process RSS; used_memory %.0f)\n",
              hash_rss * 1024.0 / kObjects, static_cast<double>(hash_used) / kObjects);
  // Only the message reflects the targets. The exit status is 0 either way.
  std::printf("\n%s\n", all_met ? "all throughput targets met" : "some throughput targets missed");
  return 0;
}
