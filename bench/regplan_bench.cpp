// Throughput of the register commands against native GET and SET of strings of the same size on
// the same server, pipelined 16 deep, in alternating rounds; the figures that matter are the
// ratios.
//
// Usage: regplan_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "regplan/records.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::compare;
using bench::create_record;
using bench::def;
using bench::format_command;
using bench::Mode;
using bench::must;
using bench::Workload;
using odstore::encode_to_string;

// Sends one setup command and reports whether bench::succeeded accepts its reply; unlike must, a
// refusal returns false so main can end with 1 instead of exiting here.
bool ok_reply(redisContext* c, std::initializer_list<std::string_view> args) {
  redisReply* r = bench::command(c, args);
  const bool ok = r && bench::succeeded(r);
  if (!ok) std::fprintf(stderr, "setup reply refused\n");
  freeReplyObject(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);

  // The order matters: this process keeps off the server's core before the server starts, and only
  // then is that core handed to the server's pid.
  bench::keep_off_server_core();
  testsupport::RedisServer::Options options;
  options.name = "bench-regplan";
  options.modules = {{ODSTORE_MODULE_PATH, {}}, {JSONMODULE_PATH, {}}, {REGPLAN_MODULE_PATH, {}}};
  testsupport::RedisServer server(options);
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());

  // Registers 1-125: 125 UNSIGNED16; registers 1001-1080: 4 REAL64 and 2 visible strings.
  std::vector<odstore::SubindexDef> words;
  // Subindex s holds the value s, so register r of Bench/Words reads r when nothing has written
  // it.
  for (int s = 1; s <= 125; ++s)
    words.push_back(def(static_cast<std::uint8_t>(s), static_cast<std::uint16_t>(s)));
  create_record(c, "Bench/Words", std::move(words));
  create_record(c, "Bench/Mixed",
                {def(1, 1.5), def(2, 2.5), def(3, 3.5), def(4, 4.5),
                 def(5, std::string("first string value")), def(6, std::string("second one"))});
  const std::string key = "REGPLAN";
  // The mapping is created, given its JSON and reloaded, in that order; any refused step ends the
  // program with 1. The JSON puts Bench/Words at register 1 (125 subindices) and Bench/Mixed at
  // 1001 (6 subindices).
  if (!ok_reply(c, {"MODBUS_CREATE_MAPPING", encode_to_string(regplan::MappingKeyRequest{key})}) ||
      !ok_reply(c, {"MODBUS_SET_JSON_MAPPINGS",
                    encode_to_string(regplan::MappingJsonRequest{
                        key, R"({"1":{"key":"Bench/Words","start":1,"count":125},)"
                             R"("1001":{"key":"Bench/Mixed","start":1,"count":6}})"})}) ||
      !ok_reply(c, {"MODBUS_RELOAD_MAPPING", encode_to_string(regplan::MappingKeyRequest{key})}))
    return 1;
  // 250 bytes is the payload of 125 registers of two bytes each, so GET moves as much as the words
  // read.
  must(c, {"SET", "text250", std::string(250, 'x')});

  std::string get_formatted, get_words, get_mixed;
  format_command(get_formatted, {"GET", "text250"});
  // The request addresses 0 and 1000 are one below the mapping's keys 1 and 1001.
  format_command(get_words, {"MODBUS_GET_REGS",
                             encode_to_string(regplan::ModbusRangeRequest{key, 0, 125, false})});
  // The six values span 80 registers; the rest of the 125 read as a gap.
  format_command(get_mixed, {"MODBUS_GET_REGS",
                             encode_to_string(regplan::ModbusRangeRequest{key, 1000, 125, true})});
  const Workload get = bench::repeat(get_formatted);
  const Workload get_regs_words = bench::repeat(get_words);
  const Workload get_regs_mixed = bench::repeat(get_mixed);

  // Writes store new values every time.
  const Workload set = [](std::string& out, int, std::uint64_t i) {
    // The letter cycles with the call number: call 27 writes 246 times 'b'. 246 bytes is 123
    // registers of two bytes.
    std::string value(246, 'a' + static_cast<char>(i % 26));
    format_command(out, {"SET", "text246", value});
  };
  const Workload set_regs = [&](std::string& out, int, std::uint64_t i) {
    // Every register gets the low 16 bits of i, high byte first: i = 0x1234 gives 0x12 0x34 in
    // each pair, so all 123 values change on each call.
    std::string data(246, '\0');
    for (std::size_t r = 0; r < 123; ++r) {
      data[2 * r] = static_cast<char>(i >> 8);
      data[2 * r + 1] = static_cast<char>(i);
    }
    format_command(out, {"MODBUS_SET_REGS",
                         encode_to_string(regplan::ModbusWriteRequest{key, 0, 123, data, false})});
  };

  const Mode pipelined{"pipelined 16", 1, 16};
  // References are enough: the workloads are declared earlier in main and outlive rows.
  struct Row {
    const char* name;
    const Workload& baseline;
    const Workload& ours;
    double target;
  };
  // Each target is the least ours/baseline ratio that counts as met.
  const Row rows[] = {
      {"GET_REGS 125 x UNSIGNED16 vs GET 250 B", get, get_regs_words, 0.5},
      {"GET_REGS 4 REAL64 + 2 strings vs GET", get, get_regs_mixed, 0.5},
      {"SET_REGS 123 x UNSIGNED16 vs SET 246 B", set, set_regs, 0.4},
  };
  bool all_met = true;
  std::printf("%-40s %12s %12s %8s %8s\n", "benchmark (pipelined 16)", "baseline/s", "ours/s",
              "ratio", "target");
  for (const auto& row : rows) {
    const auto r =
        compare(server.socket_path(), pipelined, row.baseline, row.ours, seconds, rounds);
    // For example, 40000/s against 100000/s gives 0.4, which meets the SET target since the test
    // is >=.
    const double ratio = r.ours / r.baseline;
    const bool met = ratio >= row.target;
    all_met &= met;
    std::printf("%-40s %12.0f %12.0f %8.3f   >=%.2f%s\n", row.name, r.baseline, r.ours, ratio,
                row.target, met ? "" : "  MISSED");
  }
  // The setup connection stays open through the timed runs and is only freed here.
  redisFree(c);
  std::printf("\n%s\n", all_met ? "all throughput targets met" : "some throughput targets missed");
  // The exit status is 0 whether or not the targets are met; only the printed line tells.
  return 0;
}
