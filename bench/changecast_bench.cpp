// Cost and timeliness of change notifications, against one server loading the dictionary and
// the change-notification modules:
//   1. write throughput of SET_SUBINDEX into an object watched by 10 subscribers, against the
//      same writes into an object nobody watches (alternating rounds, medians); in the same
//      rounds, for information, the peer's ratio: a native SET followed by 10 keyspace-
//      notification subscribers against SETs of a key nobody follows;
//   2. latency from a write's reply to its notification at a steady write rate, against a native
//      SET and its keyspace notification on the same server (alternating rounds);
//   3. bursts of writes as fast as they go with one subscriber: every notification arrives, in
//      write order, none lost;
//   4. the server's CPU (all its threads, from /proc/<pid>/stat) while one subscriber follows an
//      object written at 2,000 and 5,000 evenly paced writes/s, against a native SET at the same
//      pace followed by one keyspace-notification subscriber (alternating rounds), and the two
//      write -> notification p99s of the same rounds.
// The figures that matter are the ratios and comparisons within one run. The throughput part
// runs with automatic rewrites of the append-only file off (they would land in some rounds and
// not in others), and also shows the server's CPU per write, split between its main thread and the
// other threads (the notification worker), as a first hint of where the time goes.
//
// Usage: changecast_bench [--seconds S] [--rounds N] [--latency-seconds S] [--rate W]
//                         [--burst N] [--cpu-seconds S]   (run inside a private namespace, see
//                         scripts/bench.sh)
#include <hiredis/hiredis.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "changecast/protocol.hpp"
#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odstore/object.hpp"
#include "odstore/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

using namespace std::chrono;
using odstore::encode_to_string;

namespace {

using bench::command;
using bench::create_record;
using bench::format_command;
using bench::must;
using bench::next_reply;
using bench::u32_defs;
using bench::write_accepted;

const char* kOdstorePath = ODSTORE_MODULE_PATH;
const char* kChangecastPath = CHANGECAST_MODULE_PATH;

// Values at or above this one only confirm that a subscription is in place; the measured writes
// stay below it.
constexpr std::uint32_t kSyncBase = 0xFF000000u;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "changecast_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t now_ns() {
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- Redis side ----------------------------------------------------------------------------

redisContext* connect_redis(const std::string& socket) {
  redisContext* c = redisConnectUnix(socket.c_str());
  if (!c || c->err) die("cannot connect to " + socket);
  return c;
}

void format_set_subindex(std::string& out, std::string_view key, std::uint8_t s,
                         std::uint32_t value) {
  const std::string request =
      encode_to_string(odstore::SetSubindexRequest{key, false, s, odstore::SubindexValue(value)});
  format_command(out, {"SET_SUBINDEX", request});
}

void set_subindex(redisContext* c, std::string_view key, std::uint8_t s, std::uint32_t value) {
  std::string cmd;
  format_set_subindex(cmd, key, s, value);
  redisAppendFormattedCommand(c, cmd.data(), cmd.size());
  redisReply* r = next_reply(c);
  if (!write_accepted(r)) die("SET_SUBINDEX refused");
  freeReplyObject(r);
}

// Subscriptions take effect asynchronously and are not acknowledged: writes sync values to
// subindex `s` of `key` until `seen()` reports the last one written, so every notification of a
// later write reaches the subscriber. Returns that value; fatal after 10 s.
std::uint32_t sync_subscription(redisContext* c, std::string_view key, std::uint8_t s,
                                std::uint32_t& next_sync,
                                const std::function<bool(std::uint32_t)>& seen) {
  const auto deadline = steady_clock::now() + seconds(10);
  for (;;) {
    const std::uint32_t value = next_sync++;
    set_subindex(c, key, s, value);
    const auto retry = steady_clock::now() + milliseconds(20);
    while (steady_clock::now() < retry) {
      if (seen(value)) return value;
      std::this_thread::sleep_for(microseconds(100));
    }
    if (steady_clock::now() > deadline) die("a subscription never took effect");
  }
}

// ---- Change-notification side --------------------------------------------------------------

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    die("cannot connect to " + path + ": " + std::strerror(errno));
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) die(std::string("write failed: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One connection to the notification socket, subscribed to `keys`.
int subscribe(const std::vector<std::string>& keys) {
  const int fd = connect_unix(changecast::kSocketPath);
  std::string request;
  odstore::Encoder e(request);
  e.length(keys.size());
  for (const auto& k : keys) e.string(k);
  write_all(fd, request);
  return fd;
}

struct Record {
  std::string_view key;  // into the reader's buffer, valid during the callback
  std::uint8_t subindex = 0;
  odstore::SubindexValue value;
};

std::uint32_t u32_of(const Record& r) {
  const auto* v = std::get_if<std::uint32_t>(&r.value);
  return v ? *v : 0;
}

// Reads notification batches from a subscriber connection.
class BatchReader {
 public:
  explicit BatchReader(int fd) : fd_(fd), buffer_(1 << 16, '\0') {}

  // Blocks for the next chunk of bytes and hands each batch it completes to
  // `on_batch(records, arrival_ns)`, the arrival time being when the chunk was read. Returns
  // false at the end of the stream; a malformed batch is fatal.
  template <class F>
  bool read(F&& on_batch) {
    if (buffer_.size() - end_ < (1 << 15)) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() - end_ < (1 << 15)) buffer_.resize(buffer_.size() * 2);
    }
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    const std::int64_t arrival = now_ns();
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    for (;;) {
      const std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      if (pending.empty()) break;
      odstore::Decoder d(pending);
      std::uint32_t count = 0;
      records_.clear();
      if (d.length(count)) {
        if (count == 0 || count > changecast::kMaxBatch)
          die("batch of " + std::to_string(count) + " records");
        for (std::uint32_t i = 0; i < count; ++i) {
          Record& r = records_.emplace_back();
          if (!(d.string_view(r.key) && d.u8(r.subindex) && decode(d, r.value))) break;
        }
      }
      if (d.failed()) {
        if (d.error() == odstore::DecodeError::UnexpectedEnd) break;
        die("malformed batch: " + std::string(odstore::decode_error_text(d.error())));
      }
      on_batch(records_, arrival);
      begin_ += pending.size() - d.remaining();
    }
    return true;
  }
  // The same, handing over only how many records each batch held.
  template <class F>
  bool read_counts(F&& on_count) {
    return read(
        [&](const std::vector<Record>& records, std::int64_t) { on_count(records.size()); });
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<Record> records_;
};

// Reads the pushes of a keyspace-notification subscription, counting its "message"s.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd), chunk_(1 << 16) {}

  // Blocks for the next chunk of bytes and hands over how many messages it completed (when any).
  // Returns false at the end of the stream.
  template <class F>
  bool read_counts(F&& on_count) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n <= 0) return false;
    redisReaderFeed(reader_.get(), chunk_.data(), static_cast<std::size_t>(n));
    std::size_t messages = 0;
    void* r = nullptr;
    for (;;) {
      if (redisReaderGetReply(reader_.get(), &r) != REDIS_OK) die("malformed keyspace push");
      if (!r) break;
      auto* reply = static_cast<redisReply*>(r);
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
          reply->element[0]->type == REDIS_REPLY_STRING &&
          std::string_view(reply->element[0]->str, reply->element[0]->len) == "message")
        ++messages;
      freeReplyObject(reply);
      r = nullptr;
    }
    if (messages > 0) on_count(messages);
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader_{redisReaderCreate(),
                                                               redisReaderFree};
  std::vector<char> chunk_;
};

// Waits until `done()` holds; false when no progress (`progress()` unchanged) was seen for
// `idle`.
bool wait_for(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress,
              milliseconds idle = milliseconds(10000)) {
  std::uint64_t last = progress();
  auto last_change = steady_clock::now();
  while (!done()) {
    std::this_thread::sleep_for(microseconds(200));
    const std::uint64_t p = progress();
    if (p != last) {
      last = p;
      last_change = steady_clock::now();
    } else if (steady_clock::now() - last_change > idle) {
      return false;
    }
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Value at quantile q (0..1) of sorted samples.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  i = std::clamp<std::size_t>(i, 1, sorted.size());
  return sorted[i - 1];
}

// ---- Server threads --------------------------------------------------------------------------

// CPU time and context switches of the server's threads, from /proc: the main thread runs the
// commands, the others are the notification runtime's worker and Redis' background threads.
struct ServerCpu {
  double main_s = 0, others_s = 0;
  std::uint64_t others_switches = 0;
};

ServerCpu server_cpu(pid_t pid) {
  ServerCpu cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string tid = entry.path().filename();
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    const double used = (utime + stime) / tick;
    if (tid == std::to_string(pid)) {
      cpu.main_s += used;
      continue;
    }
    cpu.others_s += used;
    std::ifstream status(entry.path() / "status");
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        cpu.others_switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return cpu;
}

// ---- Summary -------------------------------------------------------------------------------

struct Line {
  std::string name;
  std::string baseline;
  std::string ours;
  std::string ratio;
  std::string target;
  bool met;
};

std::vector<Line> g_summary;

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// ---- 1. Throughput with and without subscribers --------------------------------------------

constexpr int kThroughputSubscribers = 10;
constexpr std::uint8_t kWrittenSubindex = 3;

struct alignas(64) SubscriberCounter {
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> batches{0};
};

// Subscribers, each a connection of its own (`fds`, which it closes), counting what `Reader`
// counts: the records of change notifications, or keyspace notifications' messages. One thread
// reads them all, waiting for whichever has data (as one client process holding several
// subscriptions would), so that the bench's own readers do not crowd the server's threads off
// the processors.
template <class Reader>
class SubscriberPool {
 public:
  explicit SubscriberPool(std::vector<int> fds) : counters_(fds.size()), fds_(std::move(fds)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1 failed");
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      const int fd = fds_[i];
      readers_.emplace_back(fd);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl failed");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SubscriberPool() {
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  std::uint64_t min_records() const {
    std::uint64_t m = UINT64_MAX;
    for (const auto& c : counters_) m = std::min(m, c.records.load());
    return m;
  }
  std::vector<std::uint64_t> records() const {
    std::vector<std::uint64_t> v;
    for (const auto& c : counters_) v.push_back(c.records.load());
    return v;
  }
  std::uint64_t total_records() const {
    std::uint64_t m = 0;
    for (const auto& c : counters_) m += c.records.load();
    return m;
  }
  std::uint64_t total_batches() const {
    std::uint64_t m = 0;
    for (const auto& c : counters_) m += c.batches.load();
    return m;
  }

 private:
  // Until every connection has ended.
  void run() {
    std::size_t open = fds_.size();
    epoll_event events[16];
    while (open > 0) {
      const int ready = ::epoll_wait(epoll_, events, 16, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait failed");
      }
      for (int k = 0; k < ready; ++k) {
        const std::uint32_t i = events[k].data.u32;
        SubscriberCounter& counter = counters_[i];
        const bool more = readers_[i].read_counts([&](std::size_t records) {
          counter.records.fetch_add(records, std::memory_order_relaxed);
          counter.batches.fetch_add(1, std::memory_order_relaxed);
        });
        if (!more) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[i], nullptr);
          --open;
        }
      }
    }
  }

  std::vector<SubscriberCounter> counters_;
  std::vector<int> fds_;
  std::vector<Reader> readers_;
  int epoll_ = -1;
  std::thread thread_;
};

using bench::Mode;

// Writes by `mode.clients` connections for `seconds`, each a new value for subindex 3 of `key`:
// client c writes (c << 24) | n with n counting on across rounds in `next[c]`. Returns the
// number of accepted writes.
std::uint64_t run_writers(const std::string& socket, const Mode& mode, const std::string& key,
                          std::vector<std::uint32_t>& next, double seconds) {
  const auto write = [&](std::string& out, int client, std::uint64_t) {
    std::uint32_t& n = next[static_cast<std::size_t>(client)];
    const std::uint32_t value = (static_cast<std::uint32_t>(client) << 24) | (n++ & 0xFFFFFFu);
    format_set_subindex(out, key, kWrittenSubindex, value);
  };
  const double rate = bench::measure(socket, mode, write, seconds, write_accepted);
  return static_cast<std::uint64_t>(std::llround(rate * seconds));
}

// Waits until every subscriber of `pool` has counted at least its `expected`; false when the
// counts stopped moving first.
template <class Pool>
bool wait_for_counts(const Pool& pool, const std::vector<std::uint64_t>& expected) {
  return wait_for(
      [&] {
        const auto now = pool.records();
        for (std::size_t i = 0; i < now.size(); ++i)
          if (now[i] < expected[i]) return false;
        return true;
      },
      [&] { return pool.total_records(); });
}

// Subscriptions take effect asynchronously: writes with `write` until every subscriber of `pool`
// has counted one, then once more. Once all have counted that one, what each has counted is what
// it received before the measured writes (whatever came in between has arrived by then).
template <class Pool>
std::vector<std::uint64_t> settle(const Pool& pool, const std::function<void()>& write) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (pool.min_records() < 1) {
    write();
    std::this_thread::sleep_for(milliseconds(20));
    if (steady_clock::now() > deadline) die("a subscription never took effect");
  }
  std::vector<std::uint64_t> expected = pool.records();
  write();
  for (auto& e : expected) ++e;
  if (!wait_for_counts(pool, expected)) die("subscribers missed a sync write");
  return pool.records();
}

// SETs of `key` by `mode.clients` connections for `seconds`; returns the number of writes.
std::uint64_t run_sets(const std::string& socket, const Mode& mode, const std::string& key,
                       double seconds) {
  const auto write = [&](std::string& out, int, std::uint64_t i) {
    format_command(out, {"SET", key, std::to_string(i)});
  };
  const double rate = bench::measure(socket, mode, write, seconds);
  return static_cast<std::uint64_t>(std::llround(rate * seconds));
}

// `n` connections to the notification socket, each subscribed to `key`.
std::vector<int> change_subscribers(int n, const std::string& key) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(subscribe({key}));
  return fds;
}

// `n` connections to the server, each subscribed to the keyspace notifications of `key`.
std::vector<int> keyspace_subscribers(const std::string& socket, int n, const std::string& key) {
  std::string cmd;
  format_command(cmd, {"SUBSCRIBE", "__keyspace@0__:" + key});
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(connect_unix(socket));
    write_all(fds.back(), cmd);
  }
  return fds;
}

bool throughput(const std::string& socket, pid_t server, double seconds, int rounds) {
  const std::string watched = "Bench/Watched";
  const std::string plain = "Bench/Plain";
  // The peer: SET of a native key followed by as many keyspace-notification subscribers.
  const std::string keyspace_watched = "Bench/KeyspaceWatched";
  const std::string keyspace_plain = "Bench/KeyspacePlain";
  redisContext* c = connect_redis(socket);
  create_record(c, watched, u32_defs(4));
  create_record(c, plain, u32_defs(4));
  must(c, {"CONFIG", "SET", "notify-keyspace-events", "K$"});
  // These rounds write the append-only file at up to 15 MB/s: the rewrites its growth sets off
  // (a fork, and a child writing it out) would land in some rounds and not others. Back on once
  // they are over.
  std::string rewrite_percentage = "100";
  if (auto* r =
          static_cast<redisReply*>(redisCommand(c, "CONFIG GET auto-aof-rewrite-percentage"))) {
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 2)
      rewrite_percentage.assign(r->element[1]->str, r->element[1]->len);
    freeReplyObject(r);
  }
  must(c, {"CONFIG", "SET", "auto-aof-rewrite-percentage", "0"});

  SubscriberPool<BatchReader> pool(change_subscribers(kThroughputSubscribers, watched));
  SubscriberPool<MessageReader> keyspace_pool(
      keyspace_subscribers(socket, kThroughputSubscribers, keyspace_watched));
  std::vector<std::uint64_t> keyspace_expected = settle(keyspace_pool, [&, n = 0]() mutable {
    must(c, {"SET", keyspace_watched, "sync-" + std::to_string(n++)});
  });

  std::uint32_t next_sync = kSyncBase;
  std::vector<std::uint64_t> expected =
      settle(pool, [&] { set_subindex(c, watched, kWrittenSubindex, next_sync++); });

  std::printf("1. SET_SUBINDEX throughput, %d subscribers to the written object vs none\n",
              kThroughputSubscribers);
  bool all_met = true;
  const Mode modes[] = {{"1 client", 1, 1}, {"50 clients", 50, 1}, {"pipelined 16", 1, 16}};
  for (const auto& mode : modes) {
    std::vector<std::uint32_t> next_plain(static_cast<std::size_t>(mode.clients), 0);
    std::vector<std::uint32_t> next_watched(static_cast<std::size_t>(mode.clients), 0);
    std::vector<double> base, ours, drain_ms, keyspace_base, keyspace_ours;
    const std::uint64_t batches_before = pool.total_batches();
    const std::uint64_t records_before = pool.total_records();
    // Server CPU over the rounds, per accepted write.
    ServerCpu none_cpu, watched_cpu;
    std::uint64_t none_writes = 0, watched_writes = 0;
    for (int r = 0; r < rounds; ++r) {
      const ServerCpu cpu0 = server_cpu(server);
      const std::uint64_t plain_writes = run_writers(socket, mode, plain, next_plain, seconds);
      const ServerCpu cpu1 = server_cpu(server);
      base.push_back(static_cast<double>(plain_writes) / seconds);
      const std::uint64_t writes = run_writers(socket, mode, watched, next_watched, seconds);
      ours.push_back(static_cast<double>(writes) / seconds);
      // Let the subscribers catch up before the next round, so a backlog never overlaps it.
      for (auto& e : expected) e += writes;
      const auto t0 = steady_clock::now();
      if (!wait_for_counts(pool, expected))
        die("notifications stopped arriving: " + std::to_string(pool.total_records()) +
            " received");
      drain_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      if (pool.records() != expected) die("a subscriber received more notifications than writes");
      const ServerCpu cpu2 = server_cpu(server);
      none_cpu.main_s += cpu1.main_s - cpu0.main_s;
      none_cpu.others_s += cpu1.others_s - cpu0.others_s;
      none_cpu.others_switches += cpu1.others_switches - cpu0.others_switches;
      watched_cpu.main_s += cpu2.main_s - cpu1.main_s;
      watched_cpu.others_s += cpu2.others_s - cpu1.others_s;
      watched_cpu.others_switches += cpu2.others_switches - cpu1.others_switches;
      none_writes += plain_writes;
      watched_writes += writes;

      // The peer in the same round: SET without and with its keyspace subscribers.
      keyspace_base.push_back(static_cast<double>(run_sets(socket, mode, keyspace_plain, seconds)) /
                              seconds);
      const std::uint64_t sets = run_sets(socket, mode, keyspace_watched, seconds);
      keyspace_ours.push_back(static_cast<double>(sets) / seconds);
      for (auto& e : keyspace_expected) e += sets;
      if (!wait_for_counts(keyspace_pool, keyspace_expected))
        die("keyspace notifications stopped arriving");
      if (keyspace_pool.records() != keyspace_expected)
        die("a keyspace subscriber received more messages than writes");
    }
    const double b = median(base), o = median(ours), ratio = o / b;
    const bool met = ratio >= 0.9;
    all_met &= met;
    const double per_batch = static_cast<double>(pool.total_records() - records_before) /
                             static_cast<double>(pool.total_batches() - batches_before);
    std::printf("   %-13s writes/s none:", mode.name);
    for (double v : base) std::printf(" %.0f", v);
    std::printf("  watched:");
    for (double v : ours) std::printf(" %.0f", v);
    std::printf("  backlog drained in (ms):");
    for (double v : drain_ms) std::printf(" %.1f", v);
    std::printf("  records/batch %.1f\n", per_batch);
    const auto us_per = [](double s, std::uint64_t n) { return n ? s * 1e6 / n : 0.0; };
    std::printf(
        "   %-13s server CPU us/write: main thread none %.2f watched %.2f; other threads none "
        "%.2f watched %.2f; their context switches/write none %.2f watched %.2f\n",
        "", us_per(none_cpu.main_s, none_writes), us_per(watched_cpu.main_s, watched_writes),
        us_per(none_cpu.others_s, none_writes), us_per(watched_cpu.others_s, watched_writes),
        none_writes ? static_cast<double>(none_cpu.others_switches) / none_writes : 0.0,
        watched_writes ? static_cast<double>(watched_cpu.others_switches) / watched_writes : 0.0);
    g_summary.push_back({std::string("SET_SUBINDEX/s 10 subscribers, ") + mode.name, fmt("%.0f", b),
                         fmt("%.0f", o), fmt("%.3f", ratio), ">=0.90", met});
    const double kb = median(keyspace_base), ko = median(keyspace_ours);
    std::printf("   %-13s the peer, SET/s none:", mode.name);
    for (double v : keyspace_base) std::printf(" %.0f", v);
    std::printf("  10 keyspace subscribers:");
    for (double v : keyspace_ours) std::printf(" %.0f", v);
    std::printf("\n");
    g_summary.push_back({std::string("SET/s 10 keyspace subscribers, ") + mode.name,
                         fmt("%.0f", kb), fmt("%.0f", ko), fmt("%.3f", ko / kb), "(peer)", true});
  }
  must(c, {"CONFIG", "SET", "auto-aof-rewrite-percentage", rewrite_percentage});
  std::fflush(stdout);
  redisFree(c);
  return all_met;
}

// ---- 2. Latency at a steady write rate -----------------------------------------------------

// Per write: when it was sent, when its reply arrived, when its notification arrived (0: not
// yet). Indexed by write number, counting on over warm-up and rounds.
struct Track {
  explicit Track(std::size_t n) : send(n, 0), reply(n, 0), notify(n, 0) {}
  std::vector<std::int64_t> send, reply, notify;
  std::atomic<std::uint64_t> received{0};
};

struct LatencyRound {
  double reply_p50, reply_p99, send_p50, send_p99, rtt_p50, rtt_p99;
  double max_lag_us;     // how far a write was sent behind its schedule
  double achieved_rate;  // writes per second actually sent
  std::size_t missing;   // writes without a notification
};

// Keyspace-notification subscriber: counts "message" pushes of its channel in arrival order.
class KeyspaceSubscriber {
 public:
  KeyspaceSubscriber(const std::string& socket, const std::string& channel, Track& track)
      : fd_(connect_unix(socket)) {
    std::string cmd;
    format_command(cmd, {"SUBSCRIBE", channel});
    write_all(fd_, cmd);
    thread_ = std::thread([this, &track] { run(track); });
    while (!subscribed_) std::this_thread::sleep_for(milliseconds(1));
  }
  ~KeyspaceSubscriber() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void run(Track& track) {
    redisReader* reader = redisReaderCreate();
    std::vector<char> chunk(1 << 16);
    std::uint64_t seq = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      const std::int64_t arrival = now_ns();
      if (n <= 0) break;
      redisReaderFeed(reader, chunk.data(), static_cast<std::size_t>(n));
      void* r = nullptr;
      while (redisReaderGetReply(reader, &r) == REDIS_OK && r) {
        auto* reply = static_cast<redisReply*>(r);
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
            reply->element[0]->type == REDIS_REPLY_STRING) {
          const std::string_view kind(reply->element[0]->str, reply->element[0]->len);
          if (kind == "message") {
            if (seq < track.notify.size()) track.notify[seq] = arrival;
            track.received.store(++seq, std::memory_order_release);
          } else if (kind == "subscribe") {
            subscribed_ = true;
          }
        }
        freeReplyObject(reply);
        r = nullptr;
      }
    }
    redisReaderFree(reader);
  }

  int fd_;
  std::atomic<bool> subscribed_{false};
  std::thread thread_;
};

// Change-notification subscriber to the latency object: records when each value arrived.
class ValueSubscriber {
 public:
  ValueSubscriber(const std::string& key, std::uint32_t base, Track& track)
      : fd_(subscribe({key})) {
    thread_ = std::thread([this, key, base, &track] {
      BatchReader reader(fd_);
      while (reader.read([&](const std::vector<Record>& records, std::int64_t arrival) {
        for (const Record& r : records) {
          if (r.key != key) continue;
          const std::uint32_t v = u32_of(r);
          if (v >= kSyncBase) {
            synced.store(v, std::memory_order_release);
            continue;
          }
          const std::size_t i = v - base;
          if (v >= base && i < track.notify.size()) track.notify[i] = arrival;
          track.received.fetch_add(1, std::memory_order_release);
        }
      })) {
      }
    });
  }
  ~ValueSubscriber() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::atomic<std::uint32_t> synced{0};

 private:
  int fd_;
  std::thread thread_;
};

// Sends writes first..first+count-1 at `rate` per second, scheduled by absolute time, one at a
// time on `c`, `format(out, i)` producing write i; then waits for their notifications.
LatencyRound paced_round(redisContext* c, Track& track, std::size_t first, std::size_t count,
                         int rate, const std::function<void(std::string&, std::size_t)>& format) {
  const std::int64_t period = 1000000000LL / rate;
  std::string cmd;
  const std::int64_t start = now_ns() + 1000000;  // 1 ms ahead
  std::int64_t max_lag = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = first + k;
    cmd.clear();
    format(cmd, i);
    const std::int64_t target = start + static_cast<std::int64_t>(k) * period;
    for (std::int64_t now = now_ns(); now < target; now = now_ns())
      if (target - now > 300000) std::this_thread::sleep_for(nanoseconds(target - now - 200000));
    const std::int64_t sent = now_ns();
    redisAppendFormattedCommand(c, cmd.data(), cmd.size());
    redisReply* r = next_reply(c);
    const std::int64_t replied = now_ns();
    if (r->type == REDIS_REPLY_ERROR) die(std::string("write refused: ") + r->str);
    freeReplyObject(r);
    track.send[i] = sent;
    track.reply[i] = replied;
    max_lag = std::max(max_lag, sent - target);
  }
  const std::int64_t last_sent = track.send[first + count - 1];
  const std::uint64_t expected = first + count;
  wait_for([&] { return track.received.load(std::memory_order_acquire) >= expected; },
           [&] { return track.received.load(std::memory_order_acquire); }, milliseconds(2000));

  std::vector<double> reply_lat, send_lat, rtt;
  std::size_t missing = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    rtt.push_back(static_cast<double>(track.reply[i] - track.send[i]) / 1000.0);
    if (track.notify[i] == 0) {
      ++missing;
      continue;
    }
    reply_lat.push_back(static_cast<double>(track.notify[i] - track.reply[i]) / 1000.0);
    send_lat.push_back(static_cast<double>(track.notify[i] - track.send[i]) / 1000.0);
  }
  std::sort(reply_lat.begin(), reply_lat.end());
  std::sort(send_lat.begin(), send_lat.end());
  std::sort(rtt.begin(), rtt.end());
  const double span_s = static_cast<double>(last_sent - start) / 1e9;
  return {quantile(reply_lat, 0.5),
          quantile(reply_lat, 0.99),
          quantile(send_lat, 0.5),
          quantile(send_lat, 0.99),
          quantile(rtt, 0.5),
          quantile(rtt, 0.99),
          static_cast<double>(max_lag) / 1000.0,
          span_s > 0 ? static_cast<double>(count - 1) / span_s : 0.0,
          missing};
}

void print_round(const char* path, int round, const LatencyRound& r) {
  std::printf(
      "   round %d %-10s reply->notify p50 %7.1f p99 %7.1f  send->notify p50 %7.1f p99 %7.1f  "
      "send->reply p50 %6.1f p99 %6.1f  (us)  rate %.0f/s, max lag %.0f us%s\n",
      round, path, r.reply_p50, r.reply_p99, r.send_p50, r.send_p99, r.rtt_p50, r.rtt_p99,
      r.achieved_rate, r.max_lag_us,
      r.missing ? (", " + std::to_string(r.missing) + " notifications MISSING").c_str() : "");
}

// The two sides of a paced comparison: an object followed by a change subscriber and a native
// key followed by a keyspace-notification subscriber, each with the track of its writes, and
// write i to each. Write values start at kPacedValueBase.
constexpr std::uint32_t kPacedValueBase = 1000;
struct PacedSides {
  PacedSides(const std::string& socket, redisContext* c, std::string object_key,
             std::string native_key, std::size_t capacity, const char* what)
      : object(std::move(object_key)),
        native(std::move(native_key)),
        keyspace(prepared(c, object, native, capacity, what)),
        ours(capacity),
        keyspace_sub(socket, "__keyspace@0__:" + native, keyspace),
        ours_sub(object, kPacedValueBase, ours) {
    std::uint32_t next_sync = kSyncBase;
    sync_subscription(c, object, 1, next_sync,
                      [&](std::uint32_t v) { return ours_sub.synced.load() == v; });
  }
  // Creates both keys and turns keyspace notifications on; returns `capacity`.
  static std::size_t prepared(redisContext* c, const std::string& object, const std::string& native,
                              std::size_t capacity, const char* what) {
    if (kPacedValueBase + capacity >= kSyncBase) die(std::string("too many ") + what);
    create_record(c, object, u32_defs(1));
    must(c, {"SET", native, "0"});
    must(c, {"CONFIG", "SET", "notify-keyspace-events", "K$"});
    return capacity;
  }
  std::function<void(std::string&, std::size_t)> set_native() const {
    return [this](std::string& out, std::size_t i) {
      format_command(out, {"SET", native, std::to_string(i)});
    };
  }
  std::function<void(std::string&, std::size_t)> set_ours() const {
    return [this](std::string& out, std::size_t i) {
      format_set_subindex(out, object, 1, kPacedValueBase + static_cast<std::uint32_t>(i));
    };
  }

  const std::string object, native;
  Track keyspace, ours;
  KeyspaceSubscriber keyspace_sub;
  ValueSubscriber ours_sub;
};

bool latency(const std::string& socket, double seconds, int rounds, int rate) {
  redisContext* c = connect_redis(socket);
  const std::size_t per_round = static_cast<std::size_t>(seconds * rate);
  const std::size_t warmup = static_cast<std::size_t>(rate / 4);
  PacedSides sides(socket, c, "Bench/Latency", "bench:latency",
                   warmup + per_round * static_cast<std::size_t>(rounds), "latency writes");
  Track& keyspace = sides.keyspace;
  Track& ours = sides.ours;
  const auto set_native = sides.set_native();
  const auto set_ours = sides.set_ours();

  std::printf(
      "\n2. latency at %d writes/s, %.1f s per round: SET_SUBINDEX -> notification vs "
      "SET -> keyspace notification\n",
      rate, seconds);
  paced_round(c, keyspace, 0, warmup, rate, set_native);
  paced_round(c, ours, 0, warmup, rate, set_ours);
  std::vector<double> k50, k99, o50, o99, ks50, ks99, os50, os99;
  std::size_t missing = 0;
  std::size_t first = warmup;
  for (int r = 0; r < rounds; ++r, first += per_round) {
    const LatencyRound k = paced_round(c, keyspace, first, per_round, rate, set_native);
    print_round("keyspace", r + 1, k);
    const LatencyRound o = paced_round(c, ours, first, per_round, rate, set_ours);
    print_round("changecast", r + 1, o);
    std::fflush(stdout);
    k50.push_back(k.reply_p50);
    k99.push_back(k.reply_p99);
    o50.push_back(o.reply_p50);
    o99.push_back(o.reply_p99);
    ks50.push_back(k.send_p50);
    ks99.push_back(k.send_p99);
    os50.push_back(o.send_p50);
    os99.push_back(o.send_p99);
    missing += o.missing + k.missing;
  }
  redisFree(c);

  const auto add = [](const char* name, double base, double mine, bool is_target) {
    const bool met = !is_target || mine <= base;
    g_summary.push_back({name, fmt("%.1f", base), fmt("%.1f", mine),
                         base > 0 ? fmt("%.3f", mine / base) : std::string("-"),
                         is_target ? "<=base" : "(info)", met});
    return met;
  };
  bool met = true;
  met &= add("latency us reply->notify p50", median(k50), median(o50), true);
  met &= add("latency us reply->notify p99", median(k99), median(o99), true);
  add("latency us send->notify p50", median(ks50), median(os50), false);
  add("latency us send->notify p99", median(ks99), median(os99), false);
  if (missing) {
    g_summary.push_back(
        {"latency notifications missing", "0", std::to_string(missing), "-", "0", false});
    met = false;
  }
  return met;
}

// ---- 4. Server CPU at a paced write rate --------------------------------------------------

// CPU seconds the whole process has used so far, all its threads (live and ended) together.
double process_cpu_s(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) die("cannot read the server's /proc stat");
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double used = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) used += std::atof(field.c_str());
  return used / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One paced round with the server's CPU over it, in cores (CPU seconds per second) and per
// write (which does not depend on the rate the round achieved).
struct CpuRound {
  LatencyRound latency;
  double cores;
  double us_per_write;
};

CpuRound paced_cpu_round(redisContext* c, pid_t server, Track& track, std::size_t first,
                         std::size_t count, int rate,
                         const std::function<void(std::string&, std::size_t)>& format) {
  const double cpu_before = process_cpu_s(server);
  const std::int64_t start = now_ns();
  LatencyRound latency = paced_round(c, track, first, count, rate, format);
  const double wall_s = static_cast<double>(now_ns() - start) / 1e9;
  const double cpu_s = process_cpu_s(server) - cpu_before;
  return {latency, cpu_s / wall_s, cpu_s * 1e6 / static_cast<double>(count)};
}

bool paced_cpu(const std::string& socket, pid_t server, double seconds, int rounds) {
  constexpr int kRates[] = {2000, 5000};
  redisContext* c = connect_redis(socket);
  std::size_t capacity = 0;
  for (const int rate : kRates)
    capacity += static_cast<std::size_t>(rate / 4) +
                static_cast<std::size_t>(seconds * rate) * static_cast<std::size_t>(rounds);
  PacedSides sides(socket, c, "Bench/Paced", "bench:paced", capacity, "paced writes");
  Track& keyspace = sides.keyspace;
  Track& ours = sides.ours;
  const auto set_native = sides.set_native();
  const auto set_ours = sides.set_ours();

  std::printf(
      "\n4. server CPU at a paced write rate, %.1f s per round: SET_SUBINDEX followed by one "
      "subscriber vs SET followed by one keyspace subscriber\n",
      seconds);
  bool met = true;
  std::size_t first = 0;
  for (const int rate : kRates) {
    const std::size_t warmup = static_cast<std::size_t>(rate / 4);
    paced_round(c, keyspace, first, warmup, rate, set_native);
    paced_round(c, ours, first, warmup, rate, set_ours);
    first += warmup;
    const std::size_t per_round = static_cast<std::size_t>(seconds * rate);
    std::vector<double> cores_ratio, p99_ratio, k_cores, o_cores, k99, o99;
    std::size_t missing = 0;
    for (int r = 0; r < rounds; ++r, first += per_round) {
      const CpuRound k = paced_cpu_round(c, server, keyspace, first, per_round, rate, set_native);
      const CpuRound o = paced_cpu_round(c, server, ours, first, per_round, rate, set_ours);
      // A round that fell behind its pace (a busy machine) measured another rate.
      const bool held = std::min(k.latency.achieved_rate, o.latency.achieved_rate) >= 0.95 * rate;
      std::printf(
          "   %d/s round %d  server cores keyspace %.3f changecast %.3f (%.2fx), CPU us/write "
          "%.1f vs %.1f  reply->notify p99 keyspace %.1f changecast %.1f us (%.2fx)  rate "
          "%.0f/%.0f/s%s%s\n",
          rate, r + 1, k.cores, o.cores, o.cores / k.cores, k.us_per_write, o.us_per_write,
          k.latency.reply_p99, o.latency.reply_p99, o.latency.reply_p99 / k.latency.reply_p99,
          k.latency.achieved_rate, o.latency.achieved_rate, held ? "" : ", PACE NOT HELD",
          k.latency.missing + o.latency.missing ? ", notifications MISSING" : "");
      std::fflush(stdout);
      k_cores.push_back(k.cores);
      o_cores.push_back(o.cores);
      k99.push_back(k.latency.reply_p99);
      o99.push_back(o.latency.reply_p99);
      cores_ratio.push_back(o.cores / k.cores);
      p99_ratio.push_back(o.latency.reply_p99 / k.latency.reply_p99);
      missing += k.latency.missing + o.latency.missing;
    }
    // The ratio is the median of each round's own ratio: both sides of a round share the
    // machine's state of that moment.
    const double cpu = median(cores_ratio), p99 = median(p99_ratio);
    const bool cpu_met = cpu <= 1.5, p99_met = p99 <= 2.0;
    g_summary.push_back({"server cores, 1 subscriber, " + std::to_string(rate) + " writes/s",
                         fmt("%.3f", median(k_cores)), fmt("%.3f", median(o_cores)),
                         fmt("%.2f", cpu), "<=1.5x", cpu_met});
    g_summary.push_back({"reply->notify p99 us at " + std::to_string(rate) + " writes/s",
                         fmt("%.1f", median(k99)), fmt("%.1f", median(o99)), fmt("%.2f", p99),
                         "<=2x", p99_met});
    if (missing) {
      g_summary.push_back(
          {"paced notifications missing", "0", std::to_string(missing), "-", "0", false});
      met = false;
    }
    met &= cpu_met && p99_met;
  }
  redisFree(c);
  return met;
}

// ---- 3. Bursts -----------------------------------------------------------------------------

struct BurstCheck {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_arrival{0};
  std::atomic<std::uint32_t> synced{0};
  // Touched by the subscriber thread only until it is joined.
  std::uint32_t expected = 0;
  std::uint64_t gaps = 0, lost = 0, backwards = 0, wrong_subindex = 0;
  std::string first_problem;
};

// Writes `total` values base, base+1, ... as fast as pipelining allows; value base+k goes to
// subindex 1 + k % subindices. With one subscriber checking that they arrive complete and in
// that order.
bool burst(const std::string& socket, const char* name, const std::string& key, int subindices,
           std::uint64_t total, bool many) {
  constexpr std::uint32_t kBase = 1000;
  redisContext* c = connect_redis(socket);
  create_record(c, key, u32_defs(subindices));

  BurstCheck check;
  check.expected = kBase;
  const int fd = subscribe({key});
  std::thread reader_thread([&] {
    BatchReader reader(fd);
    while (reader.read([&](const std::vector<Record>& records, std::int64_t arrival) {
      std::uint64_t counted = 0;
      for (const Record& r : records) {
        const std::uint32_t v = u32_of(r);
        if (v >= kSyncBase) {
          check.synced.store(v, std::memory_order_release);
          continue;
        }
        ++counted;
        if (r.key != key || v < kBase) {
          if (check.first_problem.empty()) check.first_problem = "foreign record";
          ++check.backwards;
          continue;
        }
        if (r.subindex != 1 + (v - kBase) % static_cast<std::uint32_t>(subindices)) {
          ++check.wrong_subindex;
          if (check.first_problem.empty())
            check.first_problem =
                "value " + std::to_string(v) + " in subindex " + std::to_string(r.subindex);
        }
        if (v == check.expected) {
          ++check.expected;
        } else if (v > check.expected) {
          ++check.gaps;
          check.lost += v - check.expected;
          if (check.first_problem.empty())
            check.first_problem =
                "expected " + std::to_string(check.expected) + ", got " + std::to_string(v);
          check.expected = v + 1;
        } else {
          ++check.backwards;
          if (check.first_problem.empty())
            check.first_problem =
                "value " + std::to_string(v) + " after " + std::to_string(check.expected - 1);
        }
      }
      if (counted) {
        check.last_arrival.store(arrival, std::memory_order_relaxed);
        check.received.fetch_add(counted, std::memory_order_release);
      }
    })) {
    }
  });

  std::uint32_t next_sync = kSyncBase;
  sync_subscription(c, key, 1, next_sync,
                    [&](std::uint32_t v) { return check.synced.load() == v; });

  // Pipelined in windows: 1000 SET_SUBINDEX, or 25 SET_SUBINDICES of `subindices` pairs each.
  const std::uint64_t per_command = many ? static_cast<std::uint64_t>(subindices) : 1;
  const std::uint64_t per_window = many ? 25 : 1000;
  std::string window;
  std::uint64_t next = 0, refused = 0, commands = 0;
  const std::int64_t t0 = now_ns();
  while (next < total) {
    window.clear();
    std::uint64_t in_window = 0;
    for (; in_window < per_window && next < total; ++in_window) {
      if (many) {
        odstore::SetSubindicesRequest req{key, false, {}};
        for (std::uint64_t k = 0; k < per_command && next < total; ++k, ++next)
          req.values.emplace_back(
              static_cast<std::uint8_t>(1 + next % static_cast<std::uint64_t>(subindices)),
              odstore::SubindexValue(kBase + static_cast<std::uint32_t>(next)));
        format_command(window, {"SET_SUBINDICES", encode_to_string(req)});
      } else {
        format_set_subindex(window, key, 1, kBase + static_cast<std::uint32_t>(next++));
      }
    }
    redisAppendFormattedCommand(c, window.data(), window.size());
    for (std::uint64_t k = 0; k < in_window; ++k) {
      redisReply* r = next_reply(c);
      if (!write_accepted(r)) ++refused;
      freeReplyObject(r);
    }
    commands += in_window;
  }
  const std::int64_t t_replied = now_ns();
  wait_for([&] { return check.received.load(std::memory_order_acquire) >= total; },
           [&] { return check.received.load(std::memory_order_acquire); });
  ::shutdown(fd, SHUT_RDWR);
  reader_thread.join();
  ::close(fd);
  redisFree(c);

  const std::uint64_t received = check.received.load();
  const double reply_s = static_cast<double>(t_replied - t0) / 1e9;
  const double notify_s = static_cast<double>(check.last_arrival.load() - t0) / 1e9;
  const bool ok = refused == 0 && received == total && check.gaps == 0 && check.backwards == 0 &&
                  check.wrong_subindex == 0;
  std::printf(
      "   %-34s %llu writes in %llu commands: last reply after %.2f s (%.0f writes/s), "
      "%llu notifications received, last after %.2f s (%.0f/s); gaps %llu (%llu lost), "
      "out of order %llu, wrong subindex %llu, refused %llu%s%s\n",
      name, static_cast<unsigned long long>(total), static_cast<unsigned long long>(commands),
      reply_s, static_cast<double>(total) / reply_s, static_cast<unsigned long long>(received),
      notify_s, static_cast<double>(received) / notify_s,
      static_cast<unsigned long long>(check.gaps), static_cast<unsigned long long>(check.lost),
      static_cast<unsigned long long>(check.backwards),
      static_cast<unsigned long long>(check.wrong_subindex),
      static_cast<unsigned long long>(refused),
      check.first_problem.empty() ? "" : "; first: ", check.first_problem.c_str());
  std::fflush(stdout);
  g_summary.push_back({std::string("burst ") + name + ": received", std::to_string(total),
                       std::to_string(received),
                       fmt("%.3f", static_cast<double>(received) / static_cast<double>(total)),
                       "all, in order", ok});
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  double latency_seconds = 2.0;
  int rate = 10000;
  std::uint64_t burst_writes = 1000000;
  double cpu_seconds = 3.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--latency-seconds") == 0) latency_seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cpu-seconds") == 0) cpu_seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--burst") == 0)
      burst_writes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (seconds <= 0 || latency_seconds <= 0 || cpu_seconds <= 0 || rounds < 1 || rate < 1 ||
      burst_writes < 1)
    die("bad arguments");

  testsupport::RedisServer::Options options;
  options.name = "bench-changecast";
  options.modules.push_back({kOdstorePath, {}});
  options.modules.push_back({kChangecastPath, {}});
  bench::keep_off_server_core();
  testsupport::RedisServer server(options);
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();

  bool all_met = true;
  all_met &= throughput(server.socket_path(), server.pid(), seconds, rounds);
  all_met &= latency(server.socket_path(), latency_seconds, rounds, rate);
  std::printf("\n3. bursts with one subscriber\n");
  all_met &= burst(server.socket_path(), "SET_SUBINDEX", "Bench/Burst", 1, burst_writes, false);
  all_met &= burst(server.socket_path(), "SET_SUBINDICES (200 pairs)", "Bench/Burst200", 200,
                   burst_writes, true);
  all_met &= paced_cpu(server.socket_path(), server.pid(), cpu_seconds, rounds);

  std::printf("\n%-44s %12s %12s %8s %14s\n", "benchmark", "baseline", "ours", "ratio", "target");
  for (const auto& l : g_summary)
    std::printf("%-44s %12s %12s %8s %14s%s\n", l.name.c_str(), l.baseline.c_str(), l.ours.c_str(),
                l.ratio.c_str(), l.target.c_str(), l.met ? "" : "  MISSED");
  if (all_met) {
    std::printf("\nall targets met\n");
  } else {
    std::printf("\ntargets missed:");
    for (const auto& l : g_summary)
      if (!l.met) std::printf(" [%s]", l.name.c_str());
    std::printf("\n");
  }
  return 0;
}
