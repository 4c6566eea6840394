// The daemons' Redis client against a real server, over a Unix socket and over TCP: replies of
// every shape (an array spanning many reads among them), many callers sharing one pipelined
// connection with commands and pipelines, each resumed on its own executor, a server that goes
// away mid-flight, callers that give up waiting, links that break in the middle of a reply
// (against a scripted stand-in server), the connect policy's retries and reconnection in the
// background (attempts counted by the TCP stack of the test's own network namespace), commands
// sent without waiting, and a link per loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
using redis::ErrorKind;
using redis::Reply;
using testing::AnyOf;
using testing::HasSubstr;
using CommandResult = common::Result<redis::Reply, redis::Error>;
using PipelineResult = common::Result<std::vector<redis::Reply>, redis::Error>;
using ConnectResult = common::Result<void, redis::Error>;
using Commands = std::vector<std::vector<std::string>>;

constexpr auto kPatience = 30s;  // for anything that should take milliseconds
constexpr int kPort = 16379;     // TCP port of the test servers (each test binary has its own
                                 // network namespace)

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

// One pipeline whose commands the coroutine owns.
asio::awaitable<PipelineResult> pipe(redis::ConnectionPtr connection, Commands commands) {
  std::vector<std::vector<std::string_view>> views;
  for (const auto& args : commands) views.emplace_back(args.begin(), args.end());
  co_return co_await connection->pipeline(std::move(views));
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

std::string describe(const PipelineResult& r) {
  if (!r.ok()) return "error: " + r.error().message;
  std::ostringstream os;
  redis::PrintTo(redis::Reply{redis::Reply::Type::Array, {}, 0, *r}, &os);
  return os.str();
}

// Long payloads would bury a failure message.
std::string shortened(std::string text) {
  constexpr std::size_t kShown = 60;
  if (text.size() > kShown)
    text = text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
  return text;
}

// Connections this network namespace has started over TCP (a refused one counts too).
long tcp_connect_attempts() {
  std::ifstream snmp("/proc/self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    if (names.rfind("Tcp:", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ActiveOpens") return std::atol(value.c_str());
  }
  ADD_FAILURE() << "no TCP counters in /proc/self/net/snmp";
  return -1;
}

redis::Address tcp_address(int port) {
  auto address = redis::parse_url("redis://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(address.ok());
  return *address;
}

long long blocked_clients(testsupport::RedisClient& client) {
  const auto info = client.command({"INFO", "clients"}).str;
  const auto at = info.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + 16);
}

// The bytes of a command as a client writes it (RESP).
std::size_t resp_size(const std::vector<std::string>& args) {
  std::size_t size = 3 + std::to_string(args.size()).size();
  for (const auto& arg : args) size += 5 + std::to_string(arg.size()).size() + arg.size();
  return size;
}

// The bytes the server has received from the client whose last command was `command` and not
// processed yet (its query buffer); -1 without such a client.
long long unprocessed_bytes(testsupport::RedisClient& client, std::string_view command) {
  std::istringstream list(client.command({"CLIENT", "LIST"}).str);
  for (std::string line; std::getline(list, line);) {
    if (line.find(" cmd=" + std::string(command) + " ") == std::string::npos) continue;
    const auto at = line.find(" qbuf=");
    if (at != std::string::npos) return std::atoll(line.c_str() + at + 6);
  }
  return -1;
}

enum class Transport { Unix, Tcp };

void PrintTo(Transport transport, std::ostream* os) {
  *os << (transport == Transport::Tcp ? "TCP" : "Unix socket");
}

// The same behaviour over either transport: the server listens on both.
class RedisConnection : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { server_.start(); }

  redis::Address address() const {
    if (GetParam() == Transport::Tcp) return tcp_address(kPort);
    return redis::Address::unix_socket(server_.socket_path());
  }

  testsupport::RedisServer server_{{.name = "redis-client", .port = kPort}};
  asio::thread_pool pool_{4};
  redis::ConnectionPtr connection_ = redis::Connection::create(pool_.get_executor(), address());
};

INSTANTIATE_TEST_SUITE_P(Transports, RedisConnection,
                         testing::Values(Transport::Unix, Transport::Tcp), [](const auto& info) {
                           return info.param == Transport::Tcp ? "Tcp" : "Unix";
                         });

TEST_P(RedisConnection, TalksOverItsTransport) {
  const CommandResult r = run(pool_, call(connection_, {"CLIENT", "INFO"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string local = GetParam() == Transport::Tcp
                                ? "laddr=127.0.0.1:" + std::to_string(kPort) + " "
                                : "laddr=" + server_.socket_path() + ":0 ";
  EXPECT_THAT(r->str, HasSubstr(local));
}

// Bytes the protocol itself uses, a NUL and a high byte: the client must not care.
const std::string kBinary("a\0b\r\n$3\r\n*1\xff\x00z", 15);

// A list long enough that its LRANGE reply spans many reads of the connection, with elements of
// every length up to a few hundred bytes that hold the protocol's own bytes.
std::vector<std::string> long_list() {
  std::vector<std::string> elements;
  for (int i = 0; i < 3000; ++i)
    elements.push_back(std::to_string(i) + kBinary +
                       std::string(static_cast<std::size_t>(i % 301), '*'));
  return elements;
}

TEST_P(RedisConnection, DecodesEveryReplyType) {
  struct Case {
    std::vector<std::string> args;
    Reply expected;
  };
  const std::vector<std::string> elements = long_list();
  std::vector<std::string> rpush{"RPUSH", "long"};
  rpush.insert(rpush.end(), elements.begin(), elements.end());
  std::vector<Reply> listed;
  for (const auto& e : elements) listed.push_back(string(e));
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
      {rpush, integer(static_cast<long long>(elements.size()))},
      {{"LRANGE", "long", "0", "-1"}, array(listed)},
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

TEST_P(RedisConnection, EveryCallerGetsItsOwnReply) {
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

// Echoes payloads only it sends, and checks after each reply that it runs where it was started.
asio::awaitable<void> echo_in_place(redis::ConnectionPtr connection, int id, int rounds,
                                    std::function<bool()> in_place, Mismatches& out) {
  for (int i = 0; i < rounds; ++i) {
    const std::string payload = std::to_string(id) + ":" + std::to_string(i);
    std::vector<std::string> echo{"ECHO", payload};
    const CommandResult echoed = co_await call(connection, std::move(echo));
    const bool resumed_in_place = in_place();
    std::lock_guard lock(out.mutex);
    if (!echoed.ok() || *echoed != string(payload))
      out.list.push_back("echo " + payload + ": " + describe(echoed));
    if (!resumed_in_place) out.list.push_back("echo " + payload + " resumed elsewhere");
  }
}

// Callers on the connection's executor, on a strand of it, and on an io_context of their own
// thread, all at once: each is resumed on its own executor, with its own replies.
TEST_P(RedisConnection, CallersAreResumedOnTheirOwnExecutors) {
  asio::io_context own;
  auto work = asio::make_work_guard(own);
  std::thread own_thread([&] { own.run(); });
  const auto strand = asio::make_strand(pool_.get_executor());
  const auto pool = pool_.get_executor();
  Mismatches mismatches;
  std::vector<std::future<void>> done;
  for (int id = 0; id < 48; ++id) {
    asio::any_io_executor executor = pool;
    std::function<bool()> in_place = [pool] { return pool.running_in_this_thread(); };
    if (id % 3 == 1) {
      executor = strand;
      in_place = [strand] { return strand.running_in_this_thread(); };
    } else if (id % 3 == 2) {
      executor = own.get_executor();
      in_place = [&own] { return own.get_executor().running_in_this_thread(); };
    }
    done.push_back(asio::co_spawn(
        executor, echo_in_place(connection_, id, 100, std::move(in_place), mismatches),
        asio::use_future));
  }
  for (auto& f : done) wait(f);
  work.reset();
  own_thread.join();
  if (mismatches.list.size() > 10) mismatches.list.resize(10);
  EXPECT_THAT(mismatches.list, testing::IsEmpty());
}

// Rounds of a pipeline that counts on a key of its own and sets then reads a key every caller
// shares, with single commands that set the shared key in between: the read sees the caller's
// own value only if nothing came between the pipeline's commands.
asio::awaitable<void> pipeline_rounds(redis::ConnectionPtr connection, int id, int rounds,
                                      Mismatches& out) {
  const std::string counter = "pipelined:" + std::to_string(id);
  long long count = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string tag = std::to_string(id) + ":" + std::to_string(i);
    std::string payload = tag + kBinary;
    payload.resize(payload.size() + static_cast<std::size_t>(id * 211 + i * 653) % 7000, '.');
    Commands commands{{"INCR", counter},
                      {"SET", "shared", tag},
                      {"ECHO", payload},
                      {"GET", "shared"},
                      {"INCR", counter}};
    const std::vector<Reply> expected{integer(count + 1), status("OK"), string(payload),
                                      string(tag), integer(count + 2)};
    count += 2;
    const PipelineResult replies = co_await pipe(connection, std::move(commands));
    std::vector<std::string> single{"SET", "shared", "single " + tag};
    const CommandResult set = co_await call(connection, std::move(single));
    const PipelineResult empty = co_await pipe(connection, Commands{});
    std::lock_guard lock(out.mutex);
    if (!replies.ok() || replies->size() != expected.size()) {
      out.list.push_back("pipeline " + tag + ": " + shortened(describe(replies)));
    } else {
      for (std::size_t k = 0; k < expected.size(); ++k)
        if ((*replies)[k] != expected[k])
          out.list.push_back("pipeline " + tag + " reply " + std::to_string(k) + ": " +
                             shortened(describe(CommandResult((*replies)[k]))));
    }
    if (!set.ok() || *set != status("OK")) out.list.push_back("set " + tag + ": " + describe(set));
    if (!empty.ok() || !empty->empty()) out.list.push_back("empty " + tag + ": " + describe(empty));
  }
}

TEST_P(RedisConnection, PipelinesGoOutWholeAndTheirRepliesStayTogetherInOrder) {
  constexpr int kPipelining = 32;
  constexpr int kCounting = 16;
  constexpr int kRounds = 150;
  Mismatches mismatches;
  std::vector<std::future<void>> done;
  for (int id = 0; id < kPipelining; ++id)
    done.push_back(asio::co_spawn(pool_, pipeline_rounds(connection_, id, kRounds, mismatches),
                                  asio::use_future));
  for (int id = 0; id < kCounting; ++id)
    done.push_back(asio::co_spawn(pool_, count_and_echo(connection_, id, kRounds, mismatches),
                                  asio::use_future));
  for (auto& f : done) wait(f);

  EXPECT_EQ(mismatches.list.size(), 0u);
  if (mismatches.list.size() > 10) mismatches.list.resize(10);
  EXPECT_THAT(mismatches.list, testing::IsEmpty());
  auto harness = server_.client();
  for (int id = 0; id < kPipelining; ++id)
    EXPECT_EQ(harness.command({"GET", "pipelined:" + std::to_string(id)}).str,
              std::to_string(2 * kRounds));
}

TEST_P(RedisConnection, ErrorRepliesStayInTheirPipelineAndAFailedPipelineSendsNothing) {
  const PipelineResult mixed = run(
      pool_, pipe(connection_, {{"SET", "k", "v"}, {"INCR", "k"}, {"NOSUCH", "x"}, {"GET", "k"}}));
  ASSERT_TRUE(mixed.ok()) << mixed.error().message;
  EXPECT_EQ(*mixed, (std::vector<Reply>{
                        status("OK"), error("ERR value is not an integer or out of range"),
                        error("ERR unknown command 'NOSUCH', with args beginning with: 'x' "),
                        string("v")}));

  // A pipeline with an empty command is refused whole: its first command never runs.
  const PipelineResult refused = run(pool_, pipe(connection_, {{"INCR", "n"}, {}}));
  ASSERT_FALSE(refused.ok()) << describe(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidCommand);
  EXPECT_EQ(describe(run(pool_, pipe(connection_, {{"GET", "n"}, {"PING"}}))),
            describe(PipelineResult(std::vector<Reply>{nil(), status("PONG")})));
}

TEST_P(RedisConnection, ServerKilledMidFlightFailsEveryCommandThenTheNextOneReconnects) {
  ASSERT_TRUE(run(pool_, connection_->connect()).ok());
  auto harness = server_.client();
  std::vector<std::future<std::optional<CommandResult>>> in_flight;
  // A BLPOP on a list nobody fills holds back the replies of everything pipelined behind it.
  in_flight.push_back(spawn(pool_, call(connection_, {"BLPOP", "held", "0"})));
  ASSERT_TRUE(testsupport::wait_until([&] { return blocked_clients(harness) == 1; }, kPatience));
  std::size_t sent = 0;
  for (int i = 1; i < 200; ++i) {  // a deep pipeline: 200 callers waiting at once
    std::vector<std::string> args = {"INCR", "n"};
    if (i % 2 == 1) args = {"ECHO", std::to_string(i)};
    sent += resp_size(args);
    in_flight.push_back(spawn(pool_, call(connection_, args)));
  }
  std::vector<std::future<std::optional<PipelineResult>>> pipelines;
  for (int i = 0; i < 20; ++i) {
    sent += resp_size({"INCR", "n"}) + resp_size({"ECHO", "p"});
    pipelines.push_back(spawn(pool_, pipe(connection_, {{"INCR", "n"}, {"ECHO", "p"}})));
  }
  // All of them are on the link: the server holds them behind the BLPOP.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return unprocessed_bytes(harness, "blpop") == static_cast<long long>(sent); },
      kPatience))
      << unprocessed_bytes(harness, "blpop") << " of " << sent << " bytes";
  server_.kill(SIGKILL);

  std::string reason;
  for (auto& f : in_flight) {
    const CommandResult r = wait(f);
    ASSERT_FALSE(r.ok()) << describe(r);
    if (reason.empty()) reason = r.error().message;
    EXPECT_EQ(r.error().message, reason);  // one drop fails them all
    EXPECT_EQ(r.error().kind, ErrorKind::IoError);
  }
  for (auto& f : pipelines) {
    const PipelineResult r = wait(f);
    ASSERT_FALSE(r.ok()) << describe(r);
    EXPECT_EQ(r.error().message, reason);
  }
  EXPECT_THAT(reason, AnyOf("connection closed by the server", "Connection reset by peer"));

  server_.start();
  const CommandResult r = run(pool_, call(connection_, {"PING"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, status("PONG"));
}

// A caller that gives up after a moment; true when it did.
template <class T>
asio::awaitable<bool> impatient(asio::awaitable<T> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  const auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 1;
}

TEST_P(RedisConnection, CallersThatGiveUpLeaveTheOthersTheirReplies) {
  auto harness = server_.client();
  // The BLPOP goes first and holds every reply behind it until the list gets an element.
  auto blpop = spawn(pool_, impatient(call(connection_, {"BLPOP", "held", "0"})));
  ASSERT_TRUE(testsupport::wait_until([&] { return blocked_clients(harness) == 1; }, kPatience));
  auto b = spawn(pool_, impatient(call(connection_, {"ECHO", "b"})));
  auto b2 = spawn(pool_, impatient(pipe(connection_, {{"ECHO", "b2"}, {"ECHO", "b3"}})));
  auto c = spawn(pool_, call(connection_, {"ECHO", "c"}));
  asio::cancellation_signal cancel_d;
  auto d = spawn(pool_, call(connection_, {"ECHO", "d"}),
                 asio::bind_cancellation_slot(cancel_d.slot(), asio::use_future));
  auto e = spawn(pool_, call(connection_, {"ECHO", "e"}));

  EXPECT_TRUE(wait(blpop));
  EXPECT_TRUE(wait(b));
  EXPECT_TRUE(wait(b2));
  cancel_d.emit(asio::cancellation_type::terminal);
  const CommandResult gave_up = wait(d);
  ASSERT_FALSE(gave_up.ok()) << describe(gave_up);
  EXPECT_EQ(gave_up.error().message, "cancelled");
  EXPECT_EQ(gave_up.error().kind, ErrorKind::Cancelled);

  // The replies of the BLPOP, the pipeline and the ECHOs given up still come, and are dropped.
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
  EXPECT_EQ(connected.error().kind, ErrorKind::IoError);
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
    ErrorKind kind;     // and their kind
  };
  const Case cases[] = {
      {"not RESP",
       {kPing.size(), "!bogus\r\n", false},
       1,
       0,
       "protocol error",
       ErrorKind::ProtocolError},
      {"closed before replying",
       {kPing.size(), "", true},
       1,
       0,
       "connection closed by the server",
       ErrorKind::IoError},
      {"closed after one of two replies",
       {2 * kPing.size(), "+PONG\r\n", true},
       2,
       1,
       "connection closed by the server",
       ErrorKind::IoError},
      {"closed in the middle of a reply",
       {2 * kPing.size(), "+PONG\r\n$5\r\nhel", true},
       2,
       1,
       "connection closed by the server",
       ErrorKind::IoError},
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
        EXPECT_EQ(r.error().kind, c.kind);
      }
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(describe(run(pool, call(connection, {"PING"}))), describe(status("PONG")));
  }
}

TEST(RedisCommand, EmptyCommandsAndPipelinesNeverReachTheServer) {
  asio::thread_pool pool(1);
  const auto connection = redis::Connection::create(pool.get_executor(), "/tmp/nowhere.sock");
  const CommandResult r = run(pool, connection->command({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "empty command");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidCommand);
  // Nothing to send: no server needed.
  const PipelineResult none = run(pool, connection->pipeline({}));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST(RedisLink, LinkThatBreaksMidPipelineFailsItWholeAndTheNextPipelineReconnects) {
  const std::string kPing = "*1\r\n$4\r\nPING\r\n";
  asio::thread_pool pool(2);
  // Two of three replies, then the server hangs up; the next link answers everything.
  ScriptedServer server("/tmp/scripted.sock", {{3 * kPing.size(), "+PONG\r\n+PONG\r\n", true},
                                               {3 * kPing.size(), "+A\r\n+B\r\n+C\r\n", false}});
  const auto connection = redis::Connection::create(pool.get_executor(), "/tmp/scripted.sock");

  const PipelineResult broken = run(pool, pipe(connection, {{"PING"}, {"PING"}, {"PING"}}));
  ASSERT_FALSE(broken.ok()) << describe(broken);
  EXPECT_EQ(broken.error().message, "connection closed by the server");
  EXPECT_EQ(broken.error().kind, ErrorKind::IoError);
  EXPECT_EQ(describe(run(pool, pipe(connection, {{"PING"}, {"PING"}, {"PING"}}))),
            describe(PipelineResult(std::vector<Reply>{status("A"), status("B"), status("C")})));
}

// Connect policies against 127.0.0.1, where attempts show in the namespace's TCP counters.

TEST(RedisConnect, UnreachableServerGetsOneAttemptPlusTheRetriesAndTheLastError) {
  struct Case {
    unsigned retries;
    std::chrono::milliseconds base_delay;
    std::chrono::milliseconds least_wait;  // random waits summing to less: a 1 in 80000 chance
  };
  const Case cases[] = {{0, 100ms, 0ms}, {3, 30ms, 5ms}, {6, 1ms, 0ms}};
  asio::thread_pool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE("retries " + std::to_string(c.retries));
    const auto connection = redis::Connection::create(
        pool.get_executor(), tcp_address(kPort),
        redis::ConnectPolicy{.retries = c.retries, .base_delay = c.base_delay});

    long before = tcp_connect_attempts();
    const auto started = std::chrono::steady_clock::now();
    const ConnectResult connected = run(pool, connection->connect());
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message,
              "cannot connect to 127.0.0.1:" + std::to_string(kPort) + ": Connection refused");
    EXPECT_EQ(connected.error().kind, ErrorKind::IoError);
    EXPECT_EQ(tcp_connect_attempts() - before, 1 + c.retries);
    // Before retry k at most base × 2^k: 2 × base × (2^retries - 1) in all, plus the attempts and
    // the timers' lateness: at most 11 ms more with a build on every core beside the tests.
    EXPECT_LT(waited, 2 * c.base_delay * ((1 << c.retries) - 1) + 1s);
    EXPECT_GE(waited, c.least_wait);

    // A command makes a round of attempts of its own.
    before = tcp_connect_attempts();
    const CommandResult commanded = run(pool, call(connection, {"PING"}));
    ASSERT_FALSE(commanded.ok());
    EXPECT_EQ(commanded.error().message, connected.error().message);
    EXPECT_EQ(tcp_connect_attempts() - before, 1 + c.retries);
  }
}

TEST(RedisConnect, RetriesReachAServerThatComesUpLate) {
  asio::thread_pool pool(2);
  testsupport::RedisServer server({.name = "late-tcp", .port = kPort});
  const auto connection =
      redis::Connection::create(pool.get_executor(), tcp_address(kPort),
                                redis::ConnectPolicy{.retries = 12, .base_delay = 20ms});
  const long before = tcp_connect_attempts();
  auto connected = spawn(pool, connection->connect());
  ASSERT_TRUE(
      testsupport::wait_until([&] { return tcp_connect_attempts() > before + 1; }, kPatience));
  server.start();
  const ConnectResult r = wait(connected);
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(describe(run(pool, call(connection, {"PING"}))), describe(status("PONG")));
}

long connected_clients(testsupport::RedisClient& client) {
  const auto info = client.command({"INFO", "clients"}).str;
  const auto at = info.find("connected_clients:");
  return at == std::string::npos ? -1 : std::atol(info.c_str() + at + 18);
}

// Reconnection in the background: long rounds (12 retries from 20 ms), so that a round outlasts
// a server restart.
TEST(RedisReconnect, LostLinkIsMadeAgainAtOnceAndCommandsMeanwhileWaitForIt) {
  asio::thread_pool pool(2);
  testsupport::RedisServer server({.name = "reconnect", .port = kPort});
  server.start();
  const auto connection = redis::Connection::create(
      pool.get_executor(), tcp_address(kPort),
      redis::ConnectPolicy{.retries = 12, .base_delay = 20ms, .reconnect_in_background = true});
  ASSERT_TRUE(run(pool, connection->connect()).ok());

  // The server drops the link: a new one comes without any command asking for it.
  auto harness = server.client();
  long before = tcp_connect_attempts();
  EXPECT_EQ(harness.command({"CLIENT", "KILL", "TYPE", "normal"}), testsupport::Reply::number(1));
  EXPECT_TRUE(
      testsupport::wait_until([&] { return tcp_connect_attempts() == before + 1; }, kPatience));
  EXPECT_TRUE(testsupport::wait_until([&] { return connected_clients(harness) == 2; }, kPatience));
  EXPECT_EQ(describe(run(pool, call(connection, {"PING"}))), describe(status("PONG")));

  // The server goes away: a command during the outage waits for the connection that the client
  // keeps trying to make, and is answered once the server is back. Attempts count from the end
  // of the process (kill() reaps it): one made while it was dying may still be taken by its
  // listening socket and then broken, failing what was written on it meanwhile.
  server.kill(SIGKILL);
  before = tcp_connect_attempts();
  ASSERT_TRUE(testsupport::wait_until([&] { return tcp_connect_attempts() > before; }, kPatience));
  auto waiting = spawn(pool, call(connection, {"PING"}));
  auto waiting_pipeline = spawn(pool, pipe(connection, {{"ECHO", "a"}, {"ECHO", "b"}}));
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  server.start();
  EXPECT_EQ(describe(wait(waiting)), describe(status("PONG")));
  EXPECT_EQ(describe(wait(waiting_pipeline)),
            describe(PipelineResult(std::vector<Reply>{string("a"), string("b")})));
}

TEST(RedisReconnect, ServerGoneForGoodFailsWaitingCommandsAndTheNextCommandTriesAgain) {
  constexpr unsigned kRetries = 3;
  asio::thread_pool pool(2);
  testsupport::RedisServer server({.name = "gone", .port = kPort});
  server.start();
  const auto connection = redis::Connection::create(
      pool.get_executor(), tcp_address(kPort),
      redis::ConnectPolicy{
          .retries = kRetries, .base_delay = 20ms, .reconnect_in_background = true});
  ASSERT_TRUE(run(pool, connection->connect()).ok());

  // Attempts count from the end of the process, as above.
  server.kill(SIGKILL);
  long before = tcp_connect_attempts();
  ASSERT_TRUE(testsupport::wait_until([&] { return tcp_connect_attempts() > before; }, kPatience));
  const std::string refused =
      "cannot connect to 127.0.0.1:" + std::to_string(kPort) + ": Connection refused";
  const CommandResult meanwhile = run(pool, call(connection, {"PING"}));
  ASSERT_FALSE(meanwhile.ok()) << describe(meanwhile);
  EXPECT_EQ(meanwhile.error().message, refused);
  EXPECT_EQ(meanwhile.error().kind, ErrorKind::IoError);

  // Each later command makes one more round, and the client recovers once the server is back.
  before = tcp_connect_attempts();
  const PipelineResult next = run(pool, pipe(connection, {{"PING"}, {"PING"}}));
  ASSERT_FALSE(next.ok()) << describe(next);
  EXPECT_EQ(next.error().message, refused);
  EXPECT_EQ(tcp_connect_attempts() - before, 1 + kRetries);
  server.start();
  EXPECT_EQ(describe(run(pool, call(connection, {"PING"}))), describe(status("PONG")));
}

}  // namespace

namespace {

// A loop of its own on a thread of its own, as each thread of the daemons' runtime has.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, optional_of(std::move(task)), asio::use_future);
    return wait(future);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// What the callback of a sent command saw.
struct SentReply {
  CommandResult result;
  bool on_its_executor = false;
};

TEST_P(RedisConnection, SentCommandsKeepTheirPlaceAmongAwaitedOnesAndTheirCallbacksGetTheReplies) {
  Loop loop;
  std::mutex mutex;
  std::vector<SentReply> sent;
  const auto collect = [&](asio::any_io_executor executor) {
    return [&, executor](CommandResult result) {
      std::lock_guard lock(mutex);
      sent.push_back(
          {std::move(result),
           executor.target<asio::io_context::executor_type>()->running_in_this_thread()});
    };
  };
  const auto body = [&]() -> asio::awaitable<CommandResult> {
    const auto executor = co_await asio::this_coro::executor;
    const std::array<std::string_view, 3> push_a{"RPUSH", "sent", "a"};
    connection_->send(push_a, executor, collect(executor));
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(sent.empty()) << "a callback ran inside send()";
    }
    std::vector<std::string> push_b{"RPUSH", "sent", "b"};
    const CommandResult b = co_await call(connection_, std::move(push_b));
    EXPECT_EQ(describe(b), describe(CommandResult(integer(2))));
    const std::array<std::string_view, 3> push_c{"RPUSH", "sent", "c"};
    connection_->send(push_c, executor, collect(executor));
    const std::array<std::string_view, 2> wrong_type{"INCR", "sent"};
    connection_->send(wrong_type, executor, collect(executor));
    connection_->send(std::span<const std::string_view>{}, executor, collect(executor));
    std::vector<std::string> range{"LRANGE", "sent", "0", "-1"};
    co_return co_await call(connection_, std::move(range));
  };
  const CommandResult list = loop.run<CommandResult>(body());
  EXPECT_EQ(describe(list),
            describe(CommandResult(array({string("a"), string("b"), string("c")}))));

  // Every reply is in before the LRANGE's: they came in order on the same link, and each
  // callback ran before the LRANGE's caller went on.
  {
    std::lock_guard lock(mutex);
    std::vector<std::string> answered;
    for (const auto& s : sent)
      if (s.result.ok()) answered.push_back(describe(s.result));
    EXPECT_THAT(answered,
                testing::ElementsAre(describe(CommandResult(integer(1))),
                                     describe(CommandResult(integer(3))), HasSubstr("WRONGTYPE")));
  }
  // The empty command never reached the server; its failure came through the executor all the
  // same, deferred while the body ran, so it may queue behind the LRANGE's reply: one more turn
  // of the loop lets it through.
  loop.run<bool>([]() -> asio::awaitable<bool> { co_return true; }());
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> seen;
  for (const auto& s : sent) {
    EXPECT_TRUE(s.on_its_executor);
    seen.push_back(s.result.ok() ? describe(s.result) : "failed");
  }
  EXPECT_THAT(seen, testing::UnorderedElementsAre(describe(CommandResult(integer(1))),
                                                  describe(CommandResult(integer(3))),
                                                  HasSubstr("WRONGTYPE"), "failed"));
}

TEST(RedisLinks, WithALinkPerLoopEachLoopTalksOverItsOwnLinkElseAllShareOne) {
  testsupport::RedisServer server({.name = "redis-links"});
  server.start();
  for (const bool per_loop : {false, true}) {
    SCOPED_TRACE(per_loop ? "a link per loop" : "one link");
    Loop own, a, b;
    auto connection =
        redis::Connection::create(own.executor(), redis::Address::unix_socket(server.socket_path()),
                                  redis::ConnectPolicy{.link_per_loop = per_loop});
    // The server's id of the link a loop's commands go over, asked twice in a row.
    const auto ids_of = [&](Loop& loop) {
      const auto ask = [&]() -> asio::awaitable<std::vector<long long>> {
        std::vector<long long> ids;
        for (int i = 0; i < 2; ++i) {
          std::vector<std::string> client_id{"CLIENT", "ID"};
          const CommandResult id = co_await call(connection, std::move(client_id));
          ids.push_back(id.ok() && id->type == Reply::Type::Integer ? id->integer : -1);
        }
        co_return ids;
      };
      return loop.run<std::vector<long long>>(ask());
    };
    const auto from_own = ids_of(own);
    const auto from_a = ids_of(a);
    const auto from_b = ids_of(b);
    const auto from_a_again = ids_of(a);
    for (const auto* ids : {&from_own, &from_a, &from_b, &from_a_again}) {
      ASSERT_EQ(ids->size(), 2u);
      EXPECT_GT((*ids)[0], 0);
      EXPECT_EQ((*ids)[0], (*ids)[1]);
    }
    EXPECT_EQ(from_a, from_a_again);
    if (per_loop) {
      EXPECT_NE(from_own[0], from_a[0]);
      EXPECT_NE(from_own[0], from_b[0]);
      EXPECT_NE(from_a[0], from_b[0]);
    } else {
      EXPECT_EQ(from_own, from_a);
      EXPECT_EQ(from_own, from_b);
    }
  }
}

}  // namespace
