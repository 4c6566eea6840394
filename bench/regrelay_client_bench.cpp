// regrelay as a Modbus TCP master, against libmodbus clients that talk to the same kind of server
// directly, in alternating rounds. Every transaction is a read of 10 holding registers for unit 5
// from a libmodbus TCP server that serves one connection at a time (registers 0-124 hold 1-125).
//
//   - Gateway, TCP to TCP: a libmodbus client sends its reads to regrelay's TCP server on port
//     eth0 (unit 1, gateway on, every unit routed to the TCP client of port eth1), which forwards
//     them to the server; the baseline is the same client talking to a server directly. Reported:
//     p50 and p99 of the round trip as the client sees it, and what the detour adds.
//   - Client requests: one request slot of regrelay, event type period with a period of 0 ms (one
//     transaction right after the other), read through the TCP client of eth1; the baseline is a
//     libmodbus client loop sending the same read. regrelay's rate comes from the slot's
//     transaction counter in its Status object (subindex 4), polled every millisecond: the
//     window runs from one observed change of that counter to the first change seen once
//     --seconds have passed (regrelay writes the Status after every transaction, and its status
//     writer at least once a second).
//
// regrelay's client keeps its connection to the server open for the whole run, and a server that
// serves one connection at a time would keep every other client waiting, so the direct clients
// get a twin of that server (the same program, same table) on a port of their own.
//
// Each figure is the median of the rounds. The client requests' rate has a target (at least
// kRequestTarget of the libmodbus loop's); the gateway's figures are for information.
//
// Usage: regrelay_client_bench [--seconds S] [--rounds N] [--log-level L]   (run inside a private
// namespace, see scripts/bench.sh; --log-level sets regrelay's, "error" by default)
#include <hiredis/hiredis.h>
#include <modbus.h>
#include <signal.h>

#include <algorithm>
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
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "regrelay_setup.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::connect_client;
using bench::create_record;
using bench::def;
using bench::die;
using bench::disconnect;
using bench::median;
using bench::percentile;
using odstore::encode_to_string;
using Clock = std::chrono::steady_clock;

constexpr int kCount = 10;          // holding registers per read
constexpr double kRequestTarget = 0.5;  // client requests against the libmodbus loop
constexpr int kOwnUnit = 1;         // regrelay's own address on eth0
constexpr int kRoutedUnit = 5;      // not ours: the gateway forwards it, unit id unchanged
constexpr int kGatewayPort = 1502;  // regrelay's TCP server (eth0)
constexpr int kTargetPort = 1503;   // the server regrelay's TCP client (eth1) talks to
constexpr int kDirectPort = 1504;   // its twin, for the libmodbus clients
constexpr const char* kServerPortName = "eth0";
constexpr const char* kClientPortName = "eth1";
const std::string kRequestBase = "Modbus/Client Requests/Request 1";

// ---- the dictionary --------------------------------------------------------------------------

// eth0 serves unit 1 and forwards everything else to the target through eth1's TCP client; eth1
// is a client only. A route may not lead back to the TCP client of its own port, hence two ports.
void create_dictionary(redisContext* c) {
  using odstore::Access;
  bench::create_register_map(c);
  const std::string route =
      "1 247 0 \"" + std::string(kClientPortName) + "\" 127.0.0.1:" + std::to_string(kTargetPort);
  bench::create_server_port(c, {.name = kServerPortName,
                                .gateway = true,
                                .unit = kOwnUnit,
                                .port = kGatewayPort,
                                .routes = {route}});
  bench::create_client_port(c, kServerPortName, false, 1000);
  bench::create_server_port(c, {.name = kClientPortName, .enabled = false, .port = 1602});
  bench::create_client_port(c, kClientPortName, true, 1000);

  // The request slot, disabled until its rounds: read 10 holding registers from address 1 of
  // unit 5 on the target, event type 1 (period) with a period of 0 ms.
  const std::string master =
      "\"" + std::string(kClientPortName) + "\" 127.0.0.1:" + std::to_string(kTargetPort);
  create_record(
      c, kRequestBase + "/Settings",
      {def(1, std::string("bench read"), Access::ReadWrite, 1),
       def(2, master, Access::ReadWrite, 1), def(3, false, Access::ReadWrite, 1),
       def(4, std::uint8_t{kRoutedUnit}, Access::ReadWrite, 1),
       def(5, std::uint8_t{3}, Access::ReadWrite, 1),
       def(6, std::uint16_t{1}, Access::ReadWrite, 1),
       def(7, std::uint16_t{kCount}, Access::ReadWrite, 1),
       def(8, std::uint16_t{0}, Access::ReadWrite, 1),
       def(9, std::uint16_t{0}, Access::ReadWrite, 1),
       def(10, std::uint8_t{1}, Access::ReadWrite, 1),
       def(11, std::uint32_t{0}, Access::ReadWrite, 1),
       def(12, std::uint8_t{0}, Access::ReadWrite, 1), def(13, false, Access::ReadWrite, 1)});
  std::vector<odstore::SubindexDef> status;
  for (std::uint8_t s = 1; s <= 3; ++s)
    status.push_back(def(s, std::uint8_t{0}, Access::ReadOnly, 0));
  for (std::uint8_t s = 4; s <= 8; ++s)
    status.push_back(def(s, std::uint32_t{0}, Access::ReadOnly, 0));
  status.push_back(def(9, std::int64_t{0}, Access::ReadOnly, 0));
  create_record(c, kRequestBase + "/Status", status);
  std::vector<odstore::SubindexDef> data;
  for (int s = 1; s <= bench::kTableSize; ++s)
    data.push_back(def(static_cast<std::uint8_t>(s), std::uint16_t{0}, Access::ReadWrite, 0));
  create_record(c, kRequestBase + "/Data", data);
}

// The values of `subindices` of `key` (GET_SUBINDICES without the access check).
std::vector<odstore::SubindexValue> get_values(redisContext* c, const std::string& key,
                                               std::vector<std::uint8_t> subindices) {
  const std::size_t wanted = subindices.size();
  redisReply* r = bench::command(
      c, {"GET_SUBINDICES",
          encode_to_string(odstore::GetSubindicesRequest{key, false, std::move(subindices)})});
  if (!r || r->type != REDIS_REPLY_STRING) die("GET_SUBINDICES of " + key + " failed");
  const std::string reply(r->str, r->len);
  freeReplyObject(r);
  odstore::Decoder d(reply);
  std::uint32_t result = 0, n = 0;
  if (!d.tag(result, 2) || result != 0 || !d.length(n) || n != wanted)
    die("GET_SUBINDICES of " + key + " refused");
  std::vector<odstore::SubindexValue> values(n);
  for (auto& v : values) {
    std::uint32_t item = 0;
    if (!d.tag(item, 2) || item != 0 || !odstore::decode(d, v))
      die("GET_SUBINDICES of " + key + ": a value cannot be read");
  }
  return values;
}

void set_value(redisContext* c, const std::string& key, std::uint8_t subindex,
               odstore::SubindexValue value) {
  bench::must_succeed(c, {"SET_SUBINDEX", encode_to_string(odstore::SetSubindexRequest{
                                              key, false, subindex, std::move(value)})});
}

template <class T>
T as(const odstore::SubindexValue& v, const char* what) {
  const T* p = std::get_if<T>(&v);
  if (!p) die(std::string(what) + " has an unexpected type");
  return *p;
}

// Subindices 1-8 of the request's Status object.
struct RequestStatus {
  std::uint8_t state, last_result, configuration;
  std::uint32_t transactions, successes, exceptions, no_answers, unexpected;

  std::string text() const {
    return "state " + std::to_string(state) + ", last result " + std::to_string(last_result) +
           ", configuration " + std::to_string(configuration) + ", transactions " +
           std::to_string(transactions) + ", successes " + std::to_string(successes) +
           ", exceptions " + std::to_string(exceptions) + ", no answers " +
           std::to_string(no_answers) + ", unexpected answers " + std::to_string(unexpected);
  }
};

RequestStatus read_status(redisContext* c) {
  const auto v = get_values(c, kRequestBase + "/Status", {1, 2, 3, 4, 5, 6, 7, 8});
  return {as<std::uint8_t>(v[0], "Status 1"),  as<std::uint8_t>(v[1], "Status 2"),
          as<std::uint8_t>(v[2], "Status 3"),  as<std::uint32_t>(v[3], "Status 4"),
          as<std::uint32_t>(v[4], "Status 5"), as<std::uint32_t>(v[5], "Status 6"),
          as<std::uint32_t>(v[6], "Status 7"), as<std::uint32_t>(v[7], "Status 8")};
}

// Polls the Status object every millisecond until `done` holds for it; gives up after
// `limit_s` seconds, saying what it waited for and what it last saw.
template <class Done>
RequestStatus wait_for_status(redisContext* c, pid_t ours, double limit_s, const char* what,
                              Done done) {
  const auto give_up = Clock::now() + std::chrono::duration<double>(limit_s);
  for (;;) {
    const RequestStatus s = read_status(c);
    if (done(s)) return s;
    bench::check_still_running(ours, "during the client requests");
    if (Clock::now() > give_up)
      die(std::string("client request: no ") + what + " within " + std::to_string(limit_s) +
          " s; Status: " + s.text());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- the measurements ------------------------------------------------------------------------

struct Round {
  double per_second;
  double p50_us;
  double p99_us;
};

// One libmodbus client reading 10 holding registers of unit 5 back to back for `seconds`.
Round time_reads(int port, double seconds, const char* who) {
  modbus_t* ctx = connect_client(port, kRoutedUnit);
  std::vector<double> latencies;
  latencies.reserve(1 << 18);
  std::uint16_t regs[kCount];
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (auto now = Clock::now(); now < deadline;) {
    const bool done = modbus_read_registers(ctx, 0, kCount, regs) == kCount;
    const auto end = Clock::now();
    if (!done) die(std::string(who) + ": read failed: " + modbus_strerror(errno));
    latencies.push_back(std::chrono::duration<double, std::micro>(end - now).count());
    now = end;
  }
  disconnect(ctx);
  if (latencies.empty()) die(std::string(who) + ": no request completed");
  std::sort(latencies.begin(), latencies.end());
  return {static_cast<double>(latencies.size()) / seconds, percentile(latencies, 0.50),
          percentile(latencies, 0.99)};
}

// Both paths must give the server's values before they are timed.
void check_answers(int port, const char* who) {
  modbus_t* ctx = connect_client(port, kRoutedUnit);
  std::uint16_t regs[kCount];
  if (modbus_read_registers(ctx, 0, kCount, regs) != kCount)
    die(std::string(who) + ": read failed: " + modbus_strerror(errno));
  for (int r = 0; r < kCount; ++r)
    if (regs[r] != r + 1) die(std::string(who) + ": register " + std::to_string(r) + " is wrong");
  disconnect(ctx);
}

struct RequestRound {
  double per_second;
  double window_s;
  RequestStatus last;
};

// Enables the request slot, counts its transactions between two observed status writes at
// least `seconds` apart, and disables it again.
RequestRound time_client_requests(redisContext* c, pid_t ours, double seconds) {
  set_value(c, kRequestBase + "/Settings", 3, true);
  const RequestStatus started = wait_for_status(
      c, ours, 10, "transaction", [](const auto& s) { return s.state == 1 && s.transactions > 0; });
  const RequestStatus first = wait_for_status(c, ours, 5, "status write", [&](const auto& s) {
    return s.transactions != started.transactions;
  });
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
  const std::uint32_t before = read_status(c).transactions;
  const RequestStatus last = wait_for_status(
      c, ours, 5, "status write", [&](const auto& s) { return s.transactions != before; });
  const auto t1 = Clock::now();
  set_value(c, kRequestBase + "/Settings", 3, false);
  wait_for_status(c, ours, 10, "stop", [](const auto& s) { return s.state == 0; });

  if (last.exceptions != 0 || last.no_answers != 0 || last.unexpected != 0 || last.state != 1)
    die("client request: failed transactions; Status: " + last.text());
  const double window = std::chrono::duration<double>(t1 - t0).count();
  return {static_cast<double>(last.transactions - first.transactions) / window, window, last};
}

// The Data object holds what the last read brought: 1-10, the rest untouched.
void check_request_data(redisContext* c) {
  std::vector<std::uint8_t> subindices;
  for (int s = 1; s <= kCount + 1; ++s) subindices.push_back(static_cast<std::uint8_t>(s));
  const auto values = get_values(c, kRequestBase + "/Data", subindices);
  for (int s = 1; s <= kCount + 1; ++s) {
    const std::uint16_t expected = s <= kCount ? static_cast<std::uint16_t>(s) : 0;
    if (as<std::uint16_t>(values[s - 1], "Data") != expected)
      die("client request: Data " + std::to_string(s) + " holds " +
          std::to_string(as<std::uint16_t>(values[s - 1], "Data")) + ", not " +
          std::to_string(expected));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  std::string log_level = "error";
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--log-level") == 0) log_level = argv[i + 1];
  if (seconds <= 0 || rounds < 1) die("bad arguments");
  signal(SIGPIPE, SIG_IGN);

  bench::keep_off_server_core();
  // The servers fork before any thread of this process exists.
  const pid_t target = bench::start_baseline(kTargetPort, bench::serve_one_at_a_time);
  const pid_t direct = bench::start_baseline(kDirectPort, bench::serve_one_at_a_time);

  const auto redis = bench::start_redis("bench-regrelay-client");
  testsupport::RedisServer& server = *redis;
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect to the redis server");
  create_dictionary(c);

  const pid_t ours = bench::start_regrelay({.redis_socket = server.socket_path(),
                                            .ethernet_ports = {kServerPortName, kClientPortName},
                                            .client_request_count = 1,
                                            .log_level = log_level});
  bench::wait_until_serving(kGatewayPort, kOwnUnit, ours);
  check_answers(kDirectPort, "libmodbus, direct");
  check_answers(kGatewayPort, "regrelay gateway");

  std::printf(
      "%d rounds of %.1f s; read of %d holding registers, unit %d, from libmodbus %s servers "
      "that serve one connection at a time\n",
      rounds, seconds, kCount, kRoutedUnit, LIBMODBUS_VERSION_STRING);

  std::vector<double> direct50, direct99, gateway50, gateway99, direct_rate, gateway_rate;
  for (int r = 0; r < rounds; ++r) {
    const Round d = time_reads(kDirectPort, seconds, "libmodbus, direct");
    const Round g = time_reads(kGatewayPort, seconds, "regrelay gateway");
    std::printf(
        "  round %d gateway TCP to TCP    direct %8.0f/s p50 %7.1f p99 %7.1f us   through "
        "regrelay %8.0f/s p50 %7.1f p99 %7.1f us\n",
        r + 1, d.per_second, d.p50_us, d.p99_us, g.per_second, g.p50_us, g.p99_us);
    std::fflush(stdout);
    direct_rate.push_back(d.per_second);
    gateway_rate.push_back(g.per_second);
    direct50.push_back(d.p50_us);
    direct99.push_back(d.p99_us);
    gateway50.push_back(g.p50_us);
    gateway99.push_back(g.p99_us);
  }

  std::vector<double> loop_rate, request_rate;
  RequestStatus last{};
  for (int r = 0; r < rounds; ++r) {
    const Round l = time_reads(kDirectPort, seconds, "libmodbus client loop");
    const RequestRound q = time_client_requests(c, ours, seconds);
    std::printf(
        "  round %d client requests      libmodbus loop %8.0f/s   regrelay %8.0f/s over %.2f s "
        "(%u transactions, %u successes)\n",
        r + 1, l.per_second, q.per_second, q.window_s, q.last.transactions, q.last.successes);
    std::fflush(stdout);
    loop_rate.push_back(l.per_second);
    request_rate.push_back(q.per_second);
    last = q.last;
  }
  check_request_data(c);
  redisFree(c);

  bench::check_still_running(ours, "while it was measured");
  bench::end_child(ours);
  bench::end_child(target);
  bench::end_child(direct);

  std::printf("\n%-44s %12s %12s %10s\n", "gateway TCP to TCP (median of rounds)", "direct",
              "regrelay", "added");
  std::printf("%-44s %12.1f %12.1f %10.1f\n", "p50 latency, us", median(direct50),
              median(gateway50), median(gateway50) - median(direct50));
  std::printf("%-44s %12.1f %12.1f %10.1f\n", "p99 latency, us", median(direct99),
              median(gateway99), median(gateway99) - median(direct99));
  std::printf("%-44s %12.0f %12.0f\n", "transactions/s (one client)", median(direct_rate),
              median(gateway_rate));
  std::printf("\n%-44s %12s %12s %10s\n", "client requests, period 0 (median of rounds)",
              "libmodbus", "regrelay", "ratio");
  const double ratio = median(request_rate) / median(loop_rate);
  std::printf("%-44s %12.0f %12.0f %10.3f   >=%.2f%s\n", "transactions/s", median(loop_rate),
              median(request_rate), ratio, kRequestTarget,
              ratio >= kRequestTarget ? "" : "  MISSED");
  std::printf("last round's Status: %s\n", last.text().c_str());
  return 0;
}
