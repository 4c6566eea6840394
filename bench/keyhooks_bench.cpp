// Reads of callback subindices against reads of stored subindices of the same type on the same
// server, pipelined 16 deep from one client, each pair measured side by side in alternating
// rounds; and DO Write Bit writes against SET_SUBINDEX of DO Write Word. The figures that matter
// are the ratios. The server runs on a platform tree of its own (DHCP off on lan1).
//
// Usage: keyhooks_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/platform_tree.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::def;
using bench::format_command;
using odstore::Access;
using odstore::encode_to_string;
using odstore::SubindexValue;

// Prints the message and exits with status 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The ADD_SUBINDICES reply is checked with write_accepted, which also requires 00 for every item.
// A refusal ends the run and names the key.
void create(redisContext* c, const std::string& key, odstore::ObjectKind kind,
            const std::vector<odstore::SubindexDef>& defs) {
  bench::must(c, {"ADD_INDEX", encode_to_string(odstore::AddIndexRequest{key, kind, "Bench", ""})});
  redisReply* r = bench::command(
      c, {"ADD_SUBINDICES", encode_to_string(odstore::AddSubindicesRequest{key, defs})});
  const bool ok = r && bench::write_accepted(r);
  freeReplyObject(r);
  if (!ok) die("ADD_SUBINDICES " + key + " refused");
}

// Builds definitions for subindices first to last inclusive, all with the same value, access and
// retention. For example, run(1, 8, 5.0f) gives eight. s is unsigned, so last = 255 still ends the
// loop.
std::vector<odstore::SubindexDef> run(std::uint8_t first, std::uint8_t last, SubindexValue value,
                                      Access access = Access::ReadOnly,
                                      odstore::Retention retention = 0) {
  std::vector<odstore::SubindexDef> defs;
  for (unsigned s = first; s <= last; ++s)
    defs.push_back(def(static_cast<std::uint8_t>(s), value, access, retention));
  return defs;
}

// The objects the module serves that the benchmark reads, and one stored object per value type.
void create_objects(redisContext* c) {
  const auto record = odstore::ObjectKind::record();
  // Subindex 1 is the string read by the "Description model" row.
  create(c, "Device/Description", record,
         {def(1, std::string()), def(2, std::uint32_t{0}), def(3, std::uint32_t{0}),
          def(4, std::uint32_t{0}), def(6, std::uint32_t{0})});
  create(c, "Device/Module List", record, {def(1, std::uint16_t{0})});
  // Subindex 1, an int64 like subindex 12 and read-write, is the one read by the Unix time row.
  create(c, "Device/Device Time", record,
         {def(1, std::int64_t{0}, Access::ReadWrite), def(2, std::uint16_t{0}),
          def(3, std::uint8_t{0}), def(4, std::uint8_t{0}), def(5, std::uint8_t{0}),
          def(6, std::uint8_t{0}), def(7, std::uint8_t{0}), def(8, std::uint8_t{0}),
          def(11, std::uint32_t{0}), def(12, std::int64_t{0}, Access::ReadWrite)});
  // Subindices 3, 6, 14, 15 and 17 are the ones the uptime, temperature, CPU load, memory and root
  // file system rows read.
  create(c, "Device/Device Status", record,
         {def(1, std::uint16_t{0}), def(3, std::uint32_t{0}), def(4, std::uint8_t{0}), def(6, 0.0f),
          def(14, std::uint8_t{0}), def(15, std::uint32_t{0}), def(16, std::uint32_t{0}),
          def(17, std::uint64_t{0}), def(18, std::uint64_t{0})});
  // Each record gets four read-only UNSIGNED64 subindices. Subindex 3 of Ethernet 1 is the
  // rx_bytes row.
  for (const char* key : {"Ethernet/Device/Ethernet 1 Status", "Ethernet/Device/Ethernet 2 Status",
                          "Ethernet/USB/Ethernet 1 Status"})
    create(c, key, record, run(1, 4, std::uint64_t{0}));
  for (const char* key :
       {"Ethernet/Device/Ethernet 1 Settings", "Ethernet/Device/Ethernet 2 Settings"}) {
    // Subindices 2 to 6 are retained UNSIGNED32. Inserting the 8-bit subindex 1 at the front keeps
    // the subindices in ascending order.
    auto defs = run(2, 6, std::uint32_t{0}, Access::ReadWrite, 1);
    defs.insert(defs.begin(), def(1, std::uint8_t{0}, Access::ReadWrite, 1));
    create(c, key, record, defs);
  }
  const std::string m = "Modules/1/";
  const auto reals = odstore::ObjectKind::array(odstore::DataType::Real32);
  const auto bools = odstore::ObjectKind::array(odstore::DataType::Boolean);
  // Only AI Float Mag, DI Read Bit and DI Mag are read below, and only DO Write Word and DO Write
  // Bit are written.
  create(c, m + "AI Read Float", reals, run(1, 8, 5.0f));
  create(c, m + "AI Deadband", reals, run(1, 8, 1.0f, Access::ReadWrite, 1));
  create(c, m + "AI Deadband Ref", reals, run(1, 8, 100.0f, Access::ReadWrite, 1));
  create(c, m + "AI Float Mag", reals, run(1, 8, 0.0f));
  create(c, m + "DI Read Word", record, {def(1, std::uint16_t{0x0205})});
  create(c, m + "DI Mask", bools, run(1, 10, false, Access::ReadWrite, 1));
  create(c, m + "DI Read Bit", bools, run(1, 10, false));
  create(c, m + "DI Mag", record, {def(1, std::uint16_t{0})});
  // DO Write Word is retained (1), while DO Write Bit below is not (0).
  create(c, m + "DO Write Word", record, {def(1, std::uint16_t{0}, Access::ReadWrite, 1)});
  create(c, m + "DO Write Bit", bools, run(1, 10, false, Access::ReadWrite, 0));

  // There is one subindex per value type. Each read row's stored field picks the one whose type
  // matches its callback subindex, such as 6 (UNSIGNED32) for uptime or 4 (float) for temperature.
  create(c, "Bench/Stored", record,
         {def(1, std::string("BRD-qA")), def(2, std::int64_t{1700000000}), def(3, true),
          def(4, 5.0f), def(5, std::uint16_t{0x0204}), def(6, std::uint32_t{0x0A01A8C0}),
          def(7, std::uint64_t{123456789}), def(8, std::uint8_t{42})});
}

// The command is encoded once, and compare repeats these same bytes for every request.
std::string get(const std::string& key, std::uint8_t s) {
  std::string out;
  format_command(out,
                 {"GET_SUBINDEX", encode_to_string(odstore::GetSubindexRequest{key, false, s})});
  return out;
}

// Any row whose ratio falls short clears this, and the final summary line reads it.
bool all_met = true;

// 40,000 callback reads/s against 100,000 stored gives 0.400, which meets a 0.3 target but not a
// 0.5 one.
void print_row(const std::string& name, const bench::PairResult& r, double target) {
  const double ratio = r.ours / r.baseline;
  const bool met = ratio >= target;
  all_met &= met;
  std::printf("%-58s %12.1f %12.1f %7.3f  >=%.2f  %s\n", name.c_str(), r.baseline, r.ours, ratio,
              target, met ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::run_options(argc, argv);
  testsupport::PlatformTree tree("/tmp/bench-keyhooks-platform");
  // keep_off_server_core runs before the server starts, and give_core_to runs after, once its pid
  // exists.
  bench::keep_off_server_core();
  testsupport::RedisServer::Options o;
  o.name = "bench-keyhooks";
  o.modules = {{ODSTORE_MODULE_PATH, {}}, {KEYHOOKS_MODULE_PATH, {}}};
  o.platform_root = tree.root();
  testsupport::RedisServer server(o);
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");
  create_objects(c);
  // Sent only after every object above has been created.
  bench::must(c, {"RELOAD_CALLBACKS"});

  // Matching the header, this is one client and 16 requests in flight.
  const bench::Mode mode{"pipelined 16", 1, 16};
  // Each row holds the callback read's command bytes, the Bench/Stored subindex of the same type,
  // and the lowest acceptable ratio.
  const struct {
    const char* name;
    std::string ours;
    std::uint8_t stored;
    double target;
  } reads[] = {
      {"Description model", get("Device/Description", 1), 1, 0.9},
      {"Device Time Unix time", get("Device/Device Time", 1), 2, 0.8},
      {"DI Read Bit", get("Modules/1/DI Read Bit", 1), 3, 0.8},
      {"AI Float Mag", get("Modules/1/AI Float Mag", 1), 4, 0.7},
      {"DI Mag", get("Modules/1/DI Mag", 1), 5, 0.5},
      {"Ethernet settings address, DHCP off", get("Ethernet/Device/Ethernet 1 Settings", 2), 6,
       0.5},
      {"Device Status uptime", get("Device/Device Status", 3), 6, 0.3},
      {"Device Status temperature", get("Device/Device Status", 6), 4, 0.3},
      {"Ethernet counter rx_bytes", get("Ethernet/Device/Ethernet 1 Status", 3), 7, 0.3},
      {"Device Status CPU load", get("Device/Device Status", 14), 8, 0.2},
      {"Device Status memory in use", get("Device/Device Status", 15), 6, 0.2},
      {"Device Status root file system in use", get("Device/Device Status", 17), 7, 0.2},
  };
  std::printf("%-58s %12s %12s %7s %7s  %s\n", "GET_SUBINDEX, callback vs stored (pipelined 16)",
              "stored/s", "callback/s", "ratio", "target", "met");
  // The stored reads are the baseline and the callback reads are "ours". bench::succeeded accepts
  // only replies that start with 00.
  for (const auto& r : reads)
    print_row(
        r.name,
        bench::compare(server.socket_path(), mode, bench::repeat(get("Bench/Stored", r.stored)),
                       bench::repeat(r.ours), options.seconds, options.rounds, bench::succeeded),
        r.target);

  // Writes that change the word every time, so both replicate.
  const bench::Workload word = [](std::string& out, int, std::uint64_t i) {
    // i & 1 yields 0, 1, 0, … as an UNSIGNED16 for subindex 1.
    format_command(out, {"SET_SUBINDEX", encode_to_string(odstore::SetSubindexRequest{
                                             "Modules/1/DO Write Word", false, 1,
                                             SubindexValue(static_cast<std::uint16_t>(i & 1))})});
  };
  // The same alternation as a Boolean for subindex 1 of DO Write Bit, the workload measured as
  // "ours".
  const bench::Workload bit = [](std::string& out, int, std::uint64_t i) {
    format_command(out, {"SET_SUBINDEX",
                         encode_to_string(odstore::SetSubindexRequest{
                             "Modules/1/DO Write Bit", false, 1, SubindexValue((i & 1) != 0)})});
  };
  std::printf("\n%-58s %12s %12s %7s %7s  %s\n", "SET_SUBINDEX (pipelined 16)", "word/s", "bit/s",
              "ratio", "target", "met");
  // The word writes are the baseline and the bit writes are "ours". Bit writes must reach 0.7 of
  // the word rate.
  print_row("DO Write Bit set vs DO Write Word",
            bench::compare(server.socket_path(), mode, word, bit, options.seconds, options.rounds,
                           bench::succeeded),
            0.7);
  redisFree(c);
  std::printf("\n%s\n", all_met ? "all targets met" : "some targets NOT met");
  // The exit status is 0 whether or not the targets were met.
  return 0;
}
