// The whole controller's CPU budget. The controller starts as scripts/run.sh starts it: the
// Redis server with every module under the demo platform tree, the demo dictionary, regrelay on
// the demo's Modbus TCP port, the CAN hub with nodeherald on its bus can0, m4sim with the
// coprocessor link started, and the sample PLC program running (its 10 ms cycle). The server and
// both daemons share the controller's cores; the hub, m4sim and the load run on the others.
//
// The load stands in for a plant, each part paced by absolute deadlines:
//   - a Modbus TCP master (libmodbus) reading registers 1-125 and writing registers 1-10 (the
//     analogue outputs on 1-4, the others unmapped, which the demo port allows) every 10 ms;
//   - a CANopen master on the hub: SYNC every 1 ms, and one 8-byte RPDO 1 (the four analogue
//     outputs) after each; TPDO 1 (the digital inputs) and TPDO 2 (two analogue inputs of module
//     3) are synchronous (transmission type 0), so the node answers every SYNC with both;
//   - the coprocessor (m4sim's control socket) sending 16 values every 1 ms: the eight analogue
//     inputs of modules 1 and 2, mapped for the link at 0x3001 and 0x3002.
//
// It prints the CPU (user + system from /proc/<pid>/stat and /proc/<pid>/task/<tid>/stat) of each
// process and of each of its threads (its name from comm), idle (--idle-seconds, no load) and under
// the load
// (--seconds), as % of one core, with each thread's wake-ups a second (voluntary context switches
// of /proc/<pid>/task/<tid>/status: a thread that polls wakes far more often than its events
// come); the stand-ins (canhub, m4sim) and this program apart from ours.
// The sample PLC program's cycle thread is the program's, not ours: it is shown apart and left
// out of the targets. Targets: idle, no thread of ours above 0.5% of a core; under the load, the
// server and both daemons together at most 0.5 cores. The load must have been served (every SYNC
// answered by both TPDOs, every Modbus request answered, every value read by the link), or the
// run fails.
//
// Then, for information, the floor of the idle target: a redis-server without modules, with the
// controller's configuration and on its cores, idle and taking one SET every 10 ms (the sample
// program's retained write, which the controller's server replicates in the turn it wakes for
// it) from a client, over --idle-seconds each.
//
// Usage: controller_budget [--seconds S] [--idle-seconds S] [--controller-cores LIST]
//                          [--load-cores LIST]
// LIST as taskset takes it ("2,3", "4-7"). By default the controller gets the first two cores
// this program may use and the load the rest. Run it inside a private namespace (see
// scripts/bench.sh): the server is at the fixed /tmp/redis.sock. Exits 1 when a target is missed
// or the load was not served.
#include <modbus.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "can_bench.hpp"
#include "child_process.hpp"
#include "common/thread_name.hpp"
#include "odstore/codec.hpp"
#include "odstore/records.hpp"
#include "proc_cpu.hpp"
#include "regrelay_setup.hpp"
#include "run_options.hpp"
#include "support/can_hub.hpp"
#include "support/m4sim.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"
#include "support/stand_in.hpp"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "controller_budget";
constexpr const char* kBus = "can0";
constexpr int kModbusPort = 5020;  // "Modbus/TCP/eth0/Slave Settings" of the demo dictionary
constexpr int kIdePort = 61194;
constexpr const char* kPlcName = "0123456789abcdef0123456789abcdef";

constexpr double kIdleThreadTarget = 0.005;  // of a core
constexpr double kLoadTarget = 0.5;          // cores

// The plant.
constexpr auto kModbusPeriod = 10ms;
constexpr int kModbusReadCount = 125;
constexpr int kModbusWriteCount = 10;
constexpr auto kCanPeriod = 1ms;
constexpr auto kCoprocessorPeriod = 1ms;
constexpr std::uint32_t kSync = 0x080;
constexpr std::uint32_t kRpdo1 = 0x201;
constexpr std::uint32_t kTpdo1 = 0x181;
constexpr std::uint32_t kTpdo2 = 0x281;
// The coprocessor's analogue inputs: modules 1 and 2, subindices 1 to 8, Real32.
constexpr std::uint16_t kInputIndices[] = {0x3001, 0x3002};
constexpr std::uint16_t kStaticInputs = 0x3003;  // module 3's, which nothing writes
constexpr unsigned kInputsPerModule = 8;
constexpr unsigned kCoprocessorValues = 2 * kInputsPerModule;
constexpr std::size_t kInputFrameBytes = 4 + 2 + 1 + 4;

[[noreturn]] void die(const std::string& what) {
  bench::fail(kProgram, what);
}

// ---- cores -----------------------------------------------------------------------------------

std::string describe(const cpu_set_t& set) {
  std::string text;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(c);
    if (last > c) text += (last == c + 1 ? "," : "-") + std::to_string(last);
    c = last;
  }
  return text;
}

// "2,3" or "4-7" or "1,4-6": the set, or nothing when it is not such a list.
std::optional<cpu_set_t> parse_cores(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    int first = -1, last = -1;
    char extra = 0;
    const int n = std::sscanf(item.c_str(), "%d-%d%c", &first, &last, &extra);
    if (n == 1) last = first;
    if (n < 1 || n > 2 || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

struct Cores {
  cpu_set_t controller{};
  cpu_set_t load{};
};

// From --controller-cores and --load-cores, else the first two cores this program may use for the
// controller and the rest for the load (all of them for both when there are fewer than three).
Cores choose_cores(int argc, char** argv) {
  const std::vector<int> allowed = bench::allowed_cores();
  Cores cores;
  CPU_ZERO(&cores.controller);
  CPU_ZERO(&cores.load);
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    const bool split = allowed.size() >= 3;
    if (!split || i < 2) CPU_SET(allowed[i], &cores.controller);
    if (!split || i >= 2) CPU_SET(allowed[i], &cores.load);
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name != "--controller-cores" && name != "--load-cores") continue;
    const auto set = parse_cores(argv[i + 1]);
    if (!set) die(std::string("not a list of cores: ") + argv[i + 1]);
    (name == "--controller-cores" ? cores.controller : cores.load) = *set;
  }
  return cores;
}

// The calling thread on `cores` while this lives, so that what it starts meanwhile (processes,
// threads) inherits them.
class OnCores {
 public:
  explicit OnCores(const cpu_set_t& cores) {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (sched_setaffinity(0, sizeof cores, &cores) != 0)
      die("cannot run on cores " + describe(cores) + ": " + std::strerror(errno));
  }
  ~OnCores() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OnCores(const OnCores&) = delete;
  OnCores& operator=(const OnCores&) = delete;

 private:
  cpu_set_t saved_;
};

// ---- the controller --------------------------------------------------------------------------

void expect_ok(const testsupport::Reply& reply, const std::string& what) {
  if (!reply.is_string() || reply.str.empty() || reply.str[0] != 0)
    die(what + " refused: " + reply.to_string());
}

void set(testsupport::RedisClient& client, const std::string& key, std::uint8_t s,
         odstore::SubindexValue value) {
  expect_ok(client.command({"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                                key, false, s, std::move(value)})}),
            "SET_SUBINDEX " + key);
}

std::optional<odstore::SubindexValue> get(testsupport::RedisClient& client, const std::string& key,
                                          std::uint8_t s) {
  const auto reply = client.command(
      {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{key, false, s})});
  if (!reply.is_string() || reply.str.size() < 2 || reply.str[0] != 0) return std::nullopt;
  auto value = odstore::decode_from<odstore::SubindexValue>(std::string_view(reply.str).substr(1));
  if (!value) return std::nullopt;
  return *value;
}

constexpr std::uint32_t pdo_entry(std::uint16_t index, std::uint8_t subindex, std::uint8_t bits) {
  return std::uint32_t{index} << 16 | std::uint32_t{subindex} << 8 | bits;
}

// What the plant needs beyond the demo dictionary, written before the link and nodeherald read
// their configuration: the bus at 1 Mbit/s (four frames a millisecond do not fit 250 kbit/s),
// the analogue inputs of modules 1 to 3 mapped for the coprocessor link and the PDOs, TPDOs 1
// and 2 synchronous, TPDO 2 mapping the first two analogue inputs of module 3. A synchronous
// TPDO also goes whenever a value it maps changes; the values of both TPDOs stay as they are
// under this load, so each SYNC is answered by exactly two frames.
void configure_plant(testsupport::RedisClient& client) {
  set(client, "CANopen/Baudrate", 1, std::uint32_t{1'000'000});
  set(client, "CANopen/Transmit PDO Parameter/1", 2, std::uint8_t{0});
  set(client, "CANopen/Transmit PDO Parameter/2", 2, std::uint8_t{0});
  const std::string mapping = "CANopen/Transmit PDO Mapping/2";
  set(client, mapping, 0, std::uint8_t{0});
  for (std::uint8_t s = 1; s <= 2; ++s) set(client, mapping, s, pdo_entry(kStaticInputs, s, 32));
  set(client, mapping, 0, std::uint8_t{2});
  for (unsigned m = 0; m < std::size(kInputIndices) + 1; ++m) {
    std::string request;
    odstore::Encoder e(request);
    e.string("CANOPEN_SYSTEM_MAPPINGS");
    e.string("Modules/" + std::to_string(m + 1) + "/AI Read Float");
    e.varint(m < std::size(kInputIndices) ? kInputIndices[m] : kStaticInputs);
    expect_ok(client.command({"CANOPEN_MAP", request}), "CANOPEN_MAP of the analogue inputs");
  }
}

// The server's options as scripts/run.sh starts it: every module in its load order, the demo
// platform tree as PLATFORM_ROOT, the networkctl stand-in first on PATH and the clock shim.
testsupport::RedisServer::Options server_options(const std::string& name,
                                                 const std::string& platform,
                                                 const std::string& plc_dir) {
  testsupport::RedisServer::Options o;
  o.name = name;
  o.unix_socket = "/tmp/redis.sock";
  o.modules = {{ODSTORE_MODULE_PATH, {}},
               {CHANGECAST_MODULE_PATH, {}},
               {JSONMODULE_PATH, {}},
               {ODWEAVE_MODULE_PATH, {}},
               {REGPLAN_MODULE_PATH, {}},
               {KEYHOOKS_MODULE_PATH, {}},
               {CYCLEHOST_MODULE_PATH, {plc_dir, std::to_string(kIdePort)}},
               {CORELINK_MODULE_PATH, {}}};
  const char* path = std::getenv("PATH");
  o.environment = {{"PATH", std::string(NETWORKCTL_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                   {"LD_PRELOAD", CLOCKSHIM_PATH},
                   {"CLOCKSHIM_LOG", platform + "/run/clockshim/settime.log"}};
  o.platform_root = platform;
  o.drop_sys_time = true;
  return o;
}

// The sample program as the PLC host finds a transferred one.
void install_sample_program(const std::string& plc_dir) {
  fs::create_directories(plc_dir);
  fs::copy_file(SAMPLE_PLC_PATH, plc_dir + "/" + kPlcName + ".so",
                fs::copy_options::overwrite_existing);
  std::ofstream(plc_dir + "/lasttransferedPLC.md5") << kPlcName;
  std::ofstream(plc_dir + "/extra_files.txt");
}

std::set<pid_t> thread_ids(pid_t pid) {
  std::set<pid_t> tids;
  for (const auto& t : bench::threads_cpu(pid)) tids.insert(t.tid);
  return tids;
}

// Whether `pid` runs: it has not ended (an ended child not yet reaped is a zombie, state Z).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Everything scripts/run.sh starts, in its order, torn down in reverse (the daemons before the
// server, the server before the simulator).
struct Controller {
  Controller(const std::string& dir, const Cores& cores) {
    const std::string platform = dir + "/platform";
    const std::string plc_dir = dir + "/plc";
    install_sample_program(plc_dir);
    bench::Process layout(
        {std::string(PROJECT_SOURCE_DIR_PATH) + "/scripts/demo_platform.sh", platform},
        dir + "/demo_platform.log");
    if (layout.wait() != 0) die("the demo platform tree was not laid out, see " + dir);
    fs::create_directories(platform + "/lib/firmware");
    std::ofstream(platform + "/lib/firmware/firmware.elf") << "demo firmware image\n";
    sim.emplace(testsupport::M4Sim::Options{.root = platform});

    server.emplace(
        server_options(fs::path(dir).filename().string() + "-server", platform, plc_dir));
    {
      const OnCores on(cores.controller);
      server->start();
    }
    bench::Process demo({DEMO_DICTIONARY_PATH, server->socket_path()},
                        dir + "/demo_dictionary.log");
    if (demo.wait() != 0) die("the demo dictionary was not loaded, see " + dir);
    {
      auto client = server->client();
      configure_plant(client);
    }
    // The link binds to CANOPEN_SYSTEM_MAPPINGS when loading ends: once more, now that it is made.
    {
      const OnCores on(cores.controller);
      server->restart();
    }
    auto client = server->client();
    const auto started = client.command({"START_M4"});
    if (!started.is_ok()) die("START_M4: " + started.to_string());
    client.command({"RELOAD_CALLBACKS"});
    // The program started when loading ended; its cycle thread is told apart by starting it again.
    client.command({"STOP_USERAPP"});
    const std::set<pid_t> before = thread_ids(server->pid());
    client.command({"START_USERAPP"});
    for (const pid_t tid : thread_ids(server->pid()))
      if (!before.contains(tid)) plc_threads.insert(tid);
    plc_status = client.command({"STATUS_USERAPP"}).str;
    if (plc_threads.empty()) die("the sample PLC program did not start: " + plc_status);

    const std::string relay_dir = dir + "/regrelay";
    fs::create_directories(relay_dir);
    fs::copy_file(std::string(PROJECT_SOURCE_DIR_PATH) + "/config/regrelay/modbus_config.toml",
                  relay_dir + "/modbus_config.toml", fs::copy_options::overwrite_existing);
    {
      // regrelay reads modbus_config.toml from its working directory.
      const OnCores on(cores.controller);
      const fs::path cwd = fs::current_path();
      fs::current_path(relay_dir);
      relay.emplace(std::vector<std::string>{REGRELAY_PATH}, relay_dir + "/output.log");
      fs::current_path(cwd);
    }

    hub.emplace(testsupport::CanHub::Options{.dir = dir + "/canhub"});
    master.emplace(hub->peer(kBus));
    {
      const OnCores on(cores.controller);
      setenv("CANHUB_DIR", hub->dir().c_str(), 1);
      herald.emplace(std::vector<std::string>{NODEHERALD_PATH, "-s", kBus},
                     dir + "/nodeherald.log");
      unsetenv("CANHUB_DIR");
    }
    for (int i = 0; i < 3; ++i)
      if (!master->recv(5000ms)) die("nodeherald did not announce itself, see " + dir);
    bench::wait_until_serving(kModbusPort, 1, relay->pid());
  }

  ~Controller() {
    herald.reset();
    master.reset();
    relay.reset();
    hub.reset();
    server.reset();
    sim.reset();
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  bool all_running() const {
    return running(server->pid()) && running(relay->pid()) && running(herald->pid());
  }

  std::optional<testsupport::M4Sim> sim;
  std::optional<testsupport::RedisServer> server;
  std::set<pid_t> plc_threads;  // the sample program's cycle
  std::string plc_status;
  std::optional<bench::Process> relay;
  std::optional<testsupport::CanHub> hub;
  std::optional<testsupport::CanPeer> master;  // the plant's CANopen master on the wire
  std::optional<bench::Process> herald;
};

// ---- the load --------------------------------------------------------------------------------

// Wakes at fixed deadlines: every period from the first, by an absolute sleep, so the rate
// neither drifts nor spins. Deadlines a whole period past when one ends are skipped and counted.
class Pacer {
 public:
  explicit Pacer(nanoseconds period) : period_(period.count()), next_(now()) {}

  void wait() {
    next_ += period_;
    const std::int64_t late = now() - next_;
    if (late >= period_) {
      const std::int64_t missed = late / period_;
      skipped_ += static_cast<std::uint64_t>(missed);
      next_ += missed * period_;
    }
    const timespec until{static_cast<time_t>(next_ / 1'000'000'000),
                         static_cast<long>(next_ % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  std::uint64_t skipped() const { return skipped_; }

 private:
  static std::int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  }

  std::int64_t period_;
  std::int64_t next_;
  std::uint64_t skipped_ = 0;
};

struct Counts {
  std::atomic<std::uint64_t> syncs{0}, tpdo1{0}, tpdo2{0}, other_frames{0}, can_skipped{0};
  std::atomic<std::uint64_t> modbus_requests{0}, modbus_answered{0}, modbus_failed{0},
      modbus_skipped{0};
  std::atomic<std::uint64_t> batches{0}, batches_refused{0}, coprocessor_skipped{0};
  std::atomic<std::uint32_t> last_batch{0};
  std::atomic<bool> failed{false};
  std::string failure;  // written once, by the thread that set `failed` first

  void fail(const std::string& what) {
    if (!failed.exchange(true)) failure = what;
  }
};

// The CANopen master: SYNC, then RPDO 1 with the four analogue outputs, every period.
void can_master(testsupport::CanPeer& peer, const std::atomic<bool>& stop, Counts& counts) {
  common::name_this_thread("load-can");
  Pacer pacer(kCanPeriod);
  std::uint16_t value = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    pacer.wait();
    ++value;
    const auto lo = static_cast<std::uint8_t>(value), hi = static_cast<std::uint8_t>(value >> 8);
    try {
      peer.send(testsupport::RawCanFrame::make(kSync, {}));
      peer.send(testsupport::RawCanFrame::make(kRpdo1, {lo, hi, hi, lo, lo, 1, hi, 2}));
    } catch (const std::exception& e) {
      counts.fail(std::string("CANopen master: ") + e.what());
      return;
    }
    counts.syncs.fetch_add(1, std::memory_order_relaxed);
  }
  counts.can_skipped = pacer.skipped();
}

// What the node sends the master, until the socket is shut down.
void can_listener(int fd, Counts& counts) {
  common::name_this_thread("load-can-rx");
  alignas(8) unsigned char packet[16];
  while (::recv(fd, packet, sizeof packet, 0) == sizeof packet) {
    std::uint32_t id = 0;
    std::memcpy(&id, packet, sizeof id);  // little-endian, as the hub carries it
    if (id == kTpdo1)
      counts.tpdo1.fetch_add(1, std::memory_order_relaxed);
    else if (id == kTpdo2)
      counts.tpdo2.fetch_add(1, std::memory_order_relaxed);
    else
      counts.other_frames.fetch_add(1, std::memory_order_relaxed);
  }
}

// The Modbus TCP master: registers 1-125 read, registers 1-10 written, every period.
void modbus_master(const std::atomic<bool>& stop, Counts& counts) {
  common::name_this_thread("load-modbus");
  modbus_t* ctx = bench::connect_client(kModbusPort, 1);
  std::vector<std::uint16_t> registers(kModbusReadCount);
  std::vector<std::uint16_t> setpoints(kModbusWriteCount);
  Pacer pacer(kModbusPeriod);
  std::uint16_t step = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    pacer.wait();
    ++step;
    for (int r = 0; r < kModbusWriteCount; ++r) setpoints[r] = static_cast<std::uint16_t>(step + r);
    counts.modbus_requests.fetch_add(2, std::memory_order_relaxed);
    const bool read =
        modbus_read_registers(ctx, 0, kModbusReadCount, registers.data()) == kModbusReadCount;
    const bool written =
        modbus_write_registers(ctx, 0, kModbusWriteCount, setpoints.data()) == kModbusWriteCount;
    counts.modbus_answered.fetch_add((read ? 1 : 0) + (written ? 1 : 0), std::memory_order_relaxed);
    counts.modbus_failed.fetch_add((read ? 0 : 1) + (written ? 0 : 1), std::memory_order_relaxed);
  }
  counts.modbus_skipped = pacer.skipped();
  bench::disconnect(ctx);
}

float input_value(std::uint32_t batch, unsigned n) {
  return static_cast<float>(batch % 4096) * 0.25f + static_cast<float>(n);
}

// The `send` line of one batch of the coprocessor's 16 values.
std::string batch_line(std::uint32_t batch) {
  std::string frames;
  for (unsigned n = 0; n < kCoprocessorValues; ++n) {
    const float value = input_value(batch, n);
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    frames +=
        testsupport::encode_m4_frame(kInputIndices[n / kInputsPerModule],
                                     static_cast<std::uint8_t>(n % kInputsPerModule + 1), bytes);
  }
  return "send " + testsupport::to_hex(frames) + "\n";
}

// m4sim's answers to the coprocessor's lines, in order, until it closes the connection.
void coprocessor_replies(int fd, Counts& counts) {
  common::name_this_thread("load-m4-ack");
  std::string replies;
  char chunk[256];
  for (;;) {
    std::size_t end;
    while ((end = replies.find('\n')) != std::string::npos) {
      const bool ok = replies.compare(0, end, "ok") == 0;
      replies.erase(0, end + 1);
      const auto number = static_cast<std::uint32_t>(counts.batches + counts.batches_refused + 1);
      if (ok) {
        counts.batches.fetch_add(1);
        counts.last_batch = number;
      } else {
        counts.batches_refused.fetch_add(1);
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    replies.append(chunk, static_cast<std::size_t>(n));
  }
}

// The coprocessor: 16 values every period, queued through one control connection of m4sim whose
// answers another thread takes, so that m4sim's turn-around does not hold up the pace.
void coprocessor(const std::string& control, const std::atomic<bool>& stop, Counts& counts) {
  common::name_this_thread("load-m4");
  int fd = -1;
  try {
    fd = testsupport::connect_unix(control, SOCK_STREAM);
  } catch (const std::exception& e) {
    counts.fail(std::string("coprocessor: ") + e.what());
    return;
  }
  std::thread replies(coprocessor_replies, fd, std::ref(counts));
  Pacer pacer(kCoprocessorPeriod);
  std::uint32_t batch = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    pacer.wait();
    const std::string line = batch_line(++batch);
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      counts.fail("coprocessor: the control socket refused a line");
      break;
    }
  }
  counts.coprocessor_skipped = pacer.skipped();
  // m4sim answers what it was sent, then closes.
  ::shutdown(fd, SHUT_WR);
  replies.join();
  ::close(fd);
  if (counts.batches + counts.batches_refused != batch)
    counts.fail("coprocessor: m4sim answered " +
                std::to_string(counts.batches + counts.batches_refused) + " of " +
                std::to_string(batch) + " lines");
}

// ---- CPU ---------------------------------------------------------------------------------------

struct Watched {
  std::string label;
  pid_t pid = 0;
  bool ours = false;
};

struct Snapshot {
  steady_clock::time_point at;
  std::vector<double> process;                         // per watched process
  std::vector<std::vector<bench::ThreadCpu>> threads;  // per watched process
};

Snapshot snapshot(const std::vector<Watched>& watched) {
  Snapshot s;
  s.at = steady_clock::now();
  for (const Watched& w : watched) {
    s.process.push_back(bench::process_cpu_seconds(w.pid));
    s.threads.push_back(bench::threads_cpu(w.pid));
  }
  return s;
}

// One window's shares of a core: per process, and per thread with its wake-ups a second (a
// thread born within it counts from 0).
struct ThreadShare {
  std::string name;
  double share = 0;
  double wakeups = 0;
};

struct Window {
  double seconds = 0;
  std::vector<double> process;
  std::vector<std::map<pid_t, ThreadShare>> threads;
};

Window window(const Snapshot& from, const Snapshot& to) {
  Window w;
  w.seconds = duration<double>(to.at - from.at).count();
  for (std::size_t p = 0; p < from.process.size(); ++p) {
    w.process.push_back((to.process[p] - from.process[p]) / w.seconds);
    std::map<pid_t, bench::ThreadCpu> before;
    for (const auto& t : from.threads[p]) before[t.tid] = t;
    std::map<pid_t, ThreadShare> shares;
    for (const auto& t : to.threads[p]) {
      const bench::ThreadCpu start = before.contains(t.tid) ? before[t.tid] : bench::ThreadCpu{};
      shares[t.tid] = {t.name, (t.seconds - start.seconds) / w.seconds,
                       static_cast<double>(t.sleeps - start.sleeps) / w.seconds};
    }
    w.threads.push_back(std::move(shares));
  }
  return w;
}

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 100 * share);
  return text;
}

std::string per_second(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", rate);
  return text;
}

void row(const std::string& what, const std::string& tid, const std::string& idle,
         const std::string& load, const std::string& idle_wakeups = "",
         const std::string& load_wakeups = "") {
  std::printf("%-58s %7s %7s %7s %9s %9s\n", what.c_str(), tid.c_str(), idle.c_str(), load.c_str(),
              idle_wakeups.c_str(), load_wakeups.c_str());
}

struct Budget {
  double idle_worst = 0;  // the busiest thread of ours, idle
  std::string idle_worst_name;
  std::vector<std::string> idle_over;  // threads of ours above the idle target
  double load_ours = 0;  // the server and both daemons, the PLC program's cycle left out
};

// Prints the table, a row per process and one per thread (the main thread marked, the PLC
// program's cycle apart), and returns what the targets are judged on.
Budget report(const std::vector<Watched>& watched, const Window& idle, const Window& load,
              const std::set<pid_t>& plc_threads) {
  Budget budget;
  double idle_ours = 0;
  std::printf(
      "CPU in %% of one core (user + system, /proc/<pid>/stat and /proc/<pid>/task/<tid>/"
      "stat); idle over %.1f s, under the load over %.1f s; wake-ups a second (voluntary "
      "context switches)\n\n",
      idle.seconds, load.seconds);
  row("process / thread (comm)", "tid", "idle", "load", "wakeups/s", "wakeups/s");
  for (std::size_t p = 0; p < watched.size(); ++p) {
    const Watched& w = watched[p];
    const std::string kind = w.ours ? "ours: " : (w.pid == ::getpid() ? "" : "stand-in: ");
    row(kind + w.label, std::to_string(w.pid), percent(idle.process[p]), percent(load.process[p]));
    std::set<pid_t> tids;
    for (const auto& [tid, t] : idle.threads[p]) tids.insert(tid);
    for (const auto& [tid, t] : load.threads[p]) tids.insert(tid);
    std::vector<std::pair<std::string, pid_t>> order;
    for (const pid_t tid : tids)
      order.emplace_back(idle.threads[p].contains(tid) ? idle.threads[p].at(tid).name
                                                       : load.threads[p].at(tid).name,
                         tid);
    std::sort(order.begin(), order.end());
    for (const auto& [thread_name, tid] : order) {
      const ThreadShare i = idle.threads[p].contains(tid) ? idle.threads[p].at(tid) : ThreadShare{};
      const ThreadShare l = load.threads[p].contains(tid) ? load.threads[p].at(tid) : ThreadShare{};
      const bool plc = plc_threads.contains(tid);
      std::string name = "  " + thread_name;
      if (tid == w.pid) name += " (main thread)";
      if (plc) name += " (sample PLC program's cycle)";
      row(name, std::to_string(tid), percent(i.share), percent(l.share), per_second(i.wakeups),
          per_second(l.wakeups));
      if (plc) {
        idle_ours -= i.share;
        budget.load_ours -= l.share;
        continue;
      }
      if (!w.ours) continue;
      if (i.share > budget.idle_worst) {
        budget.idle_worst = i.share;
        budget.idle_worst_name = w.label + "/" + thread_name;
      }
      if (i.share > kIdleThreadTarget)
        budget.idle_over.push_back(w.label + "/" + thread_name + " (tid " + std::to_string(tid) +
                                   ") " + percent(i.share) + "%");
    }
    if (w.ours) {
      idle_ours += idle.process[p];
      budget.load_ours += load.process[p];
    }
  }
  row("ours together: the server but the PLC cycle, the daemons", "", percent(idle_ours),
      percent(budget.load_ours));
  return budget;
}

// Whether each part of the load was served, and at its pace (at most 1% of its deadlines
// skipped, else the controller got less than the plant's load).
struct Served {
  const Counts& counts;
  double seconds;                  // from the start of the load to its end
  std::uint64_t bytes_to_link;     // what m4sim wrote into the device meanwhile
  std::uint64_t frames_from_link;  // what it received
  std::string pending;             // bytes it still had to write
  bool inputs_arrived;             // the last batch's last value is in the dictionary

  static bool paced(std::uint64_t done, std::uint64_t skipped) {
    return done > 0 && skipped * 100 <= done;
  }
  double rate(std::uint64_t n) const { return static_cast<double>(n) / seconds; }

  bool print() const {
    const std::uint64_t syncs = counts.syncs;
    const double tpdo1 = syncs ? static_cast<double>(counts.tpdo1) / syncs : 0;
    const double tpdo2 = syncs ? static_cast<double>(counts.tpdo2) / syncs : 0;
    const bool can = paced(syncs, counts.can_skipped) && tpdo1 >= 0.99 && tpdo2 >= 0.99;
    const std::uint64_t requests = counts.modbus_requests;
    const bool modbus = paced(requests / 2, counts.modbus_skipped) && counts.modbus_failed == 0 &&
                        counts.modbus_answered == requests;
    const std::uint64_t batches = counts.batches;
    const std::uint64_t sent = batches * kCoprocessorValues * kInputFrameBytes;
    const bool coprocessor = paced(batches, counts.coprocessor_skipped) &&
                             counts.batches_refused == 0 && bytes_to_link == sent &&
                             pending == "0" && inputs_arrived && frames_from_link > 0;
    const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    std::printf("the load over %.1f s:\n", seconds);
    std::printf(
        "  CANopen: %llu SYNCs and RPDOs (%.0f/s, %llu deadlines skipped); per SYNC, "
        "TPDO 1 %.3f and TPDO 2 %.3f; %llu other frames: %s\n",
        u(syncs), rate(syncs), u(counts.can_skipped), tpdo1, tpdo2, u(counts.other_frames),
        can ? "served" : "NOT SERVED");
    std::printf(
        "  Modbus TCP: %llu requests, FC3 x %d and FC16 x %d (%.0f/s, %llu deadlines "
        "skipped), %llu answered, %llu failed: %s\n",
        u(requests), kModbusReadCount, kModbusWriteCount, rate(requests), u(counts.modbus_skipped),
        u(counts.modbus_answered), u(counts.modbus_failed), modbus ? "served" : "NOT SERVED");
    std::printf(
        "  coprocessor: %llu batches of %u values (%.0f/s, %llu deadlines skipped, %llu "
        "refused); the link read %llu of %llu bytes, %s pending, the last value %s; "
        "m4sim received %llu frames from the link (%.0f/s): %s\n",
        u(batches), kCoprocessorValues, rate(batches), u(counts.coprocessor_skipped),
        u(counts.batches_refused), u(bytes_to_link), u(sent), pending.c_str(),
        inputs_arrived ? "in the dictionary" : "NOT in the dictionary", u(frames_from_link),
        rate(frames_from_link), coprocessor ? "served" : "NOT SERVED");
    if (counts.failed) std::printf("  the load failed: %s\n", counts.failure.c_str());
    return can && modbus && coprocessor && !counts.failed;
  }
};

// What the sample program's write rate costs a server with no module at all: a redis-server with
// the controller's configuration (the append-only file on) on the controller's cores, its main
// thread idle and then taking one SET every 10 ms from a client on the load's cores, as if the
// program wrote through a connection. The controller's server must replicate each of the
// program's retained writes in the turn it wakes for it, so this is the least its main thread can
// cost idle.
struct BareServer {
  ThreadShare idle, writes;
  double seconds = 0;
};

BareServer bare_server(const Cores& cores, double seconds) {
  testsupport::RedisServer::Options options;
  options.name = "controller-budget-bare";
  testsupport::RedisServer server(options);
  server.start();
  bench::confine(server.pid(), cores.controller);
  const std::vector<Watched> watched{{"bare redis-server", server.pid(), false}};
  const auto main_thread = [&](const Window& w) { return w.threads[0].at(server.pid()); };
  std::this_thread::sleep_for(1s);
  BareServer bare;
  bare.seconds = seconds;
  auto s0 = snapshot(watched);
  std::this_thread::sleep_for(duration<double>(seconds));
  bare.idle = main_thread(window(s0, snapshot(watched)));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto client = server.client();
    Pacer pacer(10ms);
    for (std::uint64_t n = 1; !stop; ++n) {
      const auto reply = client.command({"SET", "value", std::to_string(n)});
      if (!reply.is_ok()) die("SET refused: " + reply.to_string());
      pacer.wait();
    }
  });
  std::this_thread::sleep_for(1s);
  s0 = snapshot(watched);
  std::this_thread::sleep_for(duration<double>(seconds));
  bare.writes = main_thread(window(s0, snapshot(watched)));
  stop = true;
  writer.join();
  return bare;
}

}  // namespace

constexpr const char* kUsage =
    "usage: controller_budget [--seconds S] [--idle-seconds S] [--controller-cores LIST]\n"
    "                         [--load-cores LIST]\n"
    "  Starts the controller as scripts/run.sh does and prints the CPU and wake-ups of each of\n"
    "  its processes and threads, idle (--idle-seconds, default 10) and under a plant's load\n"
    "  (--seconds, default 30). LIST as taskset takes it (\"2,3\", \"4-7\"); by default the\n"
    "  controller gets the first two cores this program may use and the load the rest. Run it\n"
    "  inside a private namespace (tests/support/isolated.sh). Exits 1 when a target is missed or\n"
    "  the load was not served.\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const double load_seconds = bench::option(argc, argv, "--seconds", 30);
  const double idle_seconds = bench::option(argc, argv, "--idle-seconds", 10);
  const Cores cores = choose_cores(argc, argv);
  // This program, the stand-ins and the load on the load's cores; the controller is started from
  // the controller's.
  if (sched_setaffinity(0, sizeof cores.load, &cores.load) != 0)
    die("cannot run on cores " + describe(cores.load));
  const std::string dir = "/tmp/controller-budget-" + std::to_string(::getpid());
  fs::create_directories(dir);

  Counts counts;
  bool served = false;
  std::optional<Budget> budget;
  {
    Controller controller(dir, cores);
    std::printf("the controller as scripts/run.sh starts it, the sample PLC program %s\n",
                controller.plc_status.c_str());
    std::printf(
        "placement: redis-server, regrelay and nodeherald on cores %s; canhub, m4sim and "
        "the load on cores %s\n\n",
        describe(cores.controller).c_str(), describe(cores.load).c_str());
    testsupport::CanPeer& master = *controller.master;
    // Operational, and both TPDOs answer a SYNC.
    master.send(testsupport::RawCanFrame::make(0x000, {0x01, 0x00}));
    std::this_thread::sleep_for(200ms);
    master.send(testsupport::RawCanFrame::make(kSync, {}));
    bool tpdo1 = false, tpdo2 = false;
    for (const auto until = steady_clock::now() + 2s;
         !(tpdo1 && tpdo2) && steady_clock::now() < until;)
      if (const auto frame = master.recv(100ms)) {
        tpdo1 = tpdo1 || frame->can_id == kTpdo1;
        tpdo2 = tpdo2 || frame->can_id == kTpdo2;
      }
    if (!tpdo1 || !tpdo2) die("the node does not answer a SYNC with TPDOs 1 and 2, see " + dir);
    // The master takes whatever the node sends from now on, idle or not.
    std::thread listener(can_listener, master.fd(), std::ref(counts));

    const std::vector<Watched> watched{{"redis-server", controller.server->pid(), true},
                                       {"regrelay", controller.relay->pid(), true},
                                       {"nodeherald", controller.herald->pid(), true},
                                       {"canhub", controller.hub->pid(), false},
                                       {"m4sim", controller.sim->pid(), false},
                                       {"the load (this program)", ::getpid(), false}};
    std::this_thread::sleep_for(2s);  // start-up work done

    counts.tpdo1 = 0;
    counts.tpdo2 = 0;
    auto s0 = snapshot(watched);
    std::this_thread::sleep_for(duration<double>(idle_seconds));
    const Window idle = window(s0, snapshot(watched));

    auto client = controller.server->client();
    const auto m4_before = controller.sim->state();
    const std::uint64_t idle_tpdo1 = counts.tpdo1.exchange(0);
    const std::uint64_t idle_tpdo2 = counts.tpdo2.exchange(0);
    counts.other_frames = 0;
    std::atomic<bool> stop{false};
    const auto load_began = steady_clock::now();
    std::thread can([&] { can_master(master, stop, counts); });
    std::thread modbus([&] { modbus_master(stop, counts); });
    std::thread m4([&] { coprocessor(controller.sim->control_path(), stop, counts); });
    std::this_thread::sleep_for(1s);  // the load steady
    s0 = snapshot(watched);
    std::this_thread::sleep_for(duration<double>(load_seconds));
    const Window load = window(s0, snapshot(watched));
    stop = true;
    can.join();
    modbus.join();
    m4.join();
    const double load_run = duration<double>(steady_clock::now() - load_began).count();
    std::this_thread::sleep_for(200ms);  // the last answers
    ::shutdown(master.fd(), SHUT_RDWR);
    listener.join();
    const auto m4_after = controller.sim->state();

    budget = report(watched, idle, load, controller.plc_threads);

    // ---- was the load served, at its pace?
    const auto m4_delta = [&](const char* key) {
      return std::stoull(m4_after.at(key)) - std::stoull(m4_before.at(key));
    };
    const auto last_input = get(client, "Modules/2/AI Read Float", kInputsPerModule);
    const bool inputs_arrived =
        last_input && std::holds_alternative<float>(*last_input) &&
        std::get<float>(*last_input) == input_value(counts.last_batch, kCoprocessorValues - 1);
    const Served served_by{
        counts,        load_run, m4_delta("written"), m4_delta("frames"), m4_after.at("pending"),
        inputs_arrived};
    std::printf("\nidle, the PLC program alone: TPDO 1 %.1f/s, TPDO 2 %.1f/s\n",
                static_cast<double>(idle_tpdo1) / idle.seconds,
                static_cast<double>(idle_tpdo2) / idle.seconds);
    served = served_by.print() && controller.all_running();
    if (!controller.all_running())
      std::printf("  a process of the controller ended during the run, see %s\n", dir.c_str());
  }

  const BareServer bare = bare_server(cores, idle_seconds);
  std::printf(
      "\nthe floor: a redis-server without modules, the same configuration, on cores %s, its "
      "main thread over %.1f s each\n",
      describe(cores.controller).c_str(), bare.seconds);
  for (const auto& [what, share] :
       {std::pair{"idle", bare.idle},
        {"one SET every 10 ms (the sample program's rate)", bare.writes}})
    std::printf("  %-50s %6s%% %6s wake-ups/s\n", what, percent(share.share).c_str(),
                per_second(share.wakeups).c_str());

  const bool idle_met = budget->idle_over.empty();
  const bool load_met = budget->load_ours <= kLoadTarget;
  std::printf("\n%-72s %9s %9s\n", "target, % of a core", "measured", "limit");
  std::printf("%-72s %9s %9s %s\n",
              ("idle: the busiest thread of ours (" + budget->idle_worst_name + ")").c_str(),
              percent(budget->idle_worst).c_str(), percent(kIdleThreadTarget).c_str(),
              idle_met ? "met" : "MISSED");
  for (const auto& over : budget->idle_over) std::printf("    above: %s\n", over.c_str());
  std::printf("%-72s %9s %9s (info)\n",
              "idle: the floor, a server without modules taking a SET every 10 ms",
              percent(bare.writes.share).c_str(), percent(kIdleThreadTarget).c_str());
  std::printf("%-72s %9s %9s %s\n", "load: the server and both daemons together",
              percent(budget->load_ours).c_str(), percent(kLoadTarget).c_str(),
              load_met ? "met" : "MISSED");
  std::printf("%-72s %9s\n", "the load served", served ? "yes" : "NO");
  if (served) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  } else {
    std::printf("logs kept in %s\n", dir.c_str());
  }
  const bool met = idle_met && load_met && served;
  std::printf("\n%s\n", met ? "all targets met" : "some targets missed");
  return met ? 0 : 1;
}
