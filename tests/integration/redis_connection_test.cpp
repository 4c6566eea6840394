// The daemons' Redis client against a real server: replies of every shape, many callers sharing
// one pipelined connection, a server that goes away mid-flight, callers that give up waiting,
// and links that break in the middle of a reply (against a scripted stand-in server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/redis/connection.hpp"
#include "support/redis_server.hpp"

namespace redis {
// Readable replies in failure messages.
void PrintTo(const Reply& r, std::ostream* os) {
  switch (r.type) {
    case Reply::Type::String:
      *os << '"' << testsupport::hex(r.str) << '"';
      break;
    case Reply::Type::Status:
      *os << '+' << r.str;
      break;
    case Reply::Type::Error:
      *os << '-' << r.str;
      break;
    case Reply::Type::Integer:
      *os << "(integer) " << r.integer;
      break;
    case Reply::Type::Nil:
      *os << "(nil)";
      break;
    case Reply::Type::Array:
      *os << '[';
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i > 0) *os << ", ";
        PrintTo(r.elements[i], os);
      }
      *os << ']';
      break;
  }
}
}  // namespace redis

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Reply;
using testing::AnyOf;
using testing::HasSubstr;
using CommandResult = odstore::Result<redis::Reply, redis::Error>;
using ConnectResult = odstore::Result<void, redis::Error>;

constexpr auto kPatience = 30s;  // for anything that should take milliseconds

Reply make(Reply::Type type, std::string str = {}, long long n = 0, std::vector<Reply> e = {}) {
  Reply r;
  r.type = type;
  r.str = std::move(str);
  r.integer = n;
  r.elements = std::move(e);
  return r;
}
Reply string(std::string bytes) {
  return make(Reply::Type::String, std::move(bytes));
}
Reply status(std::string text) {
  return make(Reply::Type::Status, std::move(text));
}
Reply error(std::string text) {
  return make(Reply::Type::Error, std::move(text));
}
Reply integer(long long n) {
  return make(Reply::Type::Integer, {}, n);
}
Reply nil() {
  return make(Reply::Type::Nil);
}
Reply array(std::vector<Reply> elements) {
  return make(Reply::Type::Array, {}, 0, std::move(elements));
}

// One command whose arguments the coroutine owns.
asio::awaitable<CommandResult> call(redis::ConnectionPtr connection,
                                    std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  co_return co_await connection->command(std::move(views));
}

// co_spawn wants results it can default-construct: the spawned task hands its result over in an
// optional.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T, class Token = const asio::use_future_t<>&>
auto spawn(asio::thread_pool& pool, asio::awaitable<T> task, Token&& token = asio::use_future) {
  return asio::co_spawn(pool, optional_of(std::move(task)), std::forward<Token>(token));
}

template <class T>
T wait(std::future<T>& future) {
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "a command did not complete";
    std::abort();  // the coroutine still holds the test's objects
  }
  return future.get();
}

template <class T>
T wait(std::future<std::optional<T>>& future) {
  std::optional<T> result = wait<std::optional<T>>(future);
  return std::move(*result);
}

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  auto future = spawn(pool, std::move(task));
  return wait(future);
}

std::string describe(const CommandResult& r) {
  if (!r.ok()) return "error: " + r.error().message;
  std::ostringstream os;
  redis::PrintTo(*r, &os);
  return os.str();
}

long long blocked_clients(testsupport::RedisClient& client) {
  const auto info = client.command({"INFO", "clients"}).str;
  const auto at = info.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + 16);
}

class RedisConnection : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }

  testsupport::RedisServer server_{{.name = "redis-client"}};
  asio::thread_pool pool_{4};
  redis::ConnectionPtr connection_ =
      redis::Connection::create(pool_.get_executor(), server_.socket_path());
};

// Bytes the protocol itself uses, a NUL and a high byte: the client must not care.
const std::string kBinary("a\0b\r\n$3\r\n*1\xff\x00z", 15);

TEST_F(RedisConnection, DecodesEveryReplyType) {
  struct Case {
    std::vector<std::string> args;
    Reply expected;
  };
  const Case cases[] = {
      {{"SET", "bin", kBinary}, status("OK")},
      {{"GET", "bin"}, string(kBinary)},
      {{"ECHO", ""}, string("")},
      {{"ECHO", std::string(40000, 'x')}, string(std::string(40000, 'x'))},
      {{"GET", "missing"}, nil()},
      {{"INCRBY", "n", "-42"}, integer(-42)},
      {{"INCR", "bin"}, error("ERR value is not an integer or out of range")},
      {{"NOSUCHCOMMAND"}, error("ERR unknown command 'NOSUCHCOMMAND', with args beginning with: ")},
      {{"LRANGE", "empty", "0", "-1"}, array({})},
      {{"MGET", "bin", "missing", "n"}, array({string(kBinary), nil(), string("-42")})},
      {{"EVAL", "return {1, {'two', {3, 'four', {}}}, redis.status_reply('FINE')}", "0"},
       array({integer(1), array({string("two"), array({integer(3), string("four"), array({})})}),
              status("FINE")})},
      {{"EVAL", "return redis.error_reply('OOPS custom')", "0"}, error("OOPS custom")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandResult r = run(pool_, call(connection_, c.args));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

struct Mismatches {
  std::mutex mutex;
  std::vector<std::string> list;
};

// Counts on a key of its own and echoes payloads only it sends; their lengths vary so that
// replies straddle the reads of the connection.
asio::awaitable<void> count_and_echo(redis::ConnectionPtr connection, int id, int rounds,
                                     Mismatches& out) {
  const std::string key = "counter:" + std::to_string(id);
  for (int i = 0; i < rounds; ++i) {
    std::string payload = std::to_string(id) + ":" + std::to_string(i) + kBinary;
    payload.resize(payload.size() + static_cast<std::size_t>(id * 131 + i * 977) % 5000, '.');
    // (Argument lists are built before co_await: g++ 12 rejects braced lists inside it.)
    std::vector<std::string> incr{"INCR", key};
    std::vector<std::string> echo{"ECHO", payload};
    const CommandResult counted = co_await call(connection, std::move(incr));
    const CommandResult echoed = co_await call(connection, std::move(echo));
    std::lock_guard lock(out.mutex);
    if (!counted.ok() || *counted != integer(i + 1))
      out.list.push_back(key + " round " + std::to_string(i) + ": " + describe(counted));
    if (!echoed.ok() || *echoed != string(payload))
      out.list.push_back("echo " + std::to_string(id) + ":" + std::to_string(i) + ": " +
                         describe(echoed));
  }
}

TEST_F(RedisConnection, EveryCallerGetsItsOwnReply) {
  constexpr int kCallers = 64;
  constexpr int kRounds = 200;
  Mismatches mismatches;
  std::vector<std::future<void>> done;
  for (int id = 0; id < kCallers; ++id)
    done.push_back(asio::co_spawn(pool_, count_and_echo(connection_, id, kRounds, mismatches),
                                  asio::use_future));
  for (auto& f : done) wait(f);

  EXPECT_THAT(mismatches.list, testing::IsEmpty());
  auto harness = server_.client();
  for (int id = 0; id < kCallers; ++id)
    EXPECT_EQ(harness.command({"GET", "counter:" + std::to_string(id)}).str,
              std::to_string(kRounds));
}

TEST_F(RedisConnection, ServerKilledMidFlightFailsEveryCommandThenTheNextOneReconnects) {
  ASSERT_TRUE(run(pool_, connection_->connect()).ok());
  auto harness = server_.client();
  std::vector<std::future<std::optional<CommandResult>>> in_flight;
  // A BLPOP on a list nobody fills holds back the replies of everything pipelined behind it.
  in_flight.push_back(spawn(pool_, call(connection_, {"BLPOP", "held", "0"})));
  ASSERT_TRUE(testsupport::wait_until([&] { return blocked_clients(harness) == 1; }, 5s));
  for (int i = 1; i < 200; ++i) {  // a deep pipeline: 200 callers waiting at once
    std::vector<std::string> args = {"INCR", "n"};
    if (i % 2 == 1) args = {"ECHO", std::to_string(i)};
    in_flight.push_back(spawn(pool_, call(connection_, args)));
  }
  std::this_thread::sleep_for(200ms);  // for all of them to reach the connection
  server_.kill(SIGKILL);

  std::string reason;
  for (auto& f : in_flight) {
    const CommandResult r = wait(f);
    ASSERT_FALSE(r.ok()) << describe(r);
    if (reason.empty()) reason = r.error().message;
    EXPECT_EQ(r.error().message, reason);  // one drop fails them all
  }
  EXPECT_THAT(reason, AnyOf("connection closed by the server", "Connection reset by peer"));

  server_.start();
  const CommandResult r = run(pool_, call(connection_, {"PING"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, status("PONG"));
}

// A caller that gives up after a moment; true when it did.
asio::awaitable<bool> impatient(redis::ConnectionPtr connection, std::vector<std::string> args) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  const auto outcome = co_await (call(std::move(connection), std::move(args)) ||
                                 timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 1;
}

TEST_F(RedisConnection, CallersThatGiveUpLeaveTheOthersTheirReplies) {
  auto harness = server_.client();
  // The BLPOP goes first and holds every reply behind it until the list gets an element.
  auto blpop = spawn(pool_, impatient(connection_, {"BLPOP", "held", "0"}));
  ASSERT_TRUE(testsupport::wait_until([&] { return blocked_clients(harness) == 1; }, 5s));
  auto b = spawn(pool_, impatient(connection_, {"ECHO", "b"}));
  auto c = spawn(pool_, call(connection_, {"ECHO", "c"}));
  asio::cancellation_signal cancel_d;
  auto d = spawn(pool_, call(connection_, {"ECHO", "d"}),
                 asio::bind_cancellation_slot(cancel_d.slot(), asio::use_future));
  auto e = spawn(pool_, call(connection_, {"ECHO", "e"}));

  EXPECT_TRUE(wait(blpop));
  EXPECT_TRUE(wait(b));
  cancel_d.emit(asio::cancellation_type::terminal);
  const CommandResult gave_up = wait(d);
  ASSERT_FALSE(gave_up.ok()) << describe(gave_up);
  EXPECT_EQ(gave_up.error().message, "cancelled");

  // The replies of the BLPOP and the ECHOs given up still come, and are dropped.
  EXPECT_EQ(harness.command({"RPUSH", "held", "x"}), testsupport::Reply::number(1));
  EXPECT_EQ(describe(wait(c)), describe(string("c")));
  EXPECT_EQ(describe(wait(e)), describe(string("e")));
  EXPECT_EQ(describe(run(pool_, call(connection_, {"PING"}))), describe(status("PONG")));
  EXPECT_EQ(harness.command({"LLEN", "held"}), testsupport::Reply::number(0));
}

TEST(RedisConnect, MissingSocketFailsWithTheReasonAndANewCommandTriesAgain) {
  asio::thread_pool pool(2);
  testsupport::RedisServer server({.name = "late"});
  const auto connection = redis::Connection::create(pool.get_executor(), server.socket_path());

  const ConnectResult connected = run(pool, connection->connect());
  ASSERT_FALSE(connected.ok());
  EXPECT_THAT(connected.error().message, HasSubstr("No such file or directory"));
  EXPECT_THAT(connected.error().message, HasSubstr(server.socket_path()));
  const CommandResult commanded = run(pool, call(connection, {"PING"}));
  ASSERT_FALSE(commanded.ok());
  EXPECT_EQ(commanded.error().message, connected.error().message);

  server.start();
  EXPECT_EQ(describe(run(pool, call(connection, {"PING"}))), describe(status("PONG")));
  EXPECT_TRUE(run(pool, connection->connect()).ok());
}

// A stand-in server on a Unix socket: each accepted connection reads a number of bytes, answers
// with given bytes, then closes or stays open.
struct Exchange {
  std::size_t read_bytes;
  std::string answer;
  bool close;
};

class ScriptedServer {
 public:
  ScriptedServer(std::string path, std::vector<Exchange> script)
      : path_(std::move(path)), script_(std::move(script)) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : open_) ::close(fd);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    for (const Exchange& step : script_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::size_t got = 0;
      char buffer[4096];
      while (got < step.read_bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (!step.answer.empty() && ::write(fd, step.answer.data(), step.answer.size()) < 0) break;
      if (step.close)
        ::close(fd);
      else
        open_.push_back(fd);
    }
  }

  std::string path_;
  std::vector<Exchange> script_;
  int listener_ = -1;
  std::vector<int> open_;
  std::thread thread_;
};

TEST(RedisLink, BreakingLinkFailsWhatIsInFlightAndTheNextCommandReconnects) {
  const std::string kPing = "*1\r\n$4\r\nPING\r\n";
  struct Case {
    const char* name;
    Exchange first_link;
    int in_flight;      // PINGs sent on the first link
    int answered;       // how many of them get their PONG (the oldest ones)
    const char* error;  // text the others' errors contain
  };
  const Case cases[] = {
      {"not RESP", {kPing.size(), "!bogus\r\n", false}, 1, 0, "protocol error"},
      {"closed before replying", {kPing.size(), "", true}, 1, 0, "connection closed by the server"},
      {"closed after one of two replies",
       {2 * kPing.size(), "+PONG\r\n", true},
       2,
       1,
       "connection closed by the server"},
      {"closed in the middle of a reply",
       {2 * kPing.size(), "+PONG\r\n$5\r\nhel", true},
       2,
       1,
       "connection closed by the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::thread_pool pool(2);
    ScriptedServer server("/tmp/scripted.sock", {c.first_link, {kPing.size(), "+PONG\r\n", false}});
    const auto connection = redis::Connection::create(pool.get_executor(), "/tmp/scripted.sock");

    std::vector<std::future<std::optional<CommandResult>>> in_flight;
    for (int i = 0; i < c.in_flight; ++i)
      in_flight.push_back(spawn(pool, call(connection, {"PING"})));
    int answered = 0;
    for (auto& f : in_flight) {
      const CommandResult r = wait(f);
      if (r.ok()) {
        EXPECT_EQ(describe(r), describe(status("PONG")));
        ++answered;
      } else {
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
      }
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(describe(run(pool, call(connection, {"PING"}))), describe(status("PONG")));
  }
}

TEST(RedisCommand, EmptyCommandIsRefusedWithoutReachingTheServer) {
  asio::thread_pool pool(1);
  const auto connection = redis::Connection::create(pool.get_executor(), "/tmp/nowhere.sock");
  const CommandResult r = run(pool, connection->command({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "empty command");
}

}  // namespace
