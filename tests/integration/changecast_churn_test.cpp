// The change-notification server under churn, through a real server with libodstore,
// libchangecast and the writer probe. For a few seconds, and until enough connections and objects
// have come and gone, at the same time:
//  - steady subscribers stay connected, read all along and keep naming their objects again;
//  - churning clients connect, name random keys (duplicates and missing keys included), read a
//    little or nothing, and end in every way a client can end: closing at once, after shutting
//    down their writing side, after a cut or undecodable request, or after they stopped reading;
//  - writers write from commands (SET_SUBINDEX, SET_SUBINDICES) and from threads of a module's
//    own, which never take the server's global lock (the writer probe);
//  - some objects are removed (REMOVE_INDEX, DEL, UNLINK) and created again.
// Every connection checks what it receives as it goes: only keys it named; per subindex the
// values its one writer wrote, increasing (without gaps for objects that are never removed); all
// the records of one SET_SUBINDICES or none; nothing of a write it saw done before subscribing. At
// the end the steady subscribers must hold every write of the steady objects exactly once and in
// order, the server must have closed every connection that ended, a new subscription to each
// recreated object must work, and the server must still be alive.
//
// Every wait is bounded (command timeouts, socket timeouts, deadlines), so a deadlock or a crash
// fails the test instead of hanging it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "changecast/protocol.hpp"
#include "changecast_subscriber.hpp"
#include "odstore/object.hpp"
#include "odstore_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::Notification;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::def;
using odtest::hex_of;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using odtest::subscription_request;
using Clock = std::chrono::steady_clock;

// The churn goes on for at least kMinChurn and until it has done this much, which takes a second
// or two on an idle machine; the deadline only ends a churn that cannot get there.
constexpr auto kMinChurn = 4s;
constexpr std::size_t kLives = 500;    // churning connections
constexpr std::size_t kRemovals = 50;  // churned objects removed and created again
constexpr auto kChurnDeadline = 60s;
constexpr int kSteadyObjects = 4;
constexpr int kChurnedObjects = 5;
constexpr int kMissingKeys = 3;
constexpr int kSteadySubscribers = 4;
constexpr int kChurnThreads = 6;
constexpr std::uint32_t kProbeJob = 100;  // writes per writer-probe job
constexpr auto kCommandTimeout = 5s;
constexpr auto kSocketTimeout = 2s;  // connect and send on the notification socket
constexpr auto kEndWait = 5s;        // for the server to end a connection it must end
constexpr auto kSettle = 5s;         // for the records of the last writes to arrive

// Steady objects: subindex 1 is written by SET_SUBINDEX, 2 to 5 together by SET_SUBINDICES
// (one command, so a connection gets all four records of it or none), 6 by the writer probe's
// thread. Never removed: their records are checked without gaps.
constexpr std::uint8_t kGroupFirst = 2;
constexpr std::uint8_t kGroupLast = 5;
constexpr std::uint8_t kProbeSubindex = 6;
std::string steady_key(int k) {
  return "Steady/" + std::to_string(k);
}
// Churned objects: removed and created again all along. Subindex 1 is written by SET_SUBINDEX,
// 2 by SET_SUBINDICES, 3 by the writer probe.
std::string churned_key(int k) {
  return "Churned/" + std::to_string(k);
}
std::string missing_key(int k) {
  return "Missing/" + std::to_string(k);
}

bool is_steady(std::string_view key) {
  return key.starts_with("Steady/");
}

std::string describe(const Notification& n) {
  return "{" + n.key + " [" + std::to_string(n.subindex) + "] " + odstore::debug_string(n.value) +
         "}";
}

// Faults seen by any thread; the first ones are reported at the end.
class Faults {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (items_.size() < 25) items_.push_back(std::move(what));
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out = std::to_string(count_) + " fault(s), the first ones:\n";
    for (const auto& item : items_) out += "  " + item + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<std::string> items_;
};

// One connection to the notification socket. Connecting and sending give up after
// kSocketTimeout; reads wait as long as they are told.
class Peer {
 public:
  // Null when the connection failed; `error` then holds why and `errno_out` the error number.
  static std::unique_ptr<Peer> connect(std::string& error, int& errno_out) {
    const int fd = odtest::connect_to_notifications(error, errno_out, kSocketTimeout);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Peer>(new Peer(fd));
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // False when the bytes could not all be sent (the server ended the connection, or the send
  // timed out).
  bool send(std::string_view bytes) { return odtest::send_all(fd_, bytes); }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  enum class Read { Data, Nothing, Ended };
  // Waits up to `wait` for bytes and reads what came; complete batches are decoded into `out`
  // (a batch cut by the end of the stream is not). Malformed batches are reported in `error`.
  Read read(std::chrono::milliseconds wait, std::vector<Notification>& out, std::string& error) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0) return errno == EINTR ? Read::Nothing : Read::Ended;
    if (ready == 0) return Read::Nothing;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::Nothing;
    if (n <= 0) return Read::Ended;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      auto result = changecast::decode_batch(buffer_);
      if (std::holds_alternative<changecast::NeedMore>(result)) break;
      if (auto* bad = std::get_if<changecast::ProtocolError>(&result)) {
        if (error.empty())
          error = "undecodable batch: " + std::string(odstore::decode_error_text(bad->error));
        break;
      }
      auto& batch = std::get<std::vector<Notification>>(result);
      if ((batch.empty() || batch.size() > 200) && error.empty())
        error = "batch of " + std::to_string(batch.size()) + " records";
      for (auto& r : batch) out.push_back(std::move(r));
    }
    return Read::Data;
  }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
};

// What one connection may receive, checked record by record: only keys it named; values its one
// writer wrote to that subindex, increasing; for steady objects without gaps (from the first
// write on when the connection watched before any write, from its first record otherwise), and
// the subindices that one command writes together, all of them in order.
class Ledger {
 public:
  using Slot = std::pair<std::string, std::uint8_t>;

  explicit Ledger(bool from_first_write) : from_first_write_(from_first_write) {}

  void named(const std::vector<std::string>& keys) { named_.insert(keys.begin(), keys.end()); }
  // Values up to `value` were written before the connection named the key.
  void written_before(const std::string& key, std::uint8_t s, std::uint32_t value) {
    before_[{key, s}] = value;
  }

  // Empty when the record is one the connection may receive next; what is wrong otherwise.
  std::string take(const Notification& n) {
    if (!named_.contains(n.key)) return "record of a key never named: " + describe(n);
    const auto* value = std::get_if<std::uint32_t>(&n.value);
    if (!value) return "record of an unexpected type: " + describe(n);
    const Slot slot{n.key, n.subindex};
    if (auto b = before_.find(slot); b != before_.end() && *value <= b->second)
      return "record of a write made before the key was named (value " + std::to_string(b->second) +
             " was read before subscribing): " + describe(n);
    auto it = last_.find(slot);
    const bool known = it != last_.end() || (from_first_write_ && is_steady(n.key));
    const std::uint32_t previous = it != last_.end() ? it->second : 0;
    if (is_steady(n.key)) {
      if (known && *value != previous + 1)
        return "expected value " + std::to_string(previous + 1) + " next, got " + describe(n);
      if (n.subindex > kGroupFirst && n.subindex <= kGroupLast) {
        auto before = last_.find({n.key, static_cast<std::uint8_t>(n.subindex - 1)});
        if (before == last_.end() || before->second != *value)
          return "a record of one SET_SUBINDICES without the one of subindex " +
                 std::to_string(n.subindex - 1) + " before it: " + describe(n);
      }
      if (n.subindex == kGroupFirst) {
        auto end = last_.find({n.key, kGroupLast});
        if (end != last_.end() && end->second + 1 != *value)
          return "a SET_SUBINDICES began while the previous one is at " +
                 std::to_string(end->second) + ": " + describe(n);
      }
    } else if (it != last_.end() && *value <= previous) {
      return "value not above the previous " + std::to_string(previous) + ": " + describe(n);
    }
    last_[slot] = *value;
    return {};
  }

  std::uint32_t last(const std::string& key, std::uint8_t s) const {
    auto it = last_.find({key, s});
    return it == last_.end() ? 0 : it->second;
  }

 private:
  bool from_first_write_;
  std::set<std::string> named_;
  std::map<Slot, std::uint32_t> before_;
  std::map<Slot, std::uint32_t> last_;
};

// A subscriber connected for the whole test: a thread reads and checks all along, and names its
// keys again every few milliseconds while `renaming` is set.
struct SteadySubscriber {
  int index = 0;
  std::vector<std::string> steady;  // the steady objects it watches
  std::vector<std::string> keys;    // everything it names
  std::unique_ptr<Peer> peer;
  std::mutex send_mutex;
  std::mutex mutex;  // guards ledger
  Ledger ledger{true};
  std::atomic<bool> renaming{true};
  std::atomic<bool> stop{false};
  std::thread thread;

  bool send(std::string_view bytes) {
    std::lock_guard lock(send_mutex);
    return peer->send(bytes);
  }
  std::uint32_t last(const std::string& key, std::uint8_t s) {
    std::lock_guard lock(mutex);
    return ledger.last(key, s);
  }

  void run(Faults& faults) {
    const std::string who = "steady subscriber " + std::to_string(index) + ": ";
    const std::string again = subscription_request(keys);
    auto renamed = Clock::now();
    std::vector<Notification> records;
    while (!stop.load()) {
      std::string error;
      records.clear();
      const auto r = peer->read(10ms, records, error);
      if (!error.empty()) faults.add(who + error);
      {
        std::lock_guard lock(mutex);
        for (const auto& n : records)
          if (auto wrong = ledger.take(n); !wrong.empty()) faults.add(who + wrong);
      }
      if (r == Peer::Read::Ended) {
        faults.add(who + "the server ended the connection");
        return;
      }
      if (renaming.load() && Clock::now() - renamed > 20ms) {
        renamed = Clock::now();
        if (!send(again)) {
          faults.add(who + "could not send a request: " + std::strerror(errno));
          return;
        }
      }
    }
  }
};

RedisServer::Options churn_options() {
  // Not named "changecast": the server's own socket would be /tmp/changecast.sock.
  auto options = odtest::odstore_server_options("churn");
  options.modules.push_back({CHANGECAST_MODULE_PATH, {}});
  options.modules.push_back({WRITER_PROBE_PATH, {}});
  // A server that hangs is killed soon after the test failed on it.
  options.stop_timeout = 2s;
  return options;
}

std::vector<odstore::SubindexDef> churned_defs() {
  return {def(1, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile),
          def(2, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile),
          def(3, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile)};
}

bool lost(const Reply& r) {
  return r.is_error("connection lost");
}

class ChangecastChurnTest : public odtest::OdstoreTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RedisServer>(churn_options());
    server_->start();
    client_ = std::make_unique<RedisClient>(server_->client());
    client_->set_command_timeout(kCommandTimeout);
  }

  RedisClient new_client() {
    RedisClient c = server_->client();
    c.set_command_timeout(kCommandTimeout);
    return c;
  }

  std::string module_log() const { return server_->output_text(); }
  std::string log_tail() const {
    const std::string log = server_->log_text() + "\n--- modules ---\n" + module_log();
    return log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log;
  }
  bool handled(const std::string& marker) const {
    return module_log().find("Subscription failed: key '" + marker + "' does not exist") !=
           std::string::npos;
  }

  // Descriptors the server process holds open.
  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator
             it("/proc/" + std::to_string(server_->pid()) + "/fd", ec),
         end;
         !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }

  Faults faults_;
  std::atomic<bool> stop_{false};

  // Counters for the summary.
  std::atomic<std::size_t> lives_{0};
  std::atomic<std::size_t> connect_timeouts_{0};
  std::atomic<std::size_t> churn_records_{0};
  std::atomic<std::size_t> removals_{0};
  std::atomic<std::size_t> churned_writes_{0};
  std::uint32_t last_set_ = 0;    // SET_SUBINDEX writer
  std::uint32_t last_sets_ = 0;   // SET_SUBINDICES writer
  std::uint32_t last_probe_ = 0;  // writer probe on the steady objects
  std::atomic<int> marker_{0};

  // ---- writers ----------------------------------------------------------------------------------

  // SET_SUBINDEX: value v to subindex 1 of every object, round after round (pipelined).
  void set_writer() {
    RedisClient c = new_client();
    for (std::uint32_t v = 1; !stop_.load(); ++v) {
      for (int k = 0; k < kSteadyObjects; ++k)
        c.append({"SET_SUBINDEX", odstore::encode_to_string(
                                      odstore::SetSubindexRequest{steady_key(k), false, 1, v})});
      for (int k = 0; k < kChurnedObjects; ++k)
        c.append({"SET_SUBINDEX", odstore::encode_to_string(
                                      odstore::SetSubindexRequest{churned_key(k), false, 1, v})});
      bool ok = true;
      for (int k = 0; k < kSteadyObjects; ++k) {
        const Reply r = c.get_reply();
        if (hex_of(r) != "00") {
          faults_.add("SET_SUBINDEX " + steady_key(k) + " [1] " + std::to_string(v) + ": " +
                      r.to_string());
          ok = false;
        }
      }
      for (int k = 0; k < kChurnedObjects; ++k) {
        const Reply r = c.get_reply();
        if (!r.is_string()) {
          faults_.add("SET_SUBINDEX " + churned_key(k) + ": " + r.to_string());
          ok = false;
        } else if (hex_of(r) == "00") {
          ++churned_writes_;
        }
      }
      if (!ok) return;
      last_set_ = v;
    }
  }

  // SET_SUBINDICES: value v to subindices 2 to 5 of the steady objects, to 2 of the churned.
  void sets_writer() {
    RedisClient c = new_client();
    for (std::uint32_t v = 1; !stop_.load(); ++v) {
      for (int k = 0; k < kSteadyObjects; ++k)
        c.append({"SET_SUBINDICES", odstore::encode_to_string(odstore::SetSubindicesRequest{
                                        steady_key(k), false, {{2, v}, {3, v}, {4, v}, {5, v}}})});
      for (int k = 0; k < kChurnedObjects; ++k)
        c.append({"SET_SUBINDICES", odstore::encode_to_string(odstore::SetSubindicesRequest{
                                        churned_key(k), false, {{2, v}}})});
      bool ok = true;
      for (int k = 0; k < kSteadyObjects; ++k) {
        const Reply r = c.get_reply();
        if (hex_of(r) != "00 04 00 00 00 00") {
          faults_.add("SET_SUBINDICES " + steady_key(k) + " " + std::to_string(v) + ": " +
                      r.to_string());
          ok = false;
        }
      }
      for (int k = 0; k < kChurnedObjects; ++k) {
        const Reply r = c.get_reply();
        if (!r.is_string()) {
          faults_.add("SET_SUBINDICES " + churned_key(k) + ": " + r.to_string());
          ok = false;
        } else if (hex_of(r) == "00 01 00") {
          ++churned_writes_;
        }
      }
      if (!ok) return;
      last_sets_ = v;
    }
  }

  // Waits for a writer-probe job; its WPROBE.JOIN reply, or nil when it did not end in time.
  std::optional<Reply> join_job(RedisClient& c, const std::string& job) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      Reply r = c.command({"WPROBE.JOIN", job});
      if (!(r.is_status() && r.str == "running")) return r;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Writer-probe jobs, round after round: one per steady object (subindex 6, kProbeJob values)
  // and one on a churned object (subindex 3), each on a thread of the probe.
  void probe_writer() {
    RedisClient c = new_client();
    for (std::uint32_t round = 0; !stop_.load(); ++round) {
      const std::uint32_t first = round * kProbeJob + 1;
      std::vector<std::string> jobs;
      bool ok = true;
      auto start = [&](const std::string& job, const std::string& key, const char* s) {
        const Reply r = c.command(
            {"WPROBE.START", job, key, s, std::to_string(first), std::to_string(kProbeJob), "0"});
        if (!r.is_ok()) {
          faults_.add("WPROBE.START " + key + ": " + r.to_string());
          ok = false;
        } else {
          jobs.push_back(job);
        }
      };
      for (int k = 0; k < kSteadyObjects; ++k)
        start("s" + std::to_string(k) + "/" + std::to_string(round), steady_key(k), "6");
      start("c/" + std::to_string(round), churned_key(static_cast<int>(round) % kChurnedObjects),
            "3");
      for (const auto& job : jobs) {
        const auto r = join_job(c, job);
        if (!r) {
          faults_.add("writer-probe job " + job + " did not end within 10 s");
          ok = false;
          continue;
        }
        if (!r->is_array() || r->size() != 4) {
          faults_.add("WPROBE.JOIN " + job + ": " + r->to_string());
          ok = false;
        } else if (job.starts_with("s") && ((*r)[0].integer != kProbeJob || (*r)[1].integer != 0)) {
          faults_.add("writer-probe job " + job + " on a steady object: " + r->to_string());
          ok = false;
        } else if (job.starts_with("c")) {
          churned_writes_ += static_cast<std::size_t>((*r)[0].integer);
        }
      }
      if (!ok) return;
      last_probe_ = first + kProbeJob - 1;
    }
  }

  // Removes a churned object (REMOVE_INDEX, DEL or UNLINK) and creates it again, over and over;
  // every object exists when it returns.
  void object_churner() {
    RedisClient c = new_client();
    std::mt19937 rng(7);
    while (!stop_.load()) {
      const std::string key = churned_key(static_cast<int>(rng() % kChurnedObjects));
      Reply removed;
      switch (rng() % 3) {
        case 0:
          removed = odtest::call(c, "REMOVE_INDEX", odstore::ObjectKeyRequest{key});
          if (hex_of(removed) != "00")
            faults_.add("REMOVE_INDEX " + key + ": " + removed.to_string());
          break;
        case 1:
          removed = c.command({"DEL", key});
          if (removed != Reply::number(1)) faults_.add("DEL " + key + ": " + removed.to_string());
          break;
        default:
          removed = c.command({"UNLINK", key});
          if (removed != Reply::number(1))
            faults_.add("UNLINK " + key + ": " + removed.to_string());
          break;
      }
      if (lost(removed)) return;
      ++removals_;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      const Reply added = odtest::call(
          c, "ADD_INDEX", odstore::AddIndexRequest{key, ObjectKind::record(), "n", "c"});
      if (added.str != std::string(1, '\0')) {
        faults_.add("ADD_INDEX " + key + ": " + added.to_string());
        return;
      }
      // Written to in between: writes find the object without its subindices.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
      const Reply defs =
          odtest::call(c, "ADD_SUBINDICES", odstore::AddSubindicesRequest{key, churned_defs()});
      if (hex_of(defs) != "00 03 00 00 00") {
        faults_.add("ADD_SUBINDICES " + key + ": " + defs.to_string());
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  }

  // ---- churning clients -------------------------------------------------------------------------

  std::vector<std::string> random_keys(std::mt19937& rng) {
    std::vector<std::string> keys;
    for (std::size_t n = 1 + rng() % 5; n > 0; --n) {
      const unsigned pick = rng() % 20;
      if (pick < 9)
        keys.push_back(churned_key(static_cast<int>(rng() % kChurnedObjects)));
      else if (pick < 16)
        keys.push_back(steady_key(static_cast<int>(rng() % kSteadyObjects)));
      else
        keys.push_back(missing_key(static_cast<int>(rng() % kMissingKeys)));
    }
    return keys;
  }

  // Reads and checks for `period`; false once the stream ended.
  bool read_for(Peer& peer, Ledger& ledger, std::chrono::milliseconds period,
                const std::string& who) {
    const auto deadline = Clock::now() + period;
    std::vector<Notification> records;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      std::string error;
      records.clear();
      const auto r = peer.read(left, records, error);
      if (!error.empty()) faults_.add(who + error);
      for (const auto& n : records)
        if (auto wrong = ledger.take(n); !wrong.empty()) faults_.add(who + wrong);
      churn_records_ += records.size();
      if (r == Peer::Read::Ended) return false;
    }
  }

  // Reads and checks until the server ends the connection, which it must within kEndWait.
  void expect_end(Peer& peer, Ledger& ledger, const std::string& who, const char* why) {
    const auto start = Clock::now();
    if (read_for(peer, ledger, std::chrono::duration_cast<std::chrono::milliseconds>(kEndWait),
                 who))
      faults_.add(
          who + "the server kept the connection open for " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
          " ms after " + why);
  }

  // The value of a steady object's subindex 1 now.
  std::optional<std::uint32_t> current(RedisClient& c, const std::string& key) {
    const Reply r = odtest::call(c, "GET_SUBINDEX", odstore::GetSubindexRequest{key, false, 1});
    if (!r.is_string() || r.str.empty() || r.str[0] != '\0') {
      faults_.add("GET_SUBINDEX " + key + ": " + r.to_string());
      return std::nullopt;
    }
    auto v = odstore::decode_from<SubindexValue>(std::string_view(r.str).substr(1));
    if (!v || !std::holds_alternative<std::uint32_t>(*v)) {
      faults_.add("GET_SUBINDEX " + key + ": " + r.to_string());
      return std::nullopt;
    }
    return std::get<std::uint32_t>(*v);
  }

  void churning_clients(int thread_index) {
    std::mt19937 rng(1000 + thread_index);
    RedisClient c = new_client();
    while (!stop_.load()) {
      const std::string who = "churning client " + std::to_string(thread_index) + "/" +
                              std::to_string(lives_.load()) + ": ";
      std::string error;
      int err = 0;
      auto peer = Peer::connect(error, err);
      if (!peer) {
        if (err == EAGAIN || err == ETIMEDOUT) {  // the accept queue was full for a while
          ++connect_timeouts_;
          continue;
        }
        faults_.add(who + error);
        return;
      }
      ++lives_;
      Ledger ledger(false);
      const auto keys = random_keys(rng);
      ledger.named(keys);
      const auto ms = [&](unsigned bound) { return std::chrono::milliseconds(rng() % bound); };
      switch (rng() % 8) {
        case 0:  // connects and closes
          break;
        case 1:  // names keys and closes at once
          peer->send(subscription_request(keys));
          break;
        case 2:  // names keys, reads a little, shuts down its writing side
          peer->send(subscription_request(keys));
          read_for(*peer, ledger, ms(10), who);
          peer->shutdown_write();
          expect_end(*peer, ledger, who, "the client shut down its writing side");
          break;
        case 3: {  // subscribes after reading a steady value: no earlier write may arrive
          std::string steady;
          for (const auto& k : keys)
            if (is_steady(k)) steady = k;
          if (!steady.empty()) {
            auto now = current(c, steady);
            if (!now) return;
            ledger.written_before(steady, 1, *now);
          }
          peer->send(subscription_request(keys));
          read_for(*peer, ledger, ms(40), who);
          break;
        }
        case 4:  // names busy keys and stops reading while records pile up, then closes
          ledger.named({steady_key(0), steady_key(1), churned_key(0)});
          peer->send(subscription_request({steady_key(0), steady_key(1), churned_key(0)}));
          read_for(*peer, ledger, ms(5), who);
          std::this_thread::sleep_for(20ms + ms(100));
          break;
        case 5: {  // a request cut short, then closing or shutting down the writing side
          const std::string bytes = subscription_request(keys);
          peer->send(subscription_request(keys));
          peer->send(bytes.substr(0, 1 + rng() % (bytes.size() - 1)));
          read_for(*peer, ledger, ms(10), who);
          if (rng() % 2) {
            peer->shutdown_write();
            expect_end(*peer, ledger, who, "a cut request and the end of the client's stream");
          }
          break;
        }
        case 6: {  // an undecodable request after a good one ends the connection
          peer->send(subscription_request(keys));
          read_for(*peer, ledger, ms(10), who);
          std::string bad;
          odstore::Encoder e(bad);
          e.length(1);
          e.length(1);
          e.raw("\xFF");  // not UTF-8
          peer->send(bad);
          expect_end(*peer, ledger, who, "an undecodable request");
          break;
        }
        default: {  // several requests, one split across sends, reading in between
          for (int i = 0, n = 2 + static_cast<int>(rng() % 3); i < n; ++i) {
            const auto more = random_keys(rng);
            ledger.named(more);
            const std::string bytes = subscription_request(more);
            const std::size_t cut = rng() % bytes.size();
            peer->send(bytes.substr(0, cut));
            read_for(*peer, ledger, ms(3), who);
            peer->send(bytes.substr(cut));
            read_for(*peer, ledger, ms(5), who);
          }
          if (rng() % 2) peer->shutdown_write();
          break;
        }
      }
      // The peer closes here, abruptly: whatever the server still had for it is dropped.
    }
  }
};

TEST_F(ChangecastChurnTest, ConnectionsAndObjectsComingAndGoingLoseNoRecordOfTheSteadyOnes) {
  const auto test_start = Clock::now();
  for (int k = 0; k < kSteadyObjects; ++k)
    add_object(steady_key(k), ObjectKind::record(),
               {def(1, std::uint32_t{0}), def(2, std::uint32_t{0}), def(3, std::uint32_t{0}),
                def(4, std::uint32_t{0}), def(5, std::uint32_t{0}),
                def(kProbeSubindex, std::uint32_t{0}, Access::ReadWrite, odstore::kVolatile)});
  for (int k = 0; k < kChurnedObjects; ++k)
    add_object(churned_key(k), ObjectKind::record(), churned_defs());

  std::vector<std::string> churned;
  for (int k = 0; k < kChurnedObjects; ++k) churned.push_back(churned_key(k));

  // Steady subscriber i watches steady objects i and i+1 (subscriber 0 all of them) and a missing
  // key; each steady object has at least two of them watching. A churned object ends the
  // connections that watch it when it is removed, so only churning clients follow those until
  // the churn is over; the steady subscribers may hear of them afterwards.
  std::vector<std::unique_ptr<SteadySubscriber>> steady;
  // Their readers end with the test, whichever way it ends.
  struct StopReaders {
    std::vector<std::unique_ptr<SteadySubscriber>>& steady;
    ~StopReaders() {
      for (auto& s : steady) {
        s->stop.store(true);
        if (s->thread.joinable()) s->thread.join();
      }
    }
  } stop_readers{steady};
  for (int i = 0; i < kSteadySubscribers; ++i) {
    auto s = std::make_unique<SteadySubscriber>();
    s->index = i;
    for (int k = 0; k < kSteadyObjects; ++k)
      if (i == 0 || k == i % kSteadyObjects || k == (i + 1) % kSteadyObjects)
        s->steady.push_back(steady_key(k));
    s->keys = s->steady;
    s->keys.push_back(missing_key(i % kMissingKeys));
    std::string error;
    int err = 0;
    s->peer = Peer::connect(error, err);
    ASSERT_TRUE(s->peer) << error;
    s->ledger.named(s->keys);
    s->ledger.named(churned);
    const std::string marker = "marker/" + std::to_string(++marker_);
    auto keys = s->keys;
    keys.push_back(marker);
    ASSERT_TRUE(s->send(subscription_request(keys)));
    ASSERT_TRUE(testsupport::wait_until([&] { return handled(marker); }, 5s))
        << "the server never handled the request of steady subscriber " << i << "\n"
        << log_tail();
    steady.push_back(std::move(s));
  }
  const std::size_t descriptors_before = open_descriptors();
  for (auto& s : steady) s->thread = std::thread([&s, this] { s->run(faults_); });

  // ---- churn ------------------------------------------------------------------------------------
  const auto churn_start = Clock::now();
  {
    std::vector<std::thread> threads;
    threads.emplace_back([this] { set_writer(); });
    threads.emplace_back([this] { sets_writer(); });
    threads.emplace_back([this] { probe_writer(); });
    threads.emplace_back([this] { object_churner(); });
    for (int t = 0; t < kChurnThreads; ++t)
      threads.emplace_back([this, t] { churning_clients(t); });
    const auto churn_min = churn_start + kMinChurn;
    const auto churn_end = churn_start + kChurnDeadline;
    while (Clock::now() < churn_end && faults_.count() == 0 &&
           (Clock::now() < churn_min || lives_.load() <= kLives || removals_.load() <= kRemovals ||
            churn_records_.load() == 0))
      std::this_thread::sleep_for(20ms);
    stop_.store(true);
    for (auto& t : threads) t.join();
  }
  for (auto& s : steady) s->renaming.store(false);
  const auto churn_done = Clock::now();

  std::cout << "churn: " << lives_.load() << " churning connections (" << connect_timeouts_.load()
            << " connect timeouts), " << churn_records_.load() << " records to them, "
            << removals_.load() << " removals; per steady subindex " << last_set_
            << " SET_SUBINDEX, " << last_sets_ << " SET_SUBINDICES, " << last_probe_
            << " writer-probe writes; " << churned_writes_.load() << " writes to churned objects\n";

  // A server that hangs or died ends the test here, with what the threads saw.
  client_->set_command_timeout(2s);
  ASSERT_EQ(client_->command({"PING"}), Reply::status("PONG")) << "the server stopped answering\n"
                                                               << faults_.text() << log_tail();

  // ---- every write of the steady objects, once and in order -------------------------------------
  const std::uint32_t expected[] = {0,          last_set_,  last_sets_, last_sets_,
                                    last_sets_, last_sets_, last_probe_};
  auto complete = [&](SteadySubscriber& s) {
    for (const auto& key : s.steady)
      for (std::uint8_t sub = 1; sub <= kProbeSubindex; ++sub)
        if (s.last(key, sub) != expected[sub]) return false;
    return true;
  };
  const bool all_arrived = testsupport::wait_until(
      [&] {
        return std::all_of(steady.begin(), steady.end(), [&](auto& s) { return complete(*s); });
      },
      kSettle);
  const auto settled = Clock::now();
  for (auto& s : steady) {
    for (const auto& key : s->steady)
      for (std::uint8_t sub = 1; sub <= kProbeSubindex; ++sub)
        EXPECT_EQ(s->last(key, sub), expected[sub])
            << "steady subscriber " << s->index << ", last record of " << key << " [" << int(sub)
            << "]";
  }
  ASSERT_TRUE(all_arrived) << "records missing " << kSettle.count() << " s after the writes ended\n"
                           << faults_.text();

  // ---- the server closed every connection that ended --------------------------------------------
  EXPECT_TRUE(testsupport::wait_until([&] { return open_descriptors() <= descriptors_before; }, 5s))
      << "the server holds " << open_descriptors() << " descriptors, " << descriptors_before
      << " before the churn";

  // ---- a recreated object can be watched again --------------------------------------------------
  // A new subscriber names every churned object, and so do the steady subscribers again; then
  // each object takes one write per writer.
  std::string error;
  int err = 0;
  auto fresh = Peer::connect(error, err);
  ASSERT_TRUE(fresh) << error;
  {
    const std::string marker = "marker/" + std::to_string(++marker_);
    auto keys = churned;
    keys.push_back(marker);
    ASSERT_TRUE(fresh->send(subscription_request(keys)));
    ASSERT_TRUE(testsupport::wait_until([&] { return handled(marker); }, 5s)) << log_tail();
  }
  for (auto& s : steady) {
    const std::string marker = "marker/" + std::to_string(++marker_);
    auto keys = churned;
    keys.push_back(marker);
    ASSERT_TRUE(s->send(subscription_request(keys)));
    ASSERT_TRUE(testsupport::wait_until([&] { return handled(marker); }, 5s)) << log_tail();
  }
  std::vector<Notification> wanted;
  for (int k = 0; k < kChurnedObjects; ++k) {
    const std::uint32_t v1 = last_set_ + 1, v2 = last_sets_ + 1;
    ASSERT_EQ(hex_of(odtest::call(*client_, "SET_SUBINDEX",
                                  odstore::SetSubindexRequest{churned_key(k), false, 1, v1})),
              "00");
    ASSERT_EQ(hex_of(odtest::call(*client_, "SET_SUBINDICES",
                                  odstore::SetSubindicesRequest{churned_key(k), false, {{2, v2}}})),
              "00 01 00");
    wanted.push_back({churned_key(k), 1, v1});
    wanted.push_back({churned_key(k), 2, v2});
  }
  std::vector<Notification> got;
  const auto deadline = Clock::now() + 5s;
  while (got.size() < wanted.size() && Clock::now() < deadline) {
    std::string bad;
    if (fresh->read(50ms, got, bad) == Peer::Read::Ended) break;
    EXPECT_EQ(bad, "");
  }
  // Anything more would come right behind.
  std::string bad;
  fresh->read(200ms, got, bad);
  std::vector<std::string> got_text, wanted_text;
  for (const auto& n : got) got_text.push_back(describe(n));
  for (const auto& n : wanted) wanted_text.push_back(describe(n));
  EXPECT_EQ(got_text, wanted_text) << "records to a new subscriber of the recreated objects";
  for (auto& s : steady) {
    auto caught_up = [&] {
      for (int k = 0; k < kChurnedObjects; ++k)
        if (s->last(churned_key(k), 1) != last_set_ + 1 ||
            s->last(churned_key(k), 2) != last_sets_ + 1)
          return false;
      return true;
    };
    EXPECT_TRUE(testsupport::wait_until(caught_up, 5s))
        << "steady subscriber " << s->index << " did not hear of the recreated objects";
  }

  // Late duplicates would arrive by now; the readers check every record they get.
  std::this_thread::sleep_for(200ms);
  for (auto& s : steady) {
    s->stop.store(true);
    if (s->thread.joinable()) s->thread.join();
  }
  EXPECT_EQ(faults_.count(), 0u) << faults_.text();

  // ---- the server is alive and logged no failure ------------------------------------------------
  ASSERT_TRUE(server_->alive()) << "the server died: " << server_->exit_description().value_or("?")
                                << "\n"
                                << log_tail();
  EXPECT_EQ(client_->command({"PING"}), Reply::status("PONG"));
  const std::string log = server_->log_text() + module_log();
  for (const char* sign : {"Connection task failed", "crashed by signal", "BUG REPORT", "ASSERT"})
    EXPECT_EQ(log.find(sign), std::string::npos) << "the server logged '" << sign << "'";

  // The churn phase ends early on the first fault; otherwise it must have churned long and much
  // enough to mean anything before its deadline.
  if (faults_.count() == 0) {
    EXPECT_GE(churn_done - churn_start, kMinChurn);
    EXPECT_GT(lives_.load(), kLives);
    EXPECT_GT(removals_.load(), kRemovals);
    EXPECT_GT(churn_records_.load(), 0u);
  }
  std::cout << "churn phase " << std::chrono::duration<double>(churn_done - churn_start).count()
            << " s, the last records "
            << std::chrono::duration<double>(settled - churn_done).count()
            << " s after it, whole test "
            << std::chrono::duration<double>(Clock::now() - test_start).count() << " s\n";
}

}  // namespace
