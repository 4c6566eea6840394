// regrelay as a Modbus TCP server against libmodbus's own TCP servers, with libmodbus clients on
// both sides, in alternating rounds:
//   - one connection: regrelay against a libmodbus server that serves one connection at a time
//     (modbus_tcp_accept, then modbus_receive and modbus_reply until the client leaves);
//   - eight connections, each client in a thread of its own: regrelay against a libmodbus server
//     that serves every connection from one select() loop;
// each with reads of 125 holding registers and writes of 123. The baseline answers from an
// in-memory register table (modbus_mapping_new); regrelay answers through the register map of
// the dictionary: 125 retained UNSIGNED16 values on a redis-server with the dictionary, change,
// JSON and register-map modules. Throughput is the median of the rounds; latency is each
// request's round trip as the client sees it (p50 and p99 per round, median of the rounds). The
// figures that matter are the ratios.
//
// Cost: each round also takes the CPU of the serving side from the kernel's per-process clocks
// (regrelay and redis-server together, against the libmodbus server), and shows requests per
// CPU-second. Eight connections run once more with the serving side confined to two cores, as on
// the device (a libmodbus server and a second regrelay started there, and redis-server moved
// there), and the clients on the other cores.
//
// On one connection two more servers run in the same rounds, for information: bare relays that
// turn each request into the same register command regrelay sends, over the same socket, and
// answer from its reply, with nothing else in between (no checks, no logging). One polls both
// sockets without sleeping: no server that answers from the dictionary can do with less, so its
// rate against libmodbus's is the most such a server reaches on this machine. The other sleeps in
// recv() while it waits, as a daemon must: its rate is what the two extra wake-ups per request
// (of the relay for the reply, of redis-server for the command) leave of libmodbus's, and its
// requests per CPU-second (with redis-server's CPU) are the most a server that sleeps while Redis
// works gets out of a CPU-second here: where sleeping and waking cost much, that is well below
// libmodbus's.
//
// On eight connections (on free cores, and with the serving side on two cores) a third relay runs
// in the same rounds, for information: one select() loop, as libmodbus's server has, that sends
// the requests of every connection readable at the same moment to Redis in one write and answers
// each from its reply, sleeping while it waits. Its rate and its requests per CPU-second show
// what a server that relays through Redis without polling reaches here with eight clients.
//
// Usage: regrelay_bench [--seconds S (2)] [--rounds N (5)]   (run inside a private namespace, see
// scripts/bench.sh)
#include <hiredis/hiredis.h>
#include <modbus.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_placement.hpp"
#include "odstore/codec.hpp"
#include "regplan/records.hpp"
#include "regrelay_setup.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using bench::connect_client;
using bench::die;
using bench::disconnect;
using bench::median;
using bench::percentile;

constexpr int kReadCount = 125;   // the most one read may ask for
constexpr int kWriteCount = 123;  // the most one write may carry
constexpr int kUnit = 1;
constexpr int kOursPort = 1502;
constexpr int kSinglePort = 1503;
constexpr int kMultiPort = 1504;
constexpr int kBarePort = 1505;
constexpr int kSleepingPort = 1506;
constexpr int kConfinedPort = 1507;       // the regrelay on the two serving cores
constexpr int kConfinedMultiPort = 1508;  // the libmodbus select() server on those cores
constexpr int kBatchingPort = 1509;
constexpr int kConfinedBatchingPort = 1510;  // the batching relay on the two serving cores
constexpr int kConnections = 8;
constexpr const char* kPortName = "eth0";
constexpr const char* kConfinedPortName = "eth1";

// Both servers must give the same answers before they are timed: the initial values, then a
// write of 123 registers that reads back with the two registers after it untouched.
void check_answers(int port, const char* who) {
  modbus_t* ctx = connect_client(port, kUnit);
  std::vector<std::uint16_t> regs(kReadCount);
  if (modbus_read_registers(ctx, 0, kReadCount, regs.data()) != kReadCount)
    die(std::string(who) + ": read failed: " + modbus_strerror(errno));
  for (int r = 0; r < kReadCount; ++r)
    if (regs[r] != r + 1) die(std::string(who) + ": register " + std::to_string(r) + " is wrong");
  std::vector<std::uint16_t> written(kWriteCount);
  for (int r = 0; r < kWriteCount; ++r) written[r] = static_cast<std::uint16_t>(0xA500 + r);
  if (modbus_write_registers(ctx, 0, kWriteCount, written.data()) != kWriteCount)
    die(std::string(who) + ": write failed: " + modbus_strerror(errno));
  if (modbus_read_registers(ctx, 0, kReadCount, regs.data()) != kReadCount)
    die(std::string(who) + ": read failed: " + modbus_strerror(errno));
  for (int r = 0; r < kReadCount; ++r) {
    const std::uint16_t expected = r < kWriteCount ? written[r] : static_cast<std::uint16_t>(r + 1);
    if (regs[r] != expected)
      die(std::string(who) + ": register " + std::to_string(r) + " reads back wrong");
  }
  disconnect(ctx);
}

// ---- the bare relay --------------------------------------------------------------------------

// The server's socket, set before the relay's process is forked.
std::string g_redis_socket;
// MSG_DONTWAIT for the relay that polls without sleeping; 0 for the one that sleeps in recv.
int g_recv_flags = MSG_DONTWAIT;

// Reads exactly `n` bytes; false when the peer is gone.
bool read_polling(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, g_recv_flags);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

bool write_whole(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One command with one argument, as the server reads it.
void append_command(std::string& out, std::string_view name, const std::string& argument) {
  out += "*2\r\n$" + std::to_string(name.size()) + "\r\n";
  out += name;
  out += "\r\n$" + std::to_string(argument.size()) + "\r\n";
  out += argument;
  out += "\r\n";
}

// The bulk-string replies of one link, in order: several may arrive in one read. Reads in as few
// calls as they arrive in; false on anything else.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  bool next(std::string& payload) {
    const char* end_of_line;
    while (!(end_of_line = static_cast<const char*>(
                 memmem(buffer_.data() + start_, buffer_.size() - start_, "\r\n", 2)))) {
      if (!fill()) return false;
    }
    const char* head = buffer_.data() + start_;
    if (head[0] != '$') return false;
    const long length = std::strtol(head + 1, nullptr, 10);
    if (length < 0) return false;
    const std::size_t from = static_cast<std::size_t>(end_of_line - buffer_.data()) + 2;
    const std::size_t whole = static_cast<std::size_t>(length) + 2;
    while (buffer_.size() - from < whole) {
      if (!fill()) return false;
    }
    payload.assign(buffer_, from, static_cast<std::size_t>(length));
    start_ = from + whole;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return true;
  }

 private:
  bool fill() {
    char in[4096];
    for (;;) {
      const ssize_t r = ::recv(fd_, in, sizeof in, g_recv_flags);
      if (r > 0) {
        buffer_.append(in, static_cast<std::size_t>(r));
        return true;
      }
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

int connect_redis() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, g_redis_socket.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
  return fd;
}

// One request of a client: the MBAP header and the PDU.
struct Request {
  int client = -1;
  unsigned char head[7] = {};
  std::string pdu;
};

// Reads the client's next request; false when it left or sent something else than a read of
// holding registers or a write of several.
bool read_request(int client, Request& request) {
  request.client = client;
  if (!read_polling(client, reinterpret_cast<char*>(request.head), sizeof request.head))
    return false;
  const std::size_t length = (std::size_t{request.head[4]} << 8 | request.head[5]);
  if (length < 2) return false;
  request.pdu.assign(length - 1, '\0');
  if (!read_polling(client, request.pdu.data(), request.pdu.size()) || request.pdu.size() < 5)
    return false;
  const auto function = static_cast<std::uint8_t>(request.pdu[0]);
  return function == 3 || (function == 16 && request.pdu.size() >= 6);
}

// Appends the register command regrelay sends for the request.
void append_register_command(std::string& command, const Request& request) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(request.pdu[i]); };
  const auto address = static_cast<std::uint16_t>(byte(1) << 8 | byte(2));
  const auto count = static_cast<std::uint16_t>(byte(3) << 8 | byte(4));
  if (byte(0) == 3) {
    append_command(
        command, "MODBUS_GET_REGS",
        odstore::encode_to_string(regplan::ModbusRangeRequest{"REGPLAN", address, count, false}));
  } else {
    append_command(command, "MODBUS_SET_REGS",
                   odstore::encode_to_string(regplan::ModbusWriteRequest{
                       "REGPLAN", address, count, std::string_view(request.pdu).substr(6), false}));
  }
}

// Sends the client the answer to its request from the command's reply; false when the client
// is gone. Ends the relay on a reply it does not expect.
bool answer(const Request& request, const std::string& reply, std::string& out) {
  const auto function = static_cast<std::uint8_t>(request.pdu[0]);
  odstore::Decoder d(reply);
  std::uint32_t tag = 1;
  std::string_view data;
  if (!d.tag(tag, 2) || tag != 0 || (function == 3 && !d.bytes_view(data))) _exit(1);
  out.assign(reinterpret_cast<const char*>(request.head), 4);
  if (function == 3) {
    const std::size_t size = 3 + data.size();
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>(request.head[6]);
    out += static_cast<char>(function);
    out += static_cast<char>(data.size());
    out += data;
  } else {
    out += '\0';
    out += '\6';
    out += static_cast<char>(request.head[6]);
    out.append(request.pdu, 0, 5);
  }
  return write_whole(request.client, out.data(), out.size());
}

// Reads of holding registers and writes of several: one request at a time, each relayed as the
// register command regrelay sends for it and answered from the reply.
[[noreturn]] void serve_bare_relay(modbus_t*, int listener) {
  const int redis = connect_redis();
  ReplyReader replies(redis);
  Request request;
  std::string command, reply, out;
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    while (read_request(client, request)) {
      command.clear();
      append_register_command(command, request);
      if (!write_whole(redis, command.data(), command.size()) || !replies.next(reply)) _exit(1);
      if (!answer(request, reply, out)) break;
    }
    ::close(client);
  }
}

[[noreturn]] void serve_sleeping_relay(modbus_t* ctx, int listener) {
  g_recv_flags = 0;
  serve_bare_relay(ctx, listener);
}

// Many connections from one select() loop, as libmodbus's server serves them, sleeping while it
// waits: the requests of every connection that is readable at the same moment go to Redis in
// one write, and each is answered from its reply as the replies come back.
[[noreturn]] void serve_batching_relay(modbus_t*, int listener) {
  g_recv_flags = 0;
  const int redis = connect_redis();
  ReplyReader replies(redis);
  bench::SelectLoop loop(listener);
  std::vector<Request> requests;  // the first `ready` are this turn's, kept for the next turns
  std::string command, reply, out;
  for (;;) {
    std::size_t ready = 0;
    command.clear();
    loop.turn([&](int fd) {
      if (ready == requests.size()) requests.emplace_back();
      if (!read_request(fd, requests[ready])) return false;
      append_register_command(command, requests[ready++]);
      return true;
    });
    if (ready == 0) continue;
    if (!write_whole(redis, command.data(), command.size())) _exit(1);
    for (std::size_t i = 0; i < ready; ++i) {
      if (!replies.next(reply)) _exit(1);
      if (!answer(requests[i], reply, out)) loop.drop(requests[i].client);
    }
  }
}

// Two servers give the same registers.
void check_same_registers(int port, int other, const char* who) {
  std::vector<std::uint16_t> a(kReadCount), b(kReadCount);
  for (auto [p, regs] : {std::pair{port, &a}, std::pair{other, &b}}) {
    modbus_t* ctx = connect_client(p, kUnit);
    if (modbus_read_registers(ctx, 0, kReadCount, regs->data()) != kReadCount)
      die(std::string(who) + ": read failed: " + modbus_strerror(errno));
    disconnect(ctx);
  }
  if (a != b) die(std::string(who) + ": the registers differ");
}

enum class Op { Read, Write };

struct Round {
  double per_second;
  double p50_us;
  double p99_us;
  double per_cpu_second;       // requests per CPU-second of the serving side
  double cores_busy;           // the serving side's CPU per second of the round
  std::vector<double> cpu_us;  // CPU per request of each serving process, in microseconds
};

// `clients` connections, each in a thread of its own (on `client_cores` when given), sending `op`
// back to back for `seconds`; the serving side is the processes `serving`, whose CPU is taken
// over the same time.
Round measure(int port, int clients, Op op, double seconds, const char* who,
              std::initializer_list<pid_t> serving,
              const std::optional<cpu_set_t>& client_cores = std::nullopt) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<modbus_t*> contexts;
  for (int t = 0; t < clients; ++t) contexts.push_back(connect_client(port, kUnit));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      if (client_cores) bench::confine_this_thread(*client_cores);
      modbus_t* ctx = contexts[t];
      auto& mine = latencies[t];
      mine.reserve(1 << 16);
      std::vector<std::uint16_t> regs(kReadCount);
      std::uint16_t value = static_cast<std::uint16_t>(t << 12);
      ready++;
      while (!go) std::this_thread::yield();
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      for (auto now = std::chrono::steady_clock::now(); now < deadline && !failed;) {
        bool done;
        if (op == Op::Read) {
          done = modbus_read_registers(ctx, 0, kReadCount, regs.data()) == kReadCount;
        } else {
          // New values every time, so every register changes.
          std::fill_n(regs.begin(), kWriteCount, ++value);
          now = std::chrono::steady_clock::now();
          done = modbus_write_registers(ctx, 0, kWriteCount, regs.data()) == kWriteCount;
        }
        const auto end = std::chrono::steady_clock::now();
        if (!done) {
          std::fprintf(stderr, "%s: request failed: %s\n", who, modbus_strerror(errno));
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(end - now).count());
        now = end;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  std::vector<double> cpu_each;
  for (const pid_t pid : serving) cpu_each.push_back(bench::process_cpu_seconds(pid));
  const auto started = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : threads) th.join();
  double cpu = 0;
  {
    std::size_t i = 0;
    for (const pid_t pid : serving) {
      cpu_each[i] = bench::process_cpu_seconds(pid) - cpu_each[i];
      cpu += cpu_each[i++];
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto* ctx : contexts) disconnect(ctx);
  if (failed) die(std::string(who) + ": a request failed");

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) die(std::string(who) + ": no request completed");
  const double requests = static_cast<double>(all.size());
  for (double& each : cpu_each) each = each * 1e6 / requests;
  return {requests / seconds,           percentile(all, 0.50), percentile(all, 0.99),
          cpu > 0 ? requests / cpu : 0, cpu / elapsed,         std::move(cpu_each)};
}

struct Line {
  std::string name;
  double baseline;
  double ours;
  double target;  // ours / baseline at least this; 0: for information
};

}  // namespace

int main(int argc, char** argv) {
  // With three rounds of one second the eight-connection rates swung by up to 0.3 between runs on
  // a quiet machine; with five rounds of two seconds, by about half that.
  const auto [seconds, rounds] = bench::run_options(argc, argv, {2.0, 5});
  if (seconds <= 0 || rounds < 1) die("bad arguments");
  signal(SIGPIPE, SIG_IGN);

  bench::keep_off_server_core();
  const bool confined = bench::can_confine();
  const cpu_set_t serving_cores = bench::serving_cores();
  // The baselines fork before any thread of this process exists.
  const pid_t single = bench::start_baseline(kSinglePort, bench::serve_one_at_a_time);
  const pid_t multi = bench::start_baseline(kMultiPort, bench::serve_many);
  const pid_t multi_confined =
      confined ? bench::start_baseline(kConfinedMultiPort, bench::serve_many, serving_cores) : 0;

  const auto redis = bench::start_redis("bench-regrelay");
  testsupport::RedisServer& server = *redis;
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect to the redis server");
  // The register map, and the objects the TCP server ports read and report into: enabled, no
  // gateway, unit 1.
  bench::create_register_map(c);
  bench::create_server_port(c, {.name = kPortName, .unit = kUnit, .port = kOursPort});
  bench::create_server_port(c, {.name = kConfinedPortName, .unit = kUnit, .port = kConfinedPort});
  redisFree(c);

  const pid_t ours =
      bench::start_regrelay({.redis_socket = server.socket_path(), .ethernet_ports = {kPortName}});
  bench::wait_until_serving(kOursPort, kUnit, ours);
  // A second regrelay started on the two serving cores, so that its runtime has the threads it
  // would have on the device.
  const pid_t ours_confined = confined
                                  ? bench::start_regrelay({.redis_socket = server.socket_path(),
                                                           .ethernet_ports = {kConfinedPortName},
                                                           .cores = serving_cores})
                                  : 0;
  if (confined) bench::wait_until_serving(kConfinedPort, kUnit, ours_confined);
  g_redis_socket = server.socket_path();
  const pid_t bare = bench::start_baseline(kBarePort, serve_bare_relay);
  const pid_t sleeping = bench::start_baseline(kSleepingPort, serve_sleeping_relay);
  const pid_t batching = bench::start_baseline(kBatchingPort, serve_batching_relay);
  const pid_t batching_confined =
      confined ? bench::start_baseline(kConfinedBatchingPort, serve_batching_relay, serving_cores)
               : 0;
  check_answers(kSinglePort, "libmodbus, one connection at a time");
  check_answers(kMultiPort, "libmodbus, select() over many");
  check_answers(kOursPort, "regrelay");
  check_same_registers(kBarePort, kOursPort, "bare relay");
  check_same_registers(kSleepingPort, kOursPort, "sleeping relay");
  check_same_registers(kBatchingPort, kOursPort, "batching relay");
  if (confined) {
    check_answers(kConfinedMultiPort, "libmodbus on two cores");
    check_same_registers(kConfinedPort, kOursPort, "regrelay on two cores");
    check_same_registers(kConfinedBatchingPort, kOursPort, "batching relay on two cores");
  }

  struct Mode {
    const char* name;
    int clients;
    Op op;
    int baseline_port;
    int ours_port;
    bool two_cores;     // serving side on the two serving cores, clients on the others
    double target;      // requests/s against libmodbus's
    double cpu_target;  // requests per CPU-second against libmodbus's; 0: for information
  };
  std::vector<Mode> modes = {
      {"read 125, 1 connection", 1, Op::Read, kSinglePort, kOursPort, false, 0.5, 0.4},
      {"write 123, 1 connection", 1, Op::Write, kSinglePort, kOursPort, false, 0.5, 0},
      {"read 125, 8 connections", kConnections, Op::Read, kMultiPort, kOursPort, false, 1.0, 0.5},
      {"write 123, 8 connections", kConnections, Op::Write, kMultiPort, kOursPort, false, 1.0, 0},
  };
  // Last, since the server stays on the two cores from then on.
  if (confined) {
    modes.push_back({"read 125, 8 conn., 2 cores", kConnections, Op::Read, kConfinedMultiPort,
                     kConfinedPort, true, 0.8, 0});
    modes.push_back({"write 123, 8 conn., 2 cores", kConnections, Op::Write, kConfinedMultiPort,
                     kConfinedPort, true, 0, 0});
  }
  std::printf(
      "%d rounds of %.1f s; baseline: libmodbus %s, one connection at a time (1 "
      "connection) or select() over all (8 connections)\n",
      rounds, seconds, LIBMODBUS_VERSION_STRING);
  std::printf(
      "CPU: the serving side's (regrelay + redis-server, or the libmodbus server) over each "
      "round\n");
  if (confined)
    std::printf("2 cores: serving side on cores %s, clients on cores %s\n",
                bench::cores_text(serving_cores).c_str(),
                bench::cores_text(bench::client_cores()).c_str());
  else
    std::printf("2 cores: not measured (fewer than 4 cores)\n");

  std::vector<Line> throughput, per_cpu, latency, bound;
  bool on_two_cores = false;
  for (const auto& mode : modes) {
    std::optional<cpu_set_t> client_cores;
    if (mode.two_cores) {
      client_cores = bench::client_cores();
      if (!on_two_cores) bench::confine(server.pid(), serving_cores);
      on_two_cores = true;
    }
    const pid_t relay = mode.two_cores ? ours_confined : ours;
    const pid_t baseline =
        mode.baseline_port == kSinglePort ? single : (mode.two_cores ? multi_confined : multi);
    std::vector<double> base_rate, our_rate, base50, our50, base99, our99, bare_rate, sleeping_rate,
        sleeping_cpu, batching_rate, batching_cpu;
    std::vector<double> base_cpu, our_cpu;
    for (int r = 0; r < rounds; ++r) {
      const Round b = measure(mode.baseline_port, mode.clients, mode.op, seconds, "libmodbus",
                              {baseline}, client_cores);
      const Round o = measure(mode.ours_port, mode.clients, mode.op, seconds, "regrelay",
                              {relay, server.pid()}, client_cores);
      std::printf(
          "  round %d %-28s libmodbus %8.0f/s p50 %7.1f p99 %7.1f us %4.2f cores   regrelay "
          "%8.0f/s p50 %7.1f p99 %7.1f us %4.2f cores\n",
          r + 1, mode.name, b.per_second, b.p50_us, b.p99_us, b.cores_busy, o.per_second, o.p50_us,
          o.p99_us, o.cores_busy);
      std::printf(
          "  round %d %-28s CPU per request: libmodbus %5.1f us   regrelay %5.1f us + "
          "redis-server %5.1f us\n",
          r + 1, mode.name, b.cpu_us[0], o.cpu_us[0], o.cpu_us[1]);
      // A relay that sleeps while Redis works, served with Redis in the same round.
      const auto sleeping_relay = [&](int port, pid_t pid, const char* who,
                                      std::vector<double>& rates, std::vector<double>& cpus) {
        const Round round =
            measure(port, mode.clients, mode.op, seconds, who, {pid, server.pid()}, client_cores);
        std::printf(
            "  round %d %-28s %s %7.0f/s p50 %7.1f p99 %7.1f us, CPU per request %5.1f us + "
            "redis-server %5.1f us\n",
            r + 1, mode.name, who, round.per_second, round.p50_us, round.p99_us, round.cpu_us[0],
            round.cpu_us[1]);
        rates.push_back(round.per_second);
        cpus.push_back(round.per_cpu_second);
      };
      if (mode.clients == 1) {
        const Round relay_round =
            measure(kBarePort, 1, mode.op, seconds, "bare relay", {bare, server.pid()});
        std::printf("  round %d %-28s bare relay %7.0f/s p50 %7.1f p99 %7.1f us\n", r + 1,
                    mode.name, relay_round.per_second, relay_round.p50_us, relay_round.p99_us);
        bare_rate.push_back(relay_round.per_second);
        sleeping_relay(kSleepingPort, sleeping, "sleeping relay", sleeping_rate, sleeping_cpu);
      } else if (mode.two_cores) {
        sleeping_relay(kConfinedBatchingPort, batching_confined, "batching relay", batching_rate,
                       batching_cpu);
      } else {
        sleeping_relay(kBatchingPort, batching, "batching relay", batching_rate, batching_cpu);
      }
      std::fflush(stdout);
      base_rate.push_back(b.per_second);
      our_rate.push_back(o.per_second);
      base50.push_back(b.p50_us);
      our50.push_back(o.p50_us);
      base99.push_back(b.p99_us);
      our99.push_back(o.p99_us);
      base_cpu.push_back(b.per_cpu_second);
      our_cpu.push_back(o.per_cpu_second);
    }
    // How a relay that sleeps while Redis works compares with libmodbus and with regrelay, in
    // requests per second and per CPU-second: the most a daemon that never polls gets here.
    const auto relay_bounds = [&](const std::string& mode_name, const std::string& relay,
                                  const std::vector<double>& rate, const std::vector<double>& cpu) {
      bound.push_back(
          {mode_name + ", " + relay + " vs libmodbus", median(base_rate), median(rate), 0});
      bound.push_back({mode_name + ", regrelay vs " + relay, median(rate), median(our_rate), 0});
      bound.push_back({mode_name + ", " + relay + " vs libmodbus, per CPU-s", median(base_cpu),
                       median(cpu), 0});
      bound.push_back(
          {mode_name + ", regrelay vs " + relay + ", per CPU-s", median(cpu), median(our_cpu), 0});
    };
    throughput.push_back({std::string(mode.name) + ", requests/s", median(base_rate),
                          median(our_rate), mode.target});
    per_cpu.push_back({std::string(mode.name) + ", requests/CPU-s", median(base_cpu),
                       median(our_cpu), mode.cpu_target});
    if (!bare_rate.empty()) {
      bound.push_back({std::string(mode.name) + ", bare relay vs libmodbus", median(base_rate),
                       median(bare_rate), 0});
      bound.push_back({std::string(mode.name) + ", regrelay vs bare relay", median(bare_rate),
                       median(our_rate), 0});
      relay_bounds(mode.name, "sleeping relay", sleeping_rate, sleeping_cpu);
    }
    if (!batching_rate.empty())
      relay_bounds(mode.name, "batching relay", batching_rate, batching_cpu);
    latency.push_back({std::string(mode.name) + ", p50 us", median(base50), median(our50), 0});
    latency.push_back({std::string(mode.name) + ", p99 us", median(base99), median(our99), 0});
  }

  bench::check_still_running(ours, "while it was measured");
  if (confined) bench::check_still_running(ours_confined, "while it was measured on two cores");
  bench::end_child(ours);
  bench::end_child(ours_confined);
  bench::end_child(bare);
  bench::end_child(sleeping);
  bench::end_child(batching);
  bench::end_child(batching_confined);
  bench::end_child(single);
  bench::end_child(multi);
  bench::end_child(multi_confined);

  bool all_met = true;
  const auto print_targets = [&](const std::vector<Line>& lines) {
    for (const auto& l : lines) {
      const double ratio = l.ours / l.baseline;
      if (l.target <= 0) {
        std::printf("%-48s %12.0f %12.0f %8.3f   (info)\n", l.name.c_str(), l.baseline, l.ours,
                    ratio);
        continue;
      }
      const bool met = ratio >= l.target;
      all_met &= met;
      std::printf("%-48s %12.0f %12.0f %8.3f   >=%.2f%s\n", l.name.c_str(), l.baseline, l.ours,
                  ratio, l.target, met ? "" : "  MISSED");
    }
  };
  std::printf("\n%-48s %12s %12s %8s %8s\n", "benchmark (median of rounds)", "libmodbus",
              "regrelay", "ratio", "target");
  print_targets(throughput);
  print_targets(per_cpu);
  for (const auto& l : latency)
    std::printf("%-48s %12.1f %12.1f %8.3f   (info)\n", l.name.c_str(), l.baseline, l.ours,
                l.ours / l.baseline);
  std::printf("\n%-68s %12s %12s %8s\n", "the relays that bound a server, requests/s or /CPU-s",
              "baseline", "ours", "ratio");
  for (const auto& l : bound)
    std::printf("%-68s %12.0f %12.0f %8.3f   (info)\n", l.name.c_str(), l.baseline, l.ours,
                l.ours / l.baseline);
  std::printf("\n%s\n", all_met ? "all targets met" : "some targets missed");
  return 0;
}
