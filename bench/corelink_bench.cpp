// The coprocessor link against one server loading the dictionary, the map, the change-notification
// and the link modules, with this program playing the firmware on a pseudo-terminal of its own
// (the remoteproc state reads "running", the serial device links to the terminal):
//   1. sender: frames per second reaching the firmware end when the link drains a queue of
//      mirrored writes, against a plain writer pushing the same frames into the same terminal;
//   2. cost to writers: pipelined SET_SUBINDEX into a mirrored object against an unmirrored one;
//   3. latency from a write's reply to its frame at the firmware end, against the same write's
//      change notification: the p99 of both in each round, and their ratio in that round (both
//      taken over the same writes, so a round the machine disturbed weighs on both); the figure
//      is the median of the rounds' ratios;
//   4. receiver: frames from the firmware applied per second, against a plain parser of the same
//      stream and against a client pipelining SET_SUBINDEX of the same values; and PING
//      throughput while the receiver is saturated, against idle;
//   5. CPU at the plant's pace (16 writes a millisecond, grouped or spread evenly): the server's
//      main thread per write into a mirrored object against an unmirrored one, and the sender's
//      CPU per frame against that; and the sender's CPU per frame in a burst.
// Each figure is a ratio within this run.
//
// Usage: corelink_bench [--seconds S] [--rounds N] [--frames N] [--rate W]
//        (run inside a private namespace, see scripts/bench.sh)
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "changecast/protocol.hpp"
#include "corelink/frame.hpp"
#include "cpu_placement.hpp"
#include "dictionary_objects.hpp"
#include "odweave/records.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

using namespace std::chrono;

namespace {

constexpr const char* kRoot = "/tmp/platform";
constexpr const char* kMirrored = "Bench/Mirrored";  // mapped at 0x6000
constexpr const char* kPlain = "Bench/Plain";        // not mapped
constexpr const char* kLatency = "Bench/Latency";    // mapped at 0x6001, also subscribed
constexpr std::uint16_t kMirroredIndex = 0x6000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "corelink_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t now_ns() {
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A pseudo-terminal in raw mode: the master is the firmware's end, the slave the device.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  Pty() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) die("openpty");
    slave_path = name;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
  }
};

// The firmware's reading side: counts the frames arriving on the master, notes when each value of
// the latency object arrived, and stops reading while stalled.
class FirmwareReader {
 public:
  explicit FirmwareReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~FirmwareReader() {
    done_ = true;
    thread_.join();
  }
  void stall(bool on) { stalled_ = on; }
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  std::vector<std::int64_t> arrivals = std::vector<std::int64_t>(1 << 20, 0);

 private:
  struct Source {
    FirmwareReader* self;
    long read(char* into, std::size_t max) {
      for (;;) {
        if (self->done_) return corelink::kSourceCancelled;
        if (self->stalled_) {
          std::this_thread::sleep_for(200us);
          continue;
        }
        pollfd p{self->fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(self->fd_, into, max);
        if (n > 0) return n;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return -errno;
      }
    }
  };
  void run() {
    Source source{this};
    auto reader = std::make_unique<corelink::FrameReader>();
    while (reader->next(source) == corelink::ReadStatus::Frame) {
      const auto& f = reader->frame();
      if (f.index == kMirroredIndex + 1 && f.data.size() == 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, f.data.data(), 4);
        if (v < arrivals.size()) arrivals[v] = now_ns();
      }
      frames_.fetch_add(1, std::memory_order_release);
    }
  }
  int fd_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

bool wait_until(const std::function<bool()>& done, milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::string set_command(const std::string& key, std::uint8_t s, std::uint32_t v) {
  std::string out;
  bench::format_command(
      out,
      {"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{key, false, s, v})});
  return out;
}

// Pipelines `count` writes of subindices 1..8 of `key` (value i) in chunks of 256.
void pipeline_writes(redisContext* c, const std::string& key, std::uint32_t first,
                     std::uint32_t count) {
  std::string buf;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min<std::uint32_t>(256, count - done);
    buf.clear();
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t i = first + done + k;
      buf += set_command(key, static_cast<std::uint8_t>(i % 8 + 1), i);
    }
    redisAppendFormattedCommand(c, buf.data(), buf.size());
    for (std::uint32_t k = 0; k < n; ++k) {
      redisReply* r = bench::next_reply(c);
      if (!bench::write_accepted(r)) die("write refused");
      freeReplyObject(r);
    }
    done += n;
  }
}

struct Line {
  std::string name;
  double baseline, ours, target;
  bool higher_is_better;
  bool met() const {
    return higher_is_better ? ours >= target * baseline : ours <= target * baseline;
  }
};
std::vector<Line> g_summary;

void report(Line line) {
  std::printf("   %-48s baseline %12.1f  ours %12.1f  ratio %.3f (target %s %.2f)%s\n",
              line.name.c_str(), line.baseline, line.ours, line.ours / line.baseline,
              line.higher_is_better ? ">=" : "<=", line.target, line.met() ? "" : "  MISSED");
  std::fflush(stdout);
  g_summary.push_back(std::move(line));
}

// ---- 1. sender ------------------------------------------------------------------------------

void sender(redisContext* c, Pty& pty, FirmwareReader& firmware, std::uint32_t frames, int rounds) {
  std::printf("\n1. sender: %u frames to the firmware end (frames/s)\n", frames);
  std::string stream;
  for (std::uint32_t i = 0; i < frames; ++i)
    corelink::append_frame(stream, kMirroredIndex, static_cast<std::uint8_t>(i % 8 + 1), i);
  std::vector<double> plain, ours;
  std::uint32_t next = 1u << 24;
  for (int r = 0; r < rounds; ++r) {
    {
      // The link drains its queue of mirrored writes made while the firmware did not read.
      firmware.stall(true);
      std::this_thread::sleep_for(5ms);
      const std::uint64_t before = firmware.frames();
      pipeline_writes(c, kMirrored, next, frames);
      next += frames;
      const std::int64_t t0 = now_ns();
      firmware.stall(false);
      if (!wait_until([&] { return firmware.frames() >= before + frames; }, 60s))
        die("the link's frames did not all arrive");
      ours.push_back(frames / (static_cast<double>(now_ns() - t0) / 1e9));
    }
    {
      // A plain writer pushing the same frames into the same terminal.
      const int fd = ::open(pty.slave_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) die("open the device");
      firmware.stall(true);
      std::this_thread::sleep_for(5ms);
      const std::uint64_t before = firmware.frames();
      const std::int64_t t0 = now_ns();
      firmware.stall(false);
      for (std::size_t at = 0; at < stream.size(); at += 8192)
        write_all(fd, stream.data() + at, std::min<std::size_t>(8192, stream.size() - at));
      if (!wait_until([&] { return firmware.frames() >= before + frames; }, 60s))
        die("the plain writer's frames did not all arrive");
      plain.push_back(frames / (static_cast<double>(now_ns() - t0) / 1e9));
      ::close(fd);
    }
    std::printf("   round %d: plain writer %.0f/s, link %.0f/s\n", r + 1, plain.back(),
                ours.back());
  }
  report({"sender frames/s vs plain writer", bench::median(plain), bench::median(ours), 0.7, true});
}

// ---- 2. cost to writers ---------------------------------------------------------------------

void writers(const std::string& socket, double seconds, int rounds) {
  std::printf("\n2. cost to writers: pipelined SET_SUBINDEX, 4 clients x 64 (writes/s)\n");
  const bench::Mode mode{"4x64", 4, 64};
  const auto workload = [](const char* key) -> bench::Workload {
    return [key](std::string& out, int, std::uint64_t i) {
      out += set_command(key, static_cast<std::uint8_t>(i % 8 + 1), static_cast<std::uint32_t>(i));
    };
  };
  const auto result = bench::compare(socket, mode, workload(kPlain), workload(kMirrored), seconds,
                                     rounds, bench::write_accepted);
  report({"SET_SUBINDEX/s mirrored vs unmirrored", result.baseline, result.ours, 0.9, true});
}

// ---- 3. latency -----------------------------------------------------------------------------

int connect_unix(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die(std::string("connect ") + path);
  return fd;
}

// A change-notification subscriber of one object: when each Uint32 value arrived.
class Subscriber {
 public:
  explicit Subscriber(const std::string& key) : fd_(connect_unix(changecast::kSocketPath)) {
    std::string request;
    odstore::Encoder e(request);
    e.length(1);
    e.string(key);
    write_all(fd_, request.data(), request.size());
    thread_ = std::thread([this] { run(); });
  }
  ~Subscriber() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::int64_t> arrivals = std::vector<std::int64_t>(1 << 20, 0);

 private:
  void run() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      const std::int64_t arrival = now_ns();
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        auto batch = changecast::decode_batch(buffer);
        auto* records = std::get_if<std::vector<odstore::Notification>>(&batch);
        if (!records) break;
        for (const auto& record : *records)
          if (const auto* v = std::get_if<std::uint32_t>(&record.value))
            if (*v < arrivals.size()) arrivals[*v] = arrival;
      }
    }
  }
  int fd_;
  std::thread thread_;
};

double p99_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

// A terminal's own share of the latency: one 11-byte write at a time into a fresh pseudo-terminal
// at `rate`, read at the other end.
double pty_p99(int rate, double seconds) {
  Pty pty;
  const std::size_t count = static_cast<std::size_t>(rate * seconds);
  std::vector<std::int64_t> sent(count, 0), arrived(count, 0);
  std::thread reader([&] {
    char buf[64];
    std::size_t got = 0, bytes = 0;
    while (got < count) {
      const ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n <= 0) return;
      bytes += static_cast<std::size_t>(n);
      const std::int64_t t = now_ns();
      for (; got < count && (got + 1) * 11 <= bytes; ++got) arrived[got] = t;
    }
  });
  const std::int64_t period = 1000000000LL / rate;
  const std::int64_t start = now_ns() + 1000000;
  std::string frame;
  corelink::append_frame(frame, 0x6001, 1, std::uint32_t{0});
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t target = start + static_cast<std::int64_t>(k) * period;
    for (std::int64_t t = now_ns(); t < target; t = now_ns())
      if (target - t > 300000) std::this_thread::sleep_for(nanoseconds(target - t - 200000));
    sent[k] = now_ns();
    write_all(pty.slave, frame.data(), frame.size());
  }
  reader.join();
  std::vector<double> lat;
  for (std::size_t k = 0; k < count; ++k)
    if (arrived[k]) lat.push_back(static_cast<double>(arrived[k] - sent[k]) / 1000.0);
  ::close(pty.master);
  ::close(pty.slave);
  return p99_of(lat);
}

void latency(redisContext* c, FirmwareReader& firmware, double seconds, int rounds, int rate) {
  std::printf("\n3. latency at %d writes/s: reply -> frame vs reply -> notification (us)\n", rate);
  Subscriber subscriber(kLatency);
  std::this_thread::sleep_for(50ms);
  const std::uint32_t per_round = static_cast<std::uint32_t>(seconds * rate);
  if (std::uint64_t{per_round} * rounds + 10 >= firmware.arrivals.size()) die("too many writes");
  std::vector<std::int64_t> replies(firmware.arrivals.size(), 0);
  std::vector<double> frame_p99, notify_p99, ratios;
  std::uint32_t value = 1000;  // the object holds 1: the first write must change it
  for (int r = 0; r < rounds; ++r) {
    const std::uint32_t first = value;
    const std::int64_t period = 1000000000LL / rate;
    const std::int64_t start = now_ns() + 1000000;
    for (std::uint32_t k = 0; k < per_round; ++k, ++value) {
      const std::int64_t target = start + k * period;
      for (std::int64_t t = now_ns(); t < target; t = now_ns())
        if (target - t > 300000) std::this_thread::sleep_for(nanoseconds(target - t - 200000));
      const std::string cmd = set_command(kLatency, 1, value);
      redisAppendFormattedCommand(c, cmd.data(), cmd.size());
      redisReply* reply = bench::next_reply(c);
      replies[value] = now_ns();
      freeReplyObject(reply);
    }
    std::this_thread::sleep_for(200ms);
    std::vector<double> to_frame, to_notify;
    std::size_t missing = 0;
    for (std::uint32_t v = first; v < value; ++v) {
      const std::int64_t f = firmware.arrivals[v];
      const std::int64_t n = subscriber.arrivals[v];
      if (!f || !n) {
        ++missing;
        continue;
      }
      to_frame.push_back(static_cast<double>(f - replies[v]) / 1000.0);
      to_notify.push_back(static_cast<double>(n - replies[v]) / 1000.0);
    }
    frame_p99.push_back(p99_of(to_frame));
    notify_p99.push_back(p99_of(to_notify));
    ratios.push_back(frame_p99.back() / notify_p99.back());
    std::printf("   round %d: frame p99 %.1f, notification p99 %.1f, ratio %.3f%s\n", r + 1,
                frame_p99.back(), notify_p99.back(), ratios.back(),
                missing ? (", " + std::to_string(missing) + " missing").c_str() : "");
  }
  std::printf("   medians of the rounds' p99: frame %.1f, notification %.1f (ratio %.3f)\n",
              bench::median(frame_p99), bench::median(notify_p99),
              bench::median(frame_p99) / bench::median(notify_p99));
  report(
      {"write->frame p99 / ->notification p99, per round", 1.0, bench::median(ratios), 1.2, false});
  std::printf("   (the terminal alone at the same rate: write -> read p99 %.1f us)\n",
              pty_p99(rate, seconds));
}

// ---- 4. receiver ----------------------------------------------------------------------------

std::uint32_t read_u32(redisContext* c, const std::string& key, std::uint8_t s) {
  redisReply* r = bench::command(
      c, {"GET_SUBINDEX", odstore::encode_to_string(odstore::GetSubindexRequest{key, false, s})});
  std::uint32_t v = 0;
  if (r && r->type == REDIS_REPLY_STRING && r->len >= 2 && r->str[0] == 0) {
    auto value =
        odstore::decode_from<odstore::SubindexValue>(std::string_view(r->str + 1, r->len - 1));
    if (value && std::holds_alternative<std::uint32_t>(*value)) v = std::get<std::uint32_t>(*value);
  }
  if (r) freeReplyObject(r);
  return v;
}

// `count` frames of subindices 1..8 of the mirrored object, values first.., the last one on
// subindex 8.
std::string receiver_stream(std::uint32_t first, std::uint32_t count) {
  std::string stream;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t i = first + k;
    const std::uint8_t s = static_cast<std::uint8_t>((k + 8 - count % 8) % 8 + 1);
    corelink::append_frame(stream, kMirroredIndex, s, i);
  }
  return stream;
}

void receiver(const std::string& socket, redisContext* c, Pty& pty, std::uint32_t frames,
              double seconds, int rounds) {
  std::printf("\n4. receiver: %u frames from the firmware end (frames/s)\n", frames);
  std::vector<double> applied, parsed, pipelined;
  std::uint32_t next = 1u << 26;
  for (int r = 0; r < rounds; ++r) {
    {
      const std::string stream = receiver_stream(next, frames);
      const std::uint32_t last = next + frames - 1;
      next += frames;
      const std::int64_t t0 = now_ns();
      std::thread feed([&] { write_all(pty.master, stream.data(), stream.size()); });
      const bool done = wait_until([&] { return read_u32(c, kMirrored, 8) == last; }, 60s);
      feed.join();
      if (!done) die("the receiver did not apply the stream");
      applied.push_back(frames / (static_cast<double>(now_ns() - t0) / 1e9));
    }
    {
      // The same stream through a terminal of its own to a plain parser.
      Pty other;
      const std::string stream = receiver_stream(next, frames);
      std::atomic<std::uint64_t> count{0};
      const std::int64_t t0 = now_ns();
      std::thread parser([&] {
        struct Source {
          int fd;
          long read(char* into, std::size_t max) {
            const ssize_t n = ::read(fd, into, max);
            return n < 0 ? -errno : n;
          }
        } source{other.slave};
        auto reader = std::make_unique<corelink::FrameReader>();
        while (count < frames && reader->next(source) == corelink::ReadStatus::Frame) ++count;
      });
      write_all(other.master, stream.data(), stream.size());
      parser.join();
      parsed.push_back(frames / (static_cast<double>(now_ns() - t0) / 1e9));
      ::close(other.master);
      ::close(other.slave);
    }
    {
      const std::int64_t t0 = now_ns();
      pipeline_writes(c, kMirrored, next, frames);
      next += frames;
      pipelined.push_back(frames / (static_cast<double>(now_ns() - t0) / 1e9));
    }
    std::printf("   round %d: applied %.0f/s, plain parser %.0f/s, pipelined SET_SUBINDEX %.0f/s\n",
                r + 1, applied.back(), parsed.back(), pipelined.back());
  }
  report({"receiver frames/s vs plain parser", bench::median(parsed), bench::median(applied), 0.5,
          true});
  report({"receiver frames/s vs pipelined SET_SUBINDEX", bench::median(pipelined),
          bench::median(applied), 1.0, true});

  // PING while the receiver is kept busy, against PING on an idle server.
  const bench::Mode mode{"4x32", 4, 32};
  std::string ping;
  bench::format_command(ping, {"PING"});
  std::vector<double> idle, busy;
  for (int r = 0; r < rounds; ++r) {
    idle.push_back(bench::measure(socket, mode, bench::repeat(ping), seconds));
    std::atomic<bool> stop{false};
    std::thread feed([&] {
      std::uint32_t at = next;
      while (!stop) {
        const std::string stream = receiver_stream(at, 4096);
        at += 4096;
        write_all(pty.master, stream.data(), stream.size());
      }
    });
    busy.push_back(bench::measure(socket, mode, bench::repeat(ping), seconds));
    stop = true;
    feed.join();
    next += 1u << 22;
    std::printf("   round %d: PING idle %.0f/s, with the receiver saturated %.0f/s\n", r + 1,
                idle.back(), busy.back());
  }
  report(
      {"PING/s receiver saturated vs idle", bench::median(idle), bench::median(busy), 0.7, true});
}

// ---- 5. the sender's cost at the plant's pace --------------------------------------------------

// CPU time a thread has used so far (ns), from the scheduler's own account.
std::uint64_t thread_cpu_ns(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// The thread of `pid` named `name`, or 0.
pid_t thread_named(pid_t pid, std::string_view name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

struct Cost {
  double main_us_per_write = 0;    // the server's main thread, which makes the writes
  double sender_us_per_frame = 0;  // the link's sender
  double seconds = 0;              // how long the writes took
};

// Writes 16 values a millisecond into `key` for `seconds`: either 16 pipelined writes at the start
// of each millisecond, or one write every 62.5 us. The CPU the server's main thread and the
// sender spent, per write and per frame.
Cost plant_pace(redisContext* c, pid_t server, pid_t sender, FirmwareReader& firmware,
                const char* key, bool spread, double seconds, std::uint32_t& next) {
  constexpr int kPerMs = 16;
  const auto ms_count = static_cast<std::int64_t>(seconds * 1000);
  const std::uint64_t frames_before = firmware.frames();
  const std::uint64_t main_before = thread_cpu_ns(server, server);
  const std::uint64_t sender_before = thread_cpu_ns(server, sender);
  std::string batch;
  const std::int64_t start = now_ns() + 1000000;
  for (std::int64_t ms = 0; ms < ms_count; ++ms) {
    if (!spread) {
      std::this_thread::sleep_until(steady_clock::time_point(nanoseconds(start + ms * 1000000)));
      batch.clear();
      for (int k = 0; k < kPerMs; ++k, ++next)
        batch += set_command(key, static_cast<std::uint8_t>(next % 8 + 1), next);
      redisAppendFormattedCommand(c, batch.data(), batch.size());
      for (int k = 0; k < kPerMs; ++k) freeReplyObject(bench::next_reply(c));
      continue;
    }
    // Each write goes out at its time, its reply read with the millisecond's others: the pace
    // does not depend on the round trip.
    for (int k = 0; k < kPerMs; ++k, ++next) {
      const std::int64_t target = start + ms * 1000000 + k * 1000000 / kPerMs;
      for (std::int64_t t = now_ns(); t < target; t = now_ns())
        if (target - t > 300000) std::this_thread::sleep_for(nanoseconds(target - t - 200000));
      const std::string cmd = set_command(key, static_cast<std::uint8_t>(next % 8 + 1), next);
      redisAppendFormattedCommand(c, cmd.data(), cmd.size());
      for (int done = 0; !done;)
        if (redisBufferWrite(c, &done) != REDIS_OK) die("write to the server");
    }
    for (int k = 0; k < kPerMs; ++k) freeReplyObject(bench::next_reply(c));
  }
  const std::uint64_t writes = static_cast<std::uint64_t>(ms_count) * kPerMs;
  const double took = static_cast<double>(now_ns() - start) / 1e9;
  const bool mirrored = std::strcmp(key, kMirrored) == 0;
  if (mirrored && !wait_until([&] { return firmware.frames() >= frames_before + writes; }, 10s))
    die("the frames of the paced writes did not all arrive");
  std::this_thread::sleep_for(5ms);
  Cost cost;
  cost.seconds = took;
  cost.main_us_per_write =
      static_cast<double>(thread_cpu_ns(server, server) - main_before) / 1000.0 / writes;
  cost.sender_us_per_frame =
      static_cast<double>(thread_cpu_ns(server, sender) - sender_before) / 1000.0 / writes;
  return cost;
}

void plant_cost(redisContext* c, pid_t server, FirmwareReader& firmware, std::uint32_t frames,
                double seconds, int rounds) {
  std::printf("\n5. CPU at the plant's pace, 16 writes/ms, and in a burst (us per write/frame)\n");
  const pid_t sender = thread_named(server, "corelink-tx");
  if (sender == 0) die("no thread named corelink-tx in the server");
  {
    // At rest, for comparison: what the two threads cost with nothing to do.
    const std::uint64_t main_before = thread_cpu_ns(server, server);
    const std::uint64_t sender_before = thread_cpu_ns(server, sender);
    std::this_thread::sleep_for(duration<double>(seconds));
    const double per_cent = 1e-7 / seconds;  // ns over the interval, as % of a core
    std::printf("   at rest: main thread %.2f%% of a core, sender %.3f%%\n",
                static_cast<double>(thread_cpu_ns(server, server) - main_before) * per_cent,
                static_cast<double>(thread_cpu_ns(server, sender) - sender_before) * per_cent);
  }
  std::uint32_t next = 1u << 28;
  for (const bool spread : {false, true}) {
    std::vector<double> plain_main, mirrored_main, sender_cpu;
    for (int r = 0; r < rounds; ++r) {
      const Cost plain = plant_pace(c, server, sender, firmware, kPlain, spread, seconds, next);
      const Cost ours = plant_pace(c, server, sender, firmware, kMirrored, spread, seconds, next);
      plain_main.push_back(plain.main_us_per_write);
      mirrored_main.push_back(ours.main_us_per_write);
      sender_cpu.push_back(ours.sender_us_per_frame);
      std::printf(
          "   round %d, %s: main thread %.2f unmirrored, %.2f mirrored; sender %.2f"
          " (%.1f%% of a core; %.2f s and %.2f s for %.1f s of writes)\n",
          r + 1, spread ? "one every 62.5 us" : "16 every 1 ms", plain_main.back(),
          mirrored_main.back(), sender_cpu.back(), sender_cpu.back() * 16 / 10, plain.seconds,
          ours.seconds, seconds);
    }
    const std::string shape = spread ? " (1 per 62.5 us)" : " (16 per ms)";
    report({"main thread CPU/write mirrored vs unmirrored" + shape, bench::median(plain_main),
            bench::median(mirrored_main), 1.3, false});
    report({"sender CPU/frame vs main thread CPU/write" + shape, bench::median(mirrored_main),
            bench::median(sender_cpu), 1.0, false});
  }
  // A burst: the same writes pipelined as fast as the server takes them.
  std::vector<double> burst;
  for (int r = 0; r < rounds; ++r) {
    const std::uint64_t before = firmware.frames();
    const std::uint64_t cpu_before = thread_cpu_ns(server, sender);
    pipeline_writes(c, kMirrored, next, frames);
    next += frames;
    if (!wait_until([&] { return firmware.frames() >= before + frames; }, 60s))
      die("the burst's frames did not all arrive");
    burst.push_back(static_cast<double>(thread_cpu_ns(server, sender) - cpu_before) / 1000.0 /
                    frames);
    std::printf("   round %d, burst of %u: sender %.3f\n", r + 1, frames, burst.back());
  }
  std::printf("   sender CPU per frame in a burst: %.3f us\n", bench::median(burst));
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  std::uint32_t frames = 50000;
  int rate = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0)
      frames = static_cast<std::uint32_t>(std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0 || rounds < 1 || frames < 8 || frames > 90000 || rate < 1) die("bad arguments");

  // The platform tree: a firmware that runs, its device this program's terminal.
  Pty pty;
  const std::string rp = std::string(kRoot) + "/sys/class/remoteproc/remoteproc0/";
  write_file(rp + "state", "running");
  write_file(rp + "firmware", "firmware.elf");
  write_file(std::string(kRoot) + "/sys/module/firmware_class/parameters/path", "/lib/firmware");
  write_file(std::string(kRoot) + "/lib/firmware/firmware.elf", "elf");
  std::filesystem::create_directories(std::string(kRoot) + "/dev");
  std::filesystem::create_symlink(pty.slave_path, std::string(kRoot) + "/dev/ttyRPMSG0");

  testsupport::RedisServer::Options options;
  options.name = "bench-corelink";
  options.modules = {{ODSTORE_MODULE_PATH, {}},
                     {JSONMODULE_PATH, {}},
                     {ODWEAVE_MODULE_PATH, {}},
                     {CHANGECAST_MODULE_PATH, {}},
                     {CORELINK_MODULE_PATH, {}}};
  options.config = {{"enable-debug-command", "yes"}};
  options.platform_root = kRoot;
  options.environment = {{"NO_COLOR", "1"}};
  bench::keep_off_server_core();
  testsupport::RedisServer server(options);
  server.start();
  bench::give_core_to(server.pid());
  bench::describe_placement();

  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("connect");
  bench::create_record(c, "Device/Device Status",
                       {bench::def(4, std::uint8_t{1}, odstore::Access::ReadOnly, 0)});
  bench::create_record(c, "Device/Device Control", {bench::def(1, std::uint32_t{0})});
  bench::create_record(c, kMirrored, bench::u32_defs(8));
  bench::create_record(c, kPlain, bench::u32_defs(8));
  bench::create_record(c, kLatency, bench::u32_defs(1));
  const std::string map = "CANOPEN_SYSTEM_MAPPINGS";
  bench::must(
      c, {"CANOPEN_CREATE_MAPPING", odstore::encode_to_string(odweave::MappingKeyRequest{map})});
  for (const auto& [key, index] :
       std::vector<std::pair<std::string, std::uint16_t>>{{"Device/Device Status", 0x2001},
                                                          {"Device/Device Control", 0x2002},
                                                          {kMirrored, kMirroredIndex},
                                                          {kLatency, kMirroredIndex + 1}})
    bench::must(
        c, {"CANOPEN_MAP", odstore::encode_to_string(odweave::IndexMapRequest{map, key, index})});
  // Loading ends again: the link binds to the map.
  bench::must(c, {"DEBUG", "RELOAD"});
  FirmwareReader firmware(pty.master);
  bench::must(c, {"START_M4"});
  bench::move_threads_off_server_core(server.pid());

  sender(c, pty, firmware, frames, rounds);
  writers(server.socket_path(), seconds, rounds);
  latency(c, firmware, seconds, rounds, rate);
  receiver(server.socket_path(), c, pty, frames, seconds, rounds);
  plant_cost(c, server.pid(), firmware, frames, seconds, rounds);
  redisFree(c);

  std::printf("\n%-50s %12s %12s %8s %8s\n", "benchmark", "baseline", "ours", "ratio", "target");
  bool all_met = true;
  for (const auto& l : g_summary) {
    std::printf("%-50s %12.1f %12.1f %8.3f %5s%.2f%s\n", l.name.c_str(), l.baseline, l.ours,
                l.ours / l.baseline, l.higher_is_better ? ">=" : "<=", l.target,
                l.met() ? "" : "  MISSED");
    all_met &= l.met();
  }
  std::printf(all_met ? "\nall targets met\n" : "\nsome targets missed\n");
  return 0;
}
