// The daemon's change listener against a real server with libodstore and libchangecast: where
// each kind of change goes, for two daemons at once; the cache update and Timer Cancel before
// the Message copy of an event-timer change; following a TPDO's new objects on the same
// connection after a mapping change. A scripted notification server shows what the real one
// cannot make happen at will: a mapping change inside a batch, an empty subscription, the end of
// the stream and the subscription that follows it. Failing to connect ends the listener with its
// text.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "changecast/protocol.hpp"
#include "changecast_subscriber.hpp"
#include "odstore_fixture.hpp"
#include "persistence_steps.hpp"
#include "redis_listener.hpp"
#include "unit/captured_log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace nodeherald;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::def;
using testsupport::wait_until;

const std::string kHeartbeat = kConsumerHeartbeatKey;
const std::string kBaudrate = kBaudrateKey;
const std::string kNodeId = kNodeIdKey;
const std::string kErrorField = kErrorFieldKey;
const std::string kTpdoParameter = std::string(kTpdoParameterPrefix) + "1";
const std::string kTpdoMapping = std::string(kTpdoMappingPrefix) + "1";

// TPDO 1 maps "Process/A" (index 0x2000) and the node id (0x2100); "Process/B" and "Process/C"
// have indices but no TPDO maps them.
constexpr std::uint32_t kMapsA = 0x20000120;
constexpr std::uint32_t kMapsB = 0x20010120;
constexpr std::uint32_t kMapsC = 0x20020120;
constexpr std::uint32_t kMapsNodeId = 0x21000108;

SharedCache make_cache() {
  CacheStorage cache;
  cache.key_kinds = {{kHeartbeat, KeyKind::HeartbeatConsumer},
                     {kBaudrate, KeyKind::Baudrate},
                     {kNodeId, KeyKind::NodeId},
                     {kErrorField, KeyKind::ErrorField},
                     {kTpdoParameter, KeyKind::TpdoParameter},
                     {kTpdoMapping, KeyKind::TpdoMapping}};
  cache.keys_by_index = {
      {0x2000, "Process/A"}, {0x2001, "Process/B"}, {0x2002, "Process/C"}, {0x2100, kNodeId}};
  cache.tpdo_numbers_by_key = {{kTpdoParameter, 1}, {kTpdoMapping, 1}};
  TpdoEntry tpdo;
  tpdo.number = 1;
  tpdo.cob_id = 0x181;
  tpdo.entry_count = 2;
  tpdo.raw_mapping = {kMapsA, kMapsNodeId};
  tpdo.mapping = {{"Process/A", 0x2000, 1, 32}, {kNodeId, 0x2100, 1, 8}};
  cache.tpdos.push_back(std::move(tpdo));
  return std::make_shared<common::RwLocked<CacheStorage>>(std::move(cache));
}

Notification note(std::string key, std::uint8_t s, SubindexValue value) {
  return Notification{std::move(key), s, std::move(value)};
}

template <class T>
std::vector<T> drain(common::BroadcastReceiver<T>& receiver) {
  std::vector<T> taken;
  while (auto outcome = receiver.try_receive()) {
    if (auto* message = std::get_if<T>(&*outcome))
      taken.push_back(std::move(*message));
    else
      break;
  }
  return taken;
}

// What one daemon's receivers got.
struct Seen {
  std::vector<Notification> tpdo, message, emcy;
  bool timer_cancel = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
  *os << "tpdo " << ::testing::PrintToString(seen.tpdo) << " message "
      << ::testing::PrintToString(seen.message) << " emcy " << ::testing::PrintToString(seen.emcy)
      << " timer " << seen.timer_cancel;
}

// Runs a listener on a pool of its own; the pool is stopped before the listener goes.
class ListenerRun {
 public:
  // `redis_socket`: the server the listener reads settings from and waits for after a lost
  // stream.
  ListenerRun(SharedCache cache, std::string redis_socket,
              std::string socket_path = changecast::kSocketPath)
      : listener_(std::move(cache), 2048,
                  redis::Connection::create(pool_.get_executor(), std::move(redis_socket)),
                  std::move(socket_path)) {}
  ~ListenerRun() {
    pool_.stop();
    pool_.join();
  }
  RedisListener& listener() { return listener_; }
  void start() {
    done_ = asio::co_spawn(
        pool_,
        [this]() -> asio::awaitable<std::string> {
          auto result = co_await listener_.run();
          co_return result ? std::string("success") : result.error().chain();
        },
        asio::use_future);
  }
  // The listener's outcome, when it ended within `timeout`.
  std::optional<std::string> outcome(std::chrono::milliseconds timeout) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  asio::thread_pool pool_{2};
  RedisListener listener_;
  std::future<std::string> done_;
};

// ---- against the real notification server ----------------------------------------------------

class ListenerTest : public odtest::OdstoreTest {
 protected:
  odtest::RedisServer::Options server_options() override {
    auto options = odtest::odstore_server_options("nodeherald");
    options.modules.push_back({CHANGECAST_MODULE_PATH, {}});
    return options;
  }

  void SetUp() override {
    OdstoreTest::SetUp();
    add_object(kHeartbeat, ObjectKind::record(), {def(1, std::uint32_t{0})});
    add_object(kBaudrate, ObjectKind::record(), {def(1, std::uint32_t{250000})});
    add_object(kNodeId, ObjectKind::record(), {def(1, std::uint8_t{1})});
    add_object(kErrorField, ObjectKind::record(), {def(1, std::uint32_t{0})});
    add_object(kTpdoParameter, ObjectKind::record(),
               {def(1, std::uint32_t{0x181}), def(5, std::uint16_t{0})});
    add_object(kTpdoMapping, ObjectKind::record(),
               {def(1, std::uint32_t{kMapsA}), def(2, std::uint32_t{kMapsNodeId})});
    for (const char* key : {"Process/A", "Process/B", "Process/C"})
      add_object(key, ObjectKind::record(), {def(1, std::uint32_t{0})});

    run_.emplace(cache_, server_->socket_path());
    daemon_a_ = run_->listener().subscribe();
    daemon_b_ = run_->listener().subscribe();
    // The listener reads the settings it follows (GET_SUBINDEX_HASH, which nothing here sends)
    // once its subscription is sent; the server has taken that up once it takes one of ours
    // sent later. A change of a followed key then comes through.
    const long long reads = odtest::command_calls(*client_, "GET_SUBINDEX_HASH");
    run_->start();
    ASSERT_TRUE(wait_until(
        [&] { return odtest::command_calls(*client_, "GET_SUBINDEX_HASH") > reads; }, 10s));
    ASSERT_TRUE(odtest::subscriptions_taken_up(*server_));
    settle();
  }
  void TearDown() override {
    run_.reset();
    OdstoreTest::TearDown();
  }

  void set(const std::string& key, std::uint8_t s, SubindexValue value) {
    ASSERT_EQ(
        odtest::hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, value})),
        "00")
        << key << " " << int(s);
  }
  // Everything written so far is in the append-only file, where a server killed now finds it
  // (written there, not yet synced to the disk, which a killed process does not need).
  void written_to_file() {
    ASSERT_TRUE(
        wait_until([&] { return odtest::info_field(*client_, "aof_buffer_length") == "0"; }, 10s));
  }
  // Waits until the listener follows the server again after the stream was lost: it has caught
  // up and marked that, and the server has taken up the subscription sent before the catch-up.
  // Call followed_again.mark_seen() before the stream ends.
  bool followed_again() {
    return wait_until([&] { return daemon_a_.followed_again.has_changed(); }, 15s) &&
           odtest::subscriptions_taken_up(*server_);
  }
  // Everything the daemon's receivers hold now. The listener sends all of a change before it
  // routes the next one, and settle()'s mark goes to the Message channel: that channel is read
  // first, so that once the mark is taken, the other channels are read after everything the
  // changes before it sent there. Timer Cancel is marked seen only when the look found it: one
  // sent after a look that found none stays for the next look (several count as one, as they do
  // for the daemons).
  static Seen take(ListenerReceivers& daemon) {
    Seen seen;
    seen.message = drain(daemon.message);
    seen.tpdo = drain(daemon.tpdo);
    seen.emcy = drain(daemon.tpdo_emcy);
    seen.timer_cancel = daemon.timer_cancel.has_changed();
    if (seen.timer_cancel) daemon.timer_cancel.mark_seen();
    return seen;
  }
  // What both daemons got from the writes made so far: a last write, routed after them, marks
  // the end (and is left out).
  std::pair<Seen, Seen> settle() {
    const std::uint32_t mark = ++sentinel_;
    set(kHeartbeat, 1, mark);
    const Notification end = note(kHeartbeat, 1, mark);
    return {collect_until(daemon_a_, end), collect_until(daemon_b_, end)};
  }
  static Seen collect_until(ListenerReceivers& daemon, const Notification& end) {
    Seen seen;
    EXPECT_TRUE(wait_until(
        [&] {
          Seen more = take(daemon);
          seen.tpdo.insert(seen.tpdo.end(), more.tpdo.begin(), more.tpdo.end());
          seen.message.insert(seen.message.end(), more.message.begin(), more.message.end());
          seen.emcy.insert(seen.emcy.end(), more.emcy.begin(), more.emcy.end());
          seen.timer_cancel = seen.timer_cancel || more.timer_cancel;
          return std::erase(seen.message, end) == 1;
        },
        10s));
    return seen;
  }

  SharedCache cache_ = make_cache();
  std::optional<ListenerRun> run_;
  ListenerReceivers daemon_a_, daemon_b_;
  std::uint32_t sentinel_ = 0;
};

TEST_F(ListenerTest, EachKindOfChangeReachesItsChannelsOfBothDaemons) {
  struct Case {
    const char* what;
    Notification change;
    bool tpdo, message, emcy, timer_cancel;
  };
  const Case cases[] = {
      {"error field", note(kErrorField, 1, std::uint32_t{0x8130}), false, false, true, false},
      {"mapped object", note("Process/A", 1, std::uint32_t{7}), true, false, false, false},
      {"bit rate", note(kBaudrate, 1, std::uint32_t{500000}), false, true, false, false},
      {"TPDO COB-ID", note(kTpdoParameter, 1, std::uint32_t{0x182}), false, true, false, false},
      {"TPDO event timer", note(kTpdoParameter, 5, std::uint16_t{100}), false, true, false, true},
      {"node id, also mapped", note(kNodeId, 1, std::uint8_t{5}), true, true, false, false},
      {"unmapped object", note("Process/B", 1, std::uint32_t{9}), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.change.key, c.change.subindex, c.change.value);
    const auto [a, b] = settle();
    Seen expected;
    if (c.tpdo) expected.tpdo = {c.change};
    if (c.message) expected.message = {c.change};
    if (c.emcy) expected.emcy = {c.change};
    expected.timer_cancel = c.timer_cancel;
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
  }
}

TEST_F(ListenerTest,
       AnEventTimerChangeIsInTheCacheBeforeTimerCancelAndTimerCancelBeforeTheMessage) {
  // While the cache cannot be written, nobody hears of the change.
  std::promise<void> held, release;
  std::thread reader([&] {
    cache_->read([&](const CacheStorage&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  set(kTpdoParameter, 5, std::uint16_t{250});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(daemon_a_.timer_cancel.has_changed());
  EXPECT_TRUE(drain(daemon_a_.message).empty());
  release.set_value();
  reader.join();

  // Each look takes the Message channel first and then looks for Timer Cancel, so a Timer Cancel
  // sent before the message is always seen with it; the cache is read once Timer Cancel shows.
  bool cache_at_cancel = false, cancel_at_message = false, cancel_seen = false;
  std::vector<Notification> messages;
  ASSERT_TRUE(wait_until(
      [&] {
        messages = drain(daemon_a_.message);
        const bool cancelled = daemon_a_.timer_cancel.has_changed();
        if (cancelled && !cancel_seen) {
          cancel_seen = true;
          cache_at_cancel = cache_->read([](const CacheStorage& cache) {
            const auto group = cache.event_timer_groups.find(250);
            return group != cache.event_timer_groups.end() && group->second.size() == 1 &&
                   group->second[0].number == 1;
          });
        }
        if (messages.empty()) return false;
        cancel_at_message = cancelled;
        return true;
      },
      5s, 1ms));
  EXPECT_EQ(messages, std::vector{note(kTpdoParameter, 5, std::uint16_t{250})});
  EXPECT_TRUE(cancel_at_message);
  EXPECT_TRUE(cache_at_cancel);
}

TEST_F(ListenerTest, AfterAMappingChangeTheNewObjectIsFollowedAndTheOldOneDropped) {
  // TPDO 1's first entry moves from Process/A to Process/C.
  set(kTpdoMapping, 1, kMapsC);
  {
    const auto [a, b] = settle();
    EXPECT_EQ(a.message, std::vector{note(kTpdoMapping, 1, kMapsC)});
    EXPECT_EQ(b, a);
  }
  EXPECT_EQ(cache_->read([](const CacheStorage& c) { return c.tpdos[1].mapping[0].key; }),
            "Process/C");

  // The new object is subscribed on the same connection, before the listener routes anything
  // written after the mapping (the mark of settle() above): once the server has taken that
  // subscription up, every write of the new object arrives once, and the object no longer
  // mapped is dropped.
  ASSERT_TRUE(odtest::subscriptions_taken_up(*server_));
  set("Process/C", 1, std::uint32_t{5});
  set("Process/A", 1, std::uint32_t{77});
  const auto [a, b] = settle();
  Seen expected;
  expected.tpdo = {note("Process/C", 1, std::uint32_t{5})};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

TEST_F(ListenerTest, AfterTheServerRestartsChangesAreFollowedAgain) {
  std::uint32_t bitrate = 250000;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "kill -9" : "shutdown");
    ASSERT_NO_FATAL_FAILURE(written_to_file());
    daemon_a_.followed_again.mark_seen();
    if (killed) {
      server_->kill(SIGKILL);
      server_->start();
    } else {
      server_->restart();
    }
    client_->reconnect();
    ASSERT_TRUE(followed_again()) << "the listener did not follow the restarted server";
    take(daemon_a_);
    take(daemon_b_);
    // One write, once the listener follows again.
    bitrate += 1000;
    set(kBaudrate, 1, bitrate);
    std::vector<Notification> messages;
    EXPECT_TRUE(wait_until(
        [&] {
          for (auto& n : drain(daemon_a_.message)) messages.push_back(std::move(n));
          return !messages.empty();
        },
        10s))
        << "the bit rate was not followed after the restart";
    EXPECT_EQ(messages, std::vector{note(kBaudrate, 1, bitrate)});
  }
  EXPECT_FALSE(run_->outcome(0ms));
}

TEST_F(ListenerTest, WhatChangedWhileNobodyListenedIsRoutedAsSettingsOnly) {
  ASSERT_NO_FATAL_FAILURE(written_to_file());
  // The server comes back without the notification module: the listener waits for it.
  const auto load_changecast = server_->leave_out_module("libchangecast");
  ASSERT_TRUE(load_changecast);
  server_->restart();
  client_->reconnect();
  set(kNodeId, 1, std::uint8_t{7});            // a setting that a TPDO also maps
  set(kTpdoParameter, 5, std::uint16_t{250});  // the event timer
  set("Process/A", 1, std::uint32_t{3});       // a TPDO event
  set(kErrorField, 1, std::uint32_t{0x8130});  // an emergency
  ASSERT_TRUE(client_->command(*load_changecast).is_status());

  Seen seen;
  ASSERT_TRUE(wait_until(
      [&] {
        const Seen more = take(daemon_a_);
        seen.tpdo.insert(seen.tpdo.end(), more.tpdo.begin(), more.tpdo.end());
        seen.message.insert(seen.message.end(), more.message.begin(), more.message.end());
        seen.emcy.insert(seen.emcy.end(), more.emcy.begin(), more.emcy.end());
        seen.timer_cancel = seen.timer_cancel || more.timer_cancel;
        return seen.message.size() >= 2;
      },
      15s))
      << ::testing::PrintToString(seen);
  // Subscribed anew before catching up; the server takes the subscription up a moment later.
  ASSERT_TRUE(odtest::subscriptions_taken_up(*server_));
  const auto rest = settle().first;
  seen.tpdo.insert(seen.tpdo.end(), rest.tpdo.begin(), rest.tpdo.end());
  seen.emcy.insert(seen.emcy.end(), rest.emcy.begin(), rest.emcy.end());
  seen.message.insert(seen.message.end(), rest.message.begin(), rest.message.end());
  EXPECT_EQ(seen.message, (std::vector{note(kNodeId, 1, std::uint8_t{7}),
                                       note(kTpdoParameter, 5, std::uint16_t{250})}));
  EXPECT_TRUE(seen.timer_cancel);
  EXPECT_TRUE(seen.tpdo.empty()) << ::testing::PrintToString(seen.tpdo);
  // At most the trigger's own return to 0 reaches the emergency channel.
  for (const Notification& n : seen.emcy) EXPECT_EQ(n, note(kErrorField, 1, std::uint32_t{0}));
  EXPECT_TRUE(
      cache_->read([](const CacheStorage& c) { return c.event_timer_groups.contains(250); }));
  // The emergency written meanwhile is not raised, and its trigger is back at 0.
  EXPECT_TRUE(
      wait_until([&] { return odtest::value_text(*client_, kErrorField, 1) == "Uint32(0)"; }, 10s));
}

TEST(ListenerConnectTest, FailingToConnectEndsTheListenerWithTheSystemsText) {
  // A socket file nobody listens on: bound, never listening. The file of a run before this one
  // is removed first.
  const std::string stale = "/tmp/stale.sock";
  unlink(stale.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const std::string prefix = "Internal error occured while creating a database connection. ";
  const struct {
    std::string path, text;
  } cases[] = {
      {"/tmp/missing.sock", prefix + "No such file or directory (os error 2), entity not found"},
      {stale, prefix + "Connection refused (os error 111), connection refused"},
  };
  for (const auto& c : cases) {
    ListenerRun run(make_cache(), "/tmp/no-server.sock", c.path);
    run.start();
    EXPECT_EQ(run.outcome(5s), c.text);
  }
  close(fd);
  unlink(stale.c_str());
}

TEST(ListenerConnectTest, AServerOfAnotherUserIsRefused) {
  // A process running as nobody, listening on a socket path of its own.
  const std::string path = "/tmp/foreign.sock";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "socat",
           ("UNIX-LISTEN:" + path + ",fork,mode=777").c_str(), "EXEC:cat", nullptr);
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return access(path.c_str(), F_OK) == 0; }, 5s));
  ListenerRun run(make_cache(), "/tmp/no-server.sock", path);
  run.start();
  const auto outcome = run.outcome(5s);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->starts_with("Refusing the change notification socket /tmp/foreign.sock"))
      << *outcome;
}

// ---- against a scripted notification server ---------------------------------------------------

// Serves one client on a socket path: reads its subscription requests and sends batches made up
// by the test. Every wait gives up after a few seconds.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string path) : path_(std::move(path)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    unlink(path_.c_str());
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 1) != 0)
      ADD_FAILURE() << "cannot serve " << path_ << ": " << std::strerror(errno);
  }
  ~ScriptedServer() {
    hang_up();
    close(listen_fd_);
    unlink(path_.c_str());
  }

  bool accept_client() {
    if (!readable(listen_fd_)) return false;
    client_fd_ = accept(listen_fd_, nullptr, nullptr);
    return client_fd_ >= 0;
  }
  // The next subscription request, or nothing when none came.
  std::optional<std::vector<std::string>> subscription() {
    for (;;) {
      auto decoded = changecast::decode_subscription(received_);
      if (auto* keys = std::get_if<std::vector<std::string>>(&decoded)) return std::move(*keys);
      if (!std::holds_alternative<changecast::NeedMore>(decoded)) return std::nullopt;
      if (!readable(client_fd_)) return std::nullopt;
      char chunk[1024];
      const ssize_t n = read(client_fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether a client is waiting to be accepted within `timeout`.
  bool connection_pending(std::chrono::milliseconds timeout) {
    return readable(listen_fd_, timeout);
  }
  // Whether anything more came from the client within `timeout`.
  bool silent_for(std::chrono::milliseconds timeout) {
    return received_.empty() && !readable(client_fd_, timeout);
  }
  void send_batch(const std::vector<Notification>& batch) {
    std::vector<odstore::NotificationRef> records;
    for (const auto& n : batch) records.push_back(std::make_shared<const Notification>(n));
    std::string bytes;
    changecast::encode_batch(bytes, records.data(), records.size());
    ASSERT_EQ(write(client_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void hang_up() {
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -1;
  }

 private:
  static bool readable(int fd, std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  std::string path_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::string received_;
};

// The scripted notification server beside a real Redis server without any followed object.
class ScriptedListenerTest : public odtest::OdstoreTest {
 protected:
  void start(SharedCache cache) {
    cache_ = cache;
    run_.emplace(std::move(cache), server_->socket_path(), kPath);
    daemon_ = run_->listener().subscribe();
    run_->start();
    ASSERT_TRUE(notifier_.accept_client());
  }
  void TearDown() override {
    run_.reset();
    OdstoreTest::TearDown();
  }

  static constexpr const char* kPath = "/tmp/scripted.sock";
  ScriptedServer notifier_{kPath};
  SharedCache cache_;
  std::optional<ListenerRun> run_;
  ListenerReceivers daemon_;
};

TEST_F(ScriptedListenerTest, AMappingChangeInsideABatchSubscribesTheNewObjectAndRoutesTheRest) {
  start(make_cache());
  const auto first = notifier_.subscription();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::set<std::string>(first->begin(), first->end()),
            (std::set<std::string>{kHeartbeat, kBaudrate, kNodeId, kErrorField, kTpdoParameter,
                                   kTpdoMapping, "Process/A"}));

  // TPDO 1's second entry moves from the node id to Process/C; the same batch goes on with a
  // write of Process/C, of the node id (now a setting only), an error and a bit rate.
  const std::vector<Notification> batch = {
      note(kTpdoMapping, 2, kMapsC), note("Process/C", 1, std::uint32_t{3}),
      note(kNodeId, 1, std::uint8_t{9}), note(kErrorField, 1, std::uint32_t{0x1000}),
      note(kBaudrate, 1, std::uint32_t{125000})};
  notifier_.send_batch(batch);

  // Only the newly mapped object is subscribed, on the same connection.
  EXPECT_EQ(notifier_.subscription(), std::vector<std::string>{"Process/C"});
  Seen seen;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& n : drain(daemon_.tpdo)) seen.tpdo.push_back(n);
        for (auto& n : drain(daemon_.message)) seen.message.push_back(n);
        for (auto& n : drain(daemon_.tpdo_emcy)) seen.emcy.push_back(n);
        return seen.message.size() == 3 && seen.tpdo.size() == 1 && seen.emcy.size() == 1;
      },
      10s));
  EXPECT_EQ(seen.message, (std::vector{batch[0], batch[2], batch[4]}));
  EXPECT_EQ(seen.tpdo, std::vector{batch[1]});
  EXPECT_EQ(seen.emcy, std::vector{batch[3]});
  EXPECT_EQ(cache_->read([](const CacheStorage& c) { return c.tpdos[1].mapping[1].key; }),
            "Process/C");

  // Each key is subscribed once per connection: mapping Process/B subscribes it, mapping
  // Process/C again subscribes nothing.
  notifier_.send_batch({note(kTpdoMapping, 2, kMapsB)});
  EXPECT_EQ(notifier_.subscription(), std::vector<std::string>{"Process/B"});
  notifier_.send_batch({note(kTpdoMapping, 2, kMapsC)});
  // Watched once the listener has passed the change on (it subscribes right after that).
  std::size_t messages = 0;
  EXPECT_TRUE(wait_until([&] { return (messages += drain(daemon_.message).size()) == 2; }, 10s));
  EXPECT_TRUE(notifier_.silent_for(300ms));
}

TEST_F(ScriptedListenerTest, AnEmptyKeyMapIsStillSubscribed) {
  start(std::make_shared<common::RwLocked<CacheStorage>>());
  EXPECT_EQ(notifier_.subscription(), std::vector<std::string>{});
}

TEST_F(ScriptedListenerTest, TheEndOfTheStreamIsLoggedOnceThenEveryKeyIsSubscribedAgain) {
  unit::CapturedLog log("nodeherald=info");
  start(make_cache());
  const auto first = notifier_.subscription();
  ASSERT_TRUE(first);
  notifier_.send_batch({note(kBaudrate, 1, std::uint32_t{1000000})});
  ASSERT_TRUE(wait_until([&] { return daemon_.message.try_receive().has_value(); }, 10s));
  // Meanwhile in the dictionary: the bit rate as notified, a new node id, an emergency.
  add_object(kBaudrate, ObjectKind::record(), {def(1, std::uint32_t{1000000})});
  add_object(kNodeId, ObjectKind::record(), {def(1, std::uint8_t{9})});
  add_object(kErrorField, ObjectKind::record(), {def(1, std::uint32_t{0x1000})});
  notifier_.hang_up();

  ASSERT_TRUE(notifier_.accept_client());
  const auto again = notifier_.subscription();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::set<std::string>(again->begin(), again->end()),
            std::set<std::string>(first->begin(), first->end()));
  // Only the node id changed from what the daemons run with.
  std::vector<Notification> messages;
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& n : drain(daemon_.message)) messages.push_back(n);
        return !messages.empty();
      },
      10s));
  EXPECT_TRUE(notifier_.silent_for(300ms));
  for (auto& n : drain(daemon_.message)) messages.push_back(n);
  EXPECT_EQ(messages, std::vector{note(kNodeId, 1, std::uint8_t{9})});
  EXPECT_TRUE(drain(daemon_.tpdo_emcy).empty());
  EXPECT_TRUE(drain(daemon_.tpdo).empty());
  EXPECT_FALSE(run_->outcome(0ms));

  run_.reset();
  std::vector<std::string> errors, infos;
  for (const auto& line : log.lines_of("nodeherald::redis_listener")) {
    if (line.starts_with("ERROR")) errors.push_back(line);
    if (line.find("followed again") != std::string::npos && line.starts_with("INFO"))
      infos.push_back(line);
  }
  EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(infos.size(), 1u) << ::testing::PrintToString(log.lines());
  const auto received = log.lines_of("nodeherald::redis_listener").at(1);
  EXPECT_NE(received.find(R"(Received event - [("CANopen/Baudrate", 1, Uint32(1000000))])"),
            std::string::npos)
      << received;
}

}  // namespace
