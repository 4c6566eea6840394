// The eRPC server's pieces: the CRC against Boost.CRC, the codec's bounds, the frame reader
// (partial reads, resynchronisation after a bad header, bad bodies, closes), dispatch with its
// refusals, and the server loop on sockets: accept failures, foreign peers, and connections that
// hold the port without using it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.hpp"
#include "cyclehost/erpc/codec.hpp"
#include "cyclehost/erpc/crc16.hpp"
#include "cyclehost/erpc/frame.hpp"
#include "cyclehost/erpc/server.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Builds a whole frame around `body`: a header of erpc::kFrameHeaderSize bytes from
// encode_frame_header, then the body unchanged. The empty frame checked in ErpcCrc shows that this
// header is 6 bytes.
Bytes frame_of(const Bytes& body) {
  Bytes out(erpc::kFrameHeaderSize);
  erpc::encode_frame_header(body, out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The empty input gives 0xEF4A, which is also the initial value given to the Boost reference, so
// the CRC starts from 0xEF4A and leaves an empty input unchanged.
TEST(ErpcCrc, MatchesKnownValuesAndBoost) {
  EXPECT_EQ(erpc::crc16(Bytes{}), 0xEF4A);
  EXPECT_EQ(erpc::crc16(bytes("123456789")), 0x89AC);
  // A fixed seed keeps the random bodies, and so any failure, the same on every run.
  std::mt19937 random(7);
  for (std::size_t size : {1u, 2u, 63u, 1000u, 65535u}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // The reference is a 16-bit CRC with polynomial 0x1021 and initial value 0xEF4A, with no final
    // XOR and no bit reflection on input or output.
    boost::crc_optimal<16, 0x1021, 0xEF4A, 0, false, false> reference;
    reference.process_bytes(data.data(), data.size());
    EXPECT_EQ(erpc::crc16(data), reference.checksum()) << size;
  }
  // The empty frame: size 0, body CRC 0xEF4A.
  const Bytes empty = frame_of({});
  // The last two bytes hold the body CRC 0xEF4A with its low byte first.
  EXPECT_EQ(empty, (Bytes{0xC6, 0xF0, 0x00, 0x00, 0x4A, 0xEF}));
}

// Each case gives the codec too few bytes for what the read asks. The u32 gets 3 of its 4 bytes.
// The binary's little-endian length prefix of 5 has only 2 bytes after it, and a prefix of
// 0xFFFFFFFF has 1. The string bytes 0xC3 0x28 are not valid UTF-8. A count of 0x7FFFFFFF, read
// with 8 given to read_count, cannot fit in the 8 bytes after it.
TEST(ErpcCodec, ReadsStopAtTheEndOfTheBody) {
  struct Case {
    const char* name;
    Bytes body;
    bool (*read)(erpc::Codec&);
  };
  const Case cases[] = {
      {"u32 of 3 bytes", {1, 2, 3}, [](erpc::Codec& c) { return c.read_u32().ok(); }},
      {"u8 of nothing", {}, [](erpc::Codec& c) { return c.read_u8().ok(); }},
      {"binary longer than the body",
       {5, 0, 0, 0, 'a', 'b'},
       [](erpc::Codec& c) { return c.read_binary().ok(); }},
      {"binary of 4 GiB",
       {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       [](erpc::Codec& c) { return c.read_binary().ok(); }},
      {"string not UTF-8",
       {2, 0, 0, 0, 0xC3, 0x28},
       [](erpc::Codec& c) { return c.read_string().ok(); }},
      {"list of more elements than bytes",
       {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0},
       [](erpc::Codec& c) { return c.read_count(8).ok(); }},
  };
  for (const Case& c : cases) {
    erpc::Codec codec(c.body);
    EXPECT_FALSE(c.read(codec)) << c.name;
  }

  // The reads below walk this body in order. 7 is the u8. 78 56 34 12 read little-endian gives
  // 0x12345678. The prefix 2 is followed by "ok". The count is 1, the u32 is 9 9 9 9, and the
  // prefix 0 is an empty binary, which leaves nothing remaining.
  erpc::Codec codec(
      Bytes{7, 0x78, 0x56, 0x34, 0x12, 2, 0, 0, 0, 'o', 'k', 1, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0});
  EXPECT_EQ(*codec.read_u8(), 7);
  EXPECT_EQ(*codec.read_u32(), 0x12345678u);
  EXPECT_EQ(*codec.read_string(), "ok");
  EXPECT_EQ(*codec.read_count(8), 1u);
  EXPECT_EQ(*codec.read_u32(), 0x09090909u);
  EXPECT_EQ(codec.read_binary()->size(), 0u);
  EXPECT_EQ(codec.remaining(), 0u);

  // clear() empties the buffer, so buffer() afterwards holds only the writes below. -5 as an i32
  // becomes FB FF FF FF. "ab" becomes the prefix 2 0 0 0 and its two bytes, and true becomes the
  // single byte 1.
  codec.clear();
  codec.write_u8(1);
  codec.write_i32(-5);
  codec.write_string("ab");
  codec.write_bool(true);
  EXPECT_EQ(codec.buffer(), (Bytes{1, 0xFB, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'a', 'b', 1}));
}

// Hands out its bytes `step` at a time, then reports a close (or `error`).
class MemorySource final : public erpc::ByteSource {
 public:
  // `error` of 0 makes the end of the data look like an orderly close (read returns 0). Any other
  // value is returned negated after the data runs out, as a failing socket read would report it.
  MemorySource(Bytes data, std::size_t step, int error = 0)
      : data_(std::move(data)), step_(step), error_(error) {}
  long read(std::uint8_t* out, std::size_t size) noexcept override {
    if (position_ == data_.size()) return error_ ? -error_ : 0;
    // Each read hands over no more than the caller's room, the step, or what is left.
    const std::size_t n = std::min({size, step_, data_.size() - position_});
    std::memcpy(out, data_.data() + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }

 private:
  Bytes data_;
  std::size_t step_;
  int error_;
  std::size_t position_ = 0;
};

// The stream holds leading noise, a good frame, a frame whose body fails its CRC, one stray byte,
// a good frame, an empty frame and a good frame. Reading it in 1-byte steps, 4-byte steps and all
// at once must give the same events, so partial reads must never change what the reader reports.
TEST(ErpcFrameReader, ResynchronisesAndReportsEachFault) {
  using Event = erpc::FrameReader::Event;
  const Bytes first = bytes("first body");
  const Bytes second = bytes("second");
  Bytes bad_body = frame_of(bytes("spoilt"));
  // The last byte belongs to the body, so the header stays valid and only the body check fails.
  bad_body.back() ^= 1;
  Bytes stream = {0x13, 0x37, 0x00, 0x42, 0x99, 0x01, 0x02};  // noise before the first frame
  for (const Bytes& part :
       {frame_of(first), bad_body, Bytes{0xAA}, frame_of(second), frame_of({}), frame_of(first)})
    stream.insert(stream.end(), part.begin(), part.end());

  for (const std::size_t step : {std::size_t{1}, std::size_t{4}, stream.size()}) {
    MemorySource source(stream, step);
    erpc::FrameReader reader;
    std::vector<Event> events;
    std::vector<Bytes> bodies;
    // The loop starts from Frame only so that it runs once. It ends only on Closed, which
    // MemorySource produces once its bytes are spent.
    for (Event e = Event::Frame; e != Event::Closed;) {
      e = reader.next(source);
      events.push_back(e);
      // body() is taken right after each Frame event, before the next call to next() can reuse it.
      if (e == Event::Frame) bodies.push_back(reader.body());
    }
    // One report per resynchronisation, however many bytes it slides over.
    EXPECT_EQ(events, (std::vector<Event>{Event::HeaderMismatch, Event::Frame, Event::BodyMismatch,
                                          Event::HeaderMismatch, Event::Frame, Event::Empty,
                                          Event::Frame, Event::Closed}))
        << step;
    EXPECT_EQ(bodies, (std::vector<Bytes>{first, second, first})) << step;
  }

  // A close in the middle of a header or a body, and a failing source.
  const Bytes whole = frame_of(first);
  // A cut of 3 ends the stream inside the 6-byte header, and size - 1 ends it one byte short of
  // the body. Both must report Closed, never a frame.
  for (const std::size_t cut : {std::size_t{3}, whole.size() - 1}) {
    // The 2-byte steps make the reader collect the truncated prefix over several reads before the
    // close.
    MemorySource source(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), 2);
    erpc::FrameReader reader;
    EXPECT_EQ(reader.next(source), Event::Closed) << cut;
  }
  // The header and two body bytes arrive, then the source fails with -ECONNRESET. The reader
  // reports Failed, and error() gives the code back as the positive errno.
  MemorySource failing(Bytes(whole.begin(), whole.begin() + 8), 8, ECONNRESET);
  erpc::FrameReader reader;
  EXPECT_EQ(reader.next(failing), Event::Failed);
  EXPECT_EQ(reader.error(), ECONNRESET);
}

// Builds a request body: the u32 word, the u32 sequence (both little-endian), then any argument
// bytes. As the refusal cases below show, the word's top byte is the version, then come the
// service and the method, and the low byte is the message type. For example, 0x01010800 is version
// 1, service 1, method 8, type 0.
Bytes request(std::uint32_t word, std::uint32_t sequence, const Bytes& arguments = {}) {
  erpc::Codec codec;
  codec.write_u32(word);
  codec.write_u32(sequence);
  Bytes body = codec.buffer();
  body.insert(body.end(), arguments.begin(), arguments.end());
  return body;
}

TEST(ErpcDispatch, RunsMethodsAndRefusesTheRest) {
  std::mutex mutex;
  int calls = 0;
  erpc::Service service;
  service.mutex = &mutex;
  // Method 8 answers with a reply header and a u32 0. The first exchange and the Peer class below
  // expect exactly these bytes.
  service.methods[8] = [&](erpc::Codec& codec,
                           std::uint32_t sequence) -> erpc::Result<void, std::string> {
    EXPECT_FALSE(mutex.try_lock());  // held around the call
    ++calls;
    erpc::begin_reply(codec, 1, 8, sequence);
    codec.write_u32(0);
    return {};
  };
  // Method 9 takes one u32 argument. A short argument passes on the codec's own error text
  // ("message ends"), and a whole one is refused.
  service.methods[9] = [&](erpc::Codec& codec, std::uint32_t) -> erpc::Result<void, std::string> {
    auto value = codec.read_u32();
    if (!value) return common::fail(std::move(value).error());
    return common::fail(std::string("refused"));
  };
  // The reply is an 8-byte header, a 4-byte length prefix and kMaxBodySize zeros: 8 + 4 + 65535 =
  // 65547 bytes, which the dispatcher logs and does not send.
  service.methods[10] = [&](erpc::Codec& codec,
                            std::uint32_t sequence) -> erpc::Result<void, std::string> {
    erpc::begin_reply(codec, 1, 10, sequence);
    codec.write_binary(Bytes(erpc::kMaxBodySize, 0));
    return {};
  };

  unit::CapturedLog log("cyclehost=error");
  // On Reply, dispatch leaves the reply in the same codec that held the request.
  erpc::Codec codec(request(0x01010800, 7));
  ASSERT_EQ(erpc::dispatch(service, codec), erpc::Outcome::Reply);
  // 02 08 01 01 is the word 0x01010802 with its low byte first: version 1, service 1, method 8,
  // type 2 for a reply. After it come sequence 7 and the handler's u32 0.
  EXPECT_EQ(codec.buffer(), (Bytes{0x02, 0x08, 0x01, 0x01, 7, 0, 0, 0, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    Bytes body;
    const char* logged;
  };
  // A case with no logged text must be refused silently. The oneway call (type 1) still runs
  // method 8 but sends no reply.
  const Case cases[] = {
      {"oneway", request(0x01010801, 8), nullptr},
      {"short body", Bytes{0, 8, 1, 1, 7}, "Message of 5 bytes is shorter than its header"},
      {"version 2", request(0x02010800, 1),
       "PLC Runtime finished running with error: Invalid version"},
      {"reply type", request(0x01010802, 1),
       "PLC Runtime finished running with error: Invalid message type"},
      {"notification", request(0x01010803, 1),
       "PLC Runtime finished running with error: Invalid message type"},
      {"type 4", request(0x01010804, 1), "Invalid MessageType value: 4"},
      {"service 2", request(0x01020800, 1),
       "PLC Runtime finished running with error: Service not found"},
      {"method 16", request(0x01011000, 1), "There is no handler function with id 16"},
      {"argument past the end", request(0x01010900, 1, {1, 2}),
       "Error while calling handler with id 9: message ends"},
      {"handler error", request(0x01010900, 1, {1, 2, 3, 4}),
       "Error while calling handler with id 9: refused"},
      {"reply too large", request(0x01010A00, 1), "Reply of method 10 is 65547 bytes"},
  };
  for (const Case& c : cases) {
    erpc::Codec refused(c.body);
    EXPECT_EQ(erpc::dispatch(service, refused), erpc::Outcome::NoReply) << c.name;
  }
  // Only the invocation and the oneway call reach method 8's handler. Every refusal is decided
  // before any handler runs.
  EXPECT_EQ(calls, 2);  // the invocation and the oneway call
  const auto& lines = log.lines();
  for (const Case& c : cases) {
    if (!c.logged) continue;
    // Each expected text must appear in some ERROR line. The order of the lines is not checked.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("ERROR") && line.find(c.logged) != std::string::npos;
    })) << c.name;
  }
}

TEST(ErpcConnection, KeepAliveAndNoDelay) {
  // The address is zeroed, so the port is 0. The kernel picks a free port, and getsockname then
  // reads it back for the connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The connect completes through the listen backlog before accept runs, so one thread is enough.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int fd = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  erpc::tune_connection(fd);
  const std::pair<int, int> options[] = {
      {SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL},
      {IPPROTO_TCP, TCP_KEEPCNT}, {IPPROTO_TCP, TCP_NODELAY},  {IPPROTO_TCP, TCP_USER_TIMEOUT}};
  // The expected values, in the order of `options`: keepalive on, idle 30 s, interval 5 s, 4
  // probes, no delay on, and a user timeout of 50000 ms.
  const int expected[] = {1, 30, 5, 4, 1, 50000};
  for (std::size_t i = 0; i < std::size(options); ++i) {
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(fd, options[i].first, options[i].second, &value, &length), 0);
    // For the on/off options (expected 1) any nonzero value counts as on. The other options must
    // match exactly.
    EXPECT_EQ(value != 0 && expected[i] == 1 ? 1 : value, expected[i]) << i;
  }
  timeval send_timeout{};
  socklen_t length = sizeof send_timeout;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &length), 0);
  // Only the whole seconds of the send timeout are checked.
  EXPECT_EQ(send_timeout.tv_sec, 50);
  ::close(fd);
  ::close(client);
  ::close(listener);
}

// Runs the server loop on `listener` in a child process for `life`, while `peer` runs here; the
// lines the child logged.
std::string server_log(
    int listener, std::chrono::milliseconds life, const std::function<void()>& peer = [] {}) {
  // The child writes its log into the pipe. The parent closes its own copy of the write end, so
  // that the read loop sees end-of-file once the killed child's copy is gone.
  int out[2];
  // If the pipe cannot be made, the log is empty and every count taken from it is 0.
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    logging::install(
        {.default_level = logging::Level::Info, .filter_env = "", .directives = "cyclehost=error"});
    static const erpc::Service service;
    // The server loop here has no end of its own. The parent stops it with SIGKILL, and _Exit is
    // reached only if run() returns.
    erpc::Server(listener, service).run();
    std::_Exit(0);
  }
  ::close(out[1]);
  peer();
  // The peer runs first, and the child then gets `life` more before it is killed.
  std::this_thread::sleep_for(life);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string text;
  char buffer[4096];
  // Reads until end-of-file, which comes once the child's write end has closed at its death.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  return text;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  // The search moves on one position after each match, so overlapping matches are each counted.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(ErpcServer, FailedAcceptsArePaced) {
  // A socket that does not listen: every accept fails at once.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // accept on a socket that never listened fails with EINVAL, shown as "Invalid argument", every
  // time.
  const std::string log = server_log(socket, 450ms);
  ::close(socket);
  const std::size_t failures =
      count_of(log, "PLC Runtime finished running with error: Invalid argument");
  // From 2 to 8 failures in 450 ms: the loop must keep retrying, but it waits between attempts
  // instead of spinning.
  EXPECT_GE(failures, 2u) << log;
  EXPECT_LE(failures, 8u) << log;
}

TEST(ErpcServer, PeersOtherThanIpAreRefused) {
  char dir[] = "/tmp/erpc_unix_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strncpy copies one byte less than sun_path holds, so the zeroed last byte always ends the
  // path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  bool closed = false;
  const std::string log = server_log(listener, 100ms, [&] {
    const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The 5 s receive timeout keeps recv from blocking forever. A timeout returns -1, which leaves
    // `closed` false.
    timeval timeout{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    closed = ::recv(peer, &byte, 1, 0) == 0;
    ::close(peer);
  });
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
  EXPECT_TRUE(closed);
  // A Unix-domain peer is accepted, then refused with one "invalid argument" line and a close.
  EXPECT_EQ(count_of(log, "PLC Runtime finished running with error: invalid argument"), 1u) << log;
}

// ---- connections that hold the port without using it

// A loopback listener on a free port.
int loopback_listener(sockaddr_in& address) {
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname copies it back
  // into `address`. A failed bind returns -1.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  ::listen(listener, 4);
  return listener;
}

// A client of the test server: raw bytes out, reply frames and the server's close in.
class Peer {
 public:
  // A failed connect is recorded as a test failure, but the Peer is still built.
  explicit Peer(const sockaddr_in& address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~Peer() { ::close(fd_); }
  void send(const Bytes& bytes) {
    // MSG_NOSIGNAL makes a send on a connection the server has ended fail with an error instead of
    // raising SIGPIPE.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void call(std::uint32_t sequence) { send(frame_of(request(0x01010800, sequence))); }
  // A call answered within 5 s.
  bool served(std::uint32_t sequence) {
    call(sequence);
    return answered(sequence, 5s);
  }
  // True when the reply to `sequence` (a whole frame) arrives within `limit`.
  bool answered(std::uint32_t sequence, std::chrono::milliseconds limit) {
    // These are method 8's reply bytes, as in ErpcDispatch, framed. Only the sequence's low byte
    // is placed, so the sequences used stay below 256.
    const Bytes expected = frame_of(
        Bytes{0x02, 0x08, 0x01, 0x01, static_cast<std::uint8_t>(sequence), 0, 0, 0, 0, 0, 0, 0});
    Bytes got;
    while (got.size() < expected.size()) {
      if (!readable_within(limit)) return false;
      std::uint8_t buffer[64];
      const ssize_t n =
          ::recv(fd_, buffer, std::min(sizeof buffer, expected.size() - got.size()), 0);
      if (n <= 0) return false;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got == expected;
  }
  // True when the server closes the connection within `limit`, nothing arriving before.
  bool closed_within(std::chrono::milliseconds limit) {
    if (!readable_within(limit)) return false;
    std::uint8_t byte;
    // After a readable poll, recv returns 0 only for an orderly close. Data or a reset make this
    // false.
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // Sends `stream` `chunk` bytes at a time, `pace` apart (as fast as the socket takes them for
  // 0), over and over: true when the server ends the connection within `limit` (closed or reset),
  // nothing arriving before.
  bool sends_until_ended(const Bytes& stream, std::size_t chunk, std::chrono::milliseconds pace,
                         std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    auto next = Clock::now();
    std::size_t at = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      // Asks for POLLOUT only once `pace` has passed since the last send. Until then the poll
      // sleeps until the next send is due.
      const bool due = now >= next;
      pollfd p{fd_, static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0};
      const auto wake = due ? end : next;
      ::poll(&p, 1,
             static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        std::uint8_t byte;
        // Readability, an error or a hangup ends the loop. A close (0) or a reset (-1) is the
        // server ending the connection, while a byte that arrives makes the result false.
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
      }
      if (p.revents & POLLOUT) {
        const std::size_t size = std::min(chunk, stream.size() - at);
        const ssize_t n = ::send(fd_, stream.data() + at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A send error other than EAGAIN, such as EPIPE or ECONNRESET, also means the server has
        // ended the connection.
        if (n < 0 && errno != EAGAIN) return true;
        // The position wraps to the start, so the stream is sent over and over until the
        // connection ends or `limit` passes.
        if (n > 0) at = (at + static_cast<std::size_t>(n)) % stream.size();
        next = Clock::now() + pace;
      }
    }
    return false;
  }
  // True when nothing arrives and the connection stays open for `quiet`.
  bool open_for(std::chrono::milliseconds quiet) { return !readable_within(quiet); }

 private:
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 1 for data, a close or a hangup, and 0 when `limit` passes with nothing to
    // read.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  int fd_;
};

// The server with short limits: a frame whole within 300 ms, idle for 1 s while another waits.
class HeldPortTest : public ::testing::Test {
 protected:
  static constexpr auto kFrame = 300ms;
  static constexpr auto kIdle = 1000ms;
  void SetUp() override {
    // Registers the same method 8 as ErpcDispatch, so that Peer::answered's expected bytes match.
    service_.methods[8] = [](erpc::Codec& codec,
                             std::uint32_t sequence) -> erpc::Result<void, std::string> {
      erpc::begin_reply(codec, 1, 8, sequence);
      codec.write_u32(0);
      return {};
    };
    const int listener = loopback_listener(address_);
    ASSERT_GE(listener, 0);
    server_ =
        std::make_unique<erpc::Server>(listener, service_, erpc::ConnectionLimits{kFrame, kIdle});
    ASSERT_TRUE(server_->start("erpc-test"));
  }
  void TearDown() override { server_.reset(); }

  erpc::Service service_;
  sockaddr_in address_{};
  std::unique_ptr<erpc::Server> server_;
};

// Each case first has its call served, so its connection is the one the server holds, and then
// leaves a frame unfinished. The noise case counts too: bytes the reader slides over while
// resynchronising count as a begun frame.
TEST_F(HeldPortTest, AFrameStalledHalfwayEndsItsConnection) {
  const Bytes call = frame_of(request(0x01010800, 1));
  struct Case {
    const char* name;
    Bytes sent;
  };
  const Case cases[] = {
      {"half a header", Bytes(call.begin(), call.begin() + 3)},
      {"a header and part of its body", Bytes(call.begin(), call.begin() + 9)},
      {"noise being resynchronised", Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03}},
  };
  unit::CapturedLog log("cyclehost=warn");
  for (const Case& c : cases) {
    Peer peer(address_);
    ASSERT_TRUE(peer.served(7)) << c.name;
    peer.send(c.sent);
    // Nobody else waits: only the frame's time ends the connection, and not before it is up.
    EXPECT_TRUE(peer.open_for(kFrame / 3)) << c.name;
    EXPECT_TRUE(peer.closed_within(5s)) << c.name;
  }
  // The port serves the next client.
  Peer next(address_);
  EXPECT_TRUE(next.served(9));
  std::size_t logged = 0;
  for (const auto& line : log.lines())
    logged += line.starts_with("WARN") &&
              line.find("a begun frame not whole within 300 ms") != std::string::npos;
  // Exactly one warning per case, with the 300 ms limit in its text.
  EXPECT_EQ(logged, std::size(cases));
}

TEST_F(HeldPortTest, BytesThatMakeNoServedFrameCannotHoldThePortFromAWaitingClient) {
  const Bytes call = frame_of(request(0x01010800, 1));
  Bytes failing = call;
  // The flipped byte is in the body, so the header passes and the body fails its CRC.
  failing.back() ^= 0xFF;  // its body no longer matches its CRC
  const Bytes noise(64 * 1024, 0xDE);
  // header_crc of 0xDEDE and 0xDEDE must differ from 0xDEDE. Otherwise six noise bytes would pass
  // as a header, and the reader would stop resynchronising.
  ASSERT_NE(erpc::header_crc(0xDEDE, 0xDEDE), 0xDEDE) << "the noise would hold a header";
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t chunk;
    std::chrono::milliseconds pace;
  };
  const Case cases[] = {
      // Each byte well within the frame's time of the one before.
      {"calls trickled a byte at a time", call, 1, kFrame / 3},
      {"whole frames failing their check, closer together than the idle limit", failing,
       failing.size(), kFrame / 3},
      {"noise as fast as the socket takes it", noise, noise.size(), 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first(address_);
    ASSERT_TRUE(first.served(1));
    Peer second(address_);
    // The second client's call waits while the first holds the port, and must be answered once the
    // first is ended.
    second.call(2);
    EXPECT_TRUE(first.sends_until_ended(c.stream, c.chunk, c.pace, 20s));
    EXPECT_TRUE(second.answered(2, 5s));
  }
}

TEST_F(HeldPortTest, AnIdleClientKeepsThePortUntilAnotherWaits) {
  Peer first(address_);
  ASSERT_TRUE(first.served(1));
  // Alone, an idle client stays served however long it waits between calls.
  EXPECT_TRUE(first.open_for(2 * kIdle));
  ASSERT_TRUE(first.served(2));

  // A second client comes and calls: the first, idle, is let go once its idle time is up, and the
  // second is answered.
  Peer second(address_);
  second.call(3);
  // The first client's last call came before the second connected, so its idle second runs out and
  // it is closed.
  EXPECT_TRUE(first.closed_within(5s));
  EXPECT_TRUE(second.answered(3, 5s));
}

TEST_F(HeldPortTest, AClientThatKeepsPollingStaysServedWhileAnotherWaits) {
  Peer first(address_);
  ASSERT_TRUE(first.served(1));
  Peer second(address_);
  second.call(50);
  // Polls closer together than the idle limit, for several times that limit: every one answered,
  // and the waiting client gets nothing meanwhile.
  for (std::uint32_t poll = 2; poll < 12; ++poll) {
    // 200 ms between polls stays well under the 1 s idle limit. Ten rounds keep the port for at
    // least 2 s.
    std::this_thread::sleep_for(kIdle / 5);
    ASSERT_TRUE(first.served(poll)) << poll;
  }
  // The waiting client's call is still unanswered while the first keeps polling.
  EXPECT_TRUE(second.open_for(10ms));
  // Once the first goes quiet, the second is served.
  EXPECT_TRUE(first.closed_within(5s));
  EXPECT_TRUE(second.answered(50, 5s));
}

TEST_F(HeldPortTest, StopEndsTheServedConnection) {
  Peer peer(address_);
  ASSERT_TRUE(peer.served(1));
  // stop() must close a connection that is being served, not only the listener.
  server_->stop();
  EXPECT_TRUE(peer.closed_within(5s));
}

}  // namespace
