/*
 * Wraps a blocking hiredis connection, over a Unix socket or TCP, in RedisClient, which hands back
 * Reply values copied out of hiredis's reply trees. connect retries until a deadline and throws
 * when it runs out. After that, command sends one command and waits for its answer, while append
 * queues commands and each get_reply reads one answer in order. A lost or missing connection comes
 * back as an error Reply whose text starts with "connection lost", not as an exception. The file
 * also holds hex and unhex for byte strings, and parse_aof_commands, which splits append-only-file
 * text into argument lists.
 */
#include "support/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {

// These asserts let convert copy hiredis's type code straight into Reply::type without translating
// it.
static_assert(Reply::kString == REDIS_REPLY_STRING);
static_assert(Reply::kArray == REDIS_REPLY_ARRAY);
static_assert(Reply::kInteger == REDIS_REPLY_INTEGER);
static_assert(Reply::kNil == REDIS_REPLY_NIL);
static_assert(Reply::kStatus == REDIS_REPLY_STATUS);
static_assert(Reply::kError == REDIS_REPLY_ERROR);

namespace {

// A server that dies mid-write must show up as a lost connection, not kill the test with SIGPIPE.
void ignore_sigpipe() {
  // call_once applies the process-wide setting once, even when several threads connect at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Splits milliseconds into seconds and microseconds; for example, 1500 ms becomes 1 s and 500000
// µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies the reply deeply, recursing into arrays element by element. Nil and unknown types keep
// only their type code.
Reply convert(const redisReply* r) {
  Reply out;
  out.type = r->type;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// Only the root is freed, and only after the copy, because freeing the root with freeReplyObject
// also frees every nested element.
Reply take(void* raw) {
  auto* r = static_cast<redisReply*>(raw);
  Reply out = convert(r);
  freeReplyObject(r);
  return out;
}

// argv points into args, so it is valid only while args lives. Passing the lengths keeps binary
// arguments and embedded NUL bytes intact.
template <typename Range>
void to_argv(const Range& args, std::vector<const char*>& argv, std::vector<size_t>& lens) {
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
}

// A quote or backslash gets a backslash in front, other printable ASCII stays as it is, and every
// other byte becomes \xHH, so a newline prints as \x0a.
void escape_into(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
}

}  // namespace

// ---- Reply ----

std::string Reply::to_string() const {
  // Nested arrays print recursively; a bulk "a" and the integer 3 print as ["a", (integer) 3].
  std::string out;
  switch (type) {
    case kString:
      out += '"';
      escape_into(out, str);
      out += '"';
      break;
    case kStatus:
      out += '+';
      escape_into(out, str);
      break;
    case kError:
      out += '-';
      escape_into(out, str);
      break;
    case kInteger:
      out += "(integer) " + std::to_string(integer);
      break;
    case kNil:
      out += "(nil)";
      break;
    case kArray:
      out += '[';
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ", ";
        out += elements[i].to_string();
      }
      out += ']';
      break;
    default:
      out += "(type " + std::to_string(type) + ")";
  }
  return out;
}

Reply Reply::error(std::string text) {
  Reply r;
  r.type = kError;
  r.str = std::move(text);
  return r;
}
Reply Reply::status(std::string text) {
  Reply r;
  r.type = kStatus;
  r.str = std::move(text);
  return r;
}
Reply Reply::bulk(std::string bytes) {
  Reply r;
  r.type = kString;
  r.str = std::move(bytes);
  return r;
}
Reply Reply::number(long long value) {
  Reply r;
  r.type = kInteger;
  r.integer = value;
  return r;
}
// A default-constructed Reply serves as the nil reply.
Reply Reply::nil() {
  return Reply{};
}
Reply Reply::array(std::vector<Reply> elements) {
  Reply r;
  r.type = kArray;
  r.elements = std::move(elements);
  return r;
}

std::ostream& operator<<(std::ostream& os, const Reply& reply) {
  return os << reply.to_string();
}

// ---- RedisClient ----

RedisClient::RedisClient(std::string unix_socket_path, std::chrono::milliseconds connect_timeout)
    : unix_path_(std::move(unix_socket_path)), endpoint_("unix:" + unix_path_) {
  connect(connect_timeout);
}

RedisClient::RedisClient(std::string host, int port, std::chrono::milliseconds connect_timeout)
    : host_(std::move(host)), port_(port), endpoint_(host_ + ":" + std::to_string(port)) {
  connect(connect_timeout);
}

RedisClient::~RedisClient() {
  close();
}

// The moved-from client is left with a null context, so its destructor and close() free nothing.
RedisClient::RedisClient(RedisClient&& other) noexcept
    : unix_path_(std::move(other.unix_path_)),
      host_(std::move(other.host_)),
      port_(other.port_),
      endpoint_(std::move(other.endpoint_)),
      command_timeout_(other.command_timeout_),
      ctx_(std::exchange(other.ctx_, nullptr)) {}

// The self-move guard matters because close() would otherwise free the very context about to be
// taken.
RedisClient& RedisClient::operator=(RedisClient&& other) noexcept {
  if (this != &other) {
    close();
    unix_path_ = std::move(other.unix_path_);
    host_ = std::move(other.host_);
    port_ = other.port_;
    endpoint_ = std::move(other.endpoint_);
    command_timeout_ = other.command_timeout_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// Each attempt is bounded by 500 ms, with 20 ms pauses between attempts. The deadline is checked
// only after a failed attempt, so a zero timeout still tries once, and the total wait can pass the
// deadline by up to one attempt.
void RedisClient::connect(std::chrono::milliseconds connect_timeout) {
  ignore_sigpipe();
  close();
  const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
  const timeval attempt_tv = to_timeval(std::chrono::milliseconds(500));
  std::string last_error = "no attempt made";
  for (;;) {
    // An empty Unix path means the client was built for TCP.
    redisContext* c = unix_path_.empty()
                          ? redisConnectWithTimeout(host_.c_str(), port_, attempt_tv)
                          : redisConnectUnixWithTimeout(unix_path_.c_str(), attempt_tv);
    if (c != nullptr && c->err == 0) {
      // The stored command timeout is reapplied on every connect, so it survives a reconnect.
      redisSetTimeout(c, to_timeval(command_timeout_));
      ctx_ = c;
      return;
    }
    // hiredis returns no context only when it cannot allocate one.
    last_error = c != nullptr ? std::string(c->errstr) : std::string("out of memory");
    if (c != nullptr) redisFree(c);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("cannot connect to redis at " + endpoint_ + ": " + last_error);
}

void RedisClient::reconnect(std::chrono::milliseconds connect_timeout) {
  connect(connect_timeout);
}

void RedisClient::close() {
  if (ctx_ != nullptr) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
}

// hiredis keeps err set after a failed read or write, so the client reports itself disconnected
// until reconnect() is called.
bool RedisClient::connected() const {
  return ctx_ != nullptr && ctx_->err == 0;
}

// Stored as well as applied, so a later connect uses it too.
void RedisClient::set_command_timeout(std::chrono::milliseconds timeout) {
  command_timeout_ = timeout;
  if (ctx_ != nullptr) redisSetTimeout(ctx_, to_timeval(timeout));
}

// Turns the context's error text into an error reply, so callers see the cause and the endpoint
// without catching anything.
Reply RedisClient::lost() const {
  if (ctx_ == nullptr) return Reply::error("connection lost: not connected to " + endpoint_);
  std::string why =
      ctx_->errstr[0] != '\0' ? std::string(ctx_->errstr) : std::string("unknown error");
  return Reply::error("connection lost: " + why + " (" + endpoint_ + ")");
}

Reply RedisClient::command(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  to_argv(args, argv, lens);
  if (!connected()) return lost();
  void* raw = redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data());
  // A null result means an I/O or protocol failure, and ctx_->err then describes it.
  if (raw == nullptr) return lost();
  return take(raw);
}

Reply RedisClient::command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  to_argv(args, argv, lens);
  if (!connected()) return lost();
  void* raw = redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (raw == nullptr) return lost();
  return take(raw);
}

// Appended commands wait in the output buffer until get_reply() flushes them, so each append needs
// exactly one get_reply() to collect its answer.
void RedisClient::append_argv(std::vector<const char*>& argv, const std::vector<size_t>& lens) {
  // A failure here leaves ctx_->err set; the following get_reply() reports it.
  if (ctx_ != nullptr)
    redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data());
}

void RedisClient::append(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  to_argv(args, argv, lens);
  append_argv(argv, lens);
}

void RedisClient::append(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  to_argv(args, argv, lens);
  append_argv(argv, lens);
}

// Once the connection is lost, every further call returns the same kind of error reply instead of
// blocking.
Reply RedisClient::get_reply() {
  if (!connected()) return lost();
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return lost();
  return take(raw);
}

// ---- helpers ----

std::string hex(std::string_view bytes) {
  // Lower-case pairs separated by single spaces, so the bytes 0x01 0xab give "01 ab"; an empty
  // input gives an empty string.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Whitespace is skipped only between pairs and digits may be either case, so "01 AB" gives 0x01
// 0xAB. "0 1" throws, because the space falls inside a pair.
std::string unhex(std::string_view text) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("unhex: bad character '" + std::string(1, c) + "' in \"" +
                                std::string(text) + "\"");
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size())
      throw std::invalid_argument("unhex: odd number of digits in \"" + std::string(text) + "\"");
    out += static_cast<char>((nibble(text[i]) << 4) | nibble(text[i + 1]));
    i += 2;
  }
  return out;
}

// Each command is a RESP array of bulk strings; for example, "*1\r\n$4\r\nPING\r\n" gives
// {{"PING"}}. Lines starting with '#' are skipped, and any malformed input throws with the byte
// offset where parsing stopped.
std::vector<std::vector<std::string>> parse_aof_commands(std::string_view aof) {
  size_t pos = 0;
  auto fail = [&](const std::string& what) {
    throw std::runtime_error("parse_aof_commands: " + what + " at offset " + std::to_string(pos));
  };
  // Reads "<prefix><decimal>\r\n".
  auto read_number = [&](char prefix) -> size_t {
    if (pos >= aof.size()) fail("unexpected end of input");
    if (aof[pos] != prefix) fail(std::string("expected '") + prefix + "'");
    ++pos;
    size_t value = 0;
    size_t digits = 0;
    while (pos < aof.size() && aof[pos] >= '0' && aof[pos] <= '9') {
      value = value * 10 + static_cast<size_t>(aof[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) fail("expected a number");
    if (aof.substr(pos, 2) != "\r\n") fail("expected CRLF after number");
    pos += 2;
    return value;
  };

  std::vector<std::vector<std::string>> commands;
  while (pos < aof.size()) {
    // A '#' is treated as an annotation only where a command would start.
    if (aof[pos] == '#') {  // annotation line
      size_t eol = aof.find('\n', pos);
      if (eol == std::string_view::npos) fail("unterminated annotation");
      pos = eol + 1;
      continue;
    }
    const size_t argc = read_number('*');
    if (argc == 0) fail("empty command");
    std::vector<std::string> args;
    args.reserve(argc);
    for (size_t i = 0; i < argc; ++i) {
      const size_t len = read_number('$');
      // Comparing the remaining size, rather than pos + len, checks that the argument and its CRLF
      // fit without adding to pos.
      if (aof.size() - pos < len + 2) fail("truncated argument");
      args.emplace_back(aof.substr(pos, len));
      pos += len;
      if (aof.substr(pos, 2) != "\r\n") fail("expected CRLF after argument");
      pos += 2;
    }
    commands.push_back(std::move(args));
  }
  return commands;
}

}  // namespace testsupport
