// The kernel backend as far as this machine allows (no SocketCAN here: rtnetlink on the private
// loopback), and the hub backend's handling of a netlink peer or a bus that misbehaves, played
// by sockets of the test's own.
#include <gtest/gtest.h>

#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_netlink.hpp"
#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/netlink_codec.hpp"

namespace canopen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether this process has a network namespace of its own: nothing but the loopback. The link
// tests take `lo` down, which they must never do to the host.
bool private_network() {
  // A failing if_nameindex() counts as no private namespace, so the link tests are skipped rather
  // than risked.
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return false;
  bool only_lo = true;
  // The list ends at an entry with index 0; any interface not named lo makes the answer false.
  for (auto* i = list; i->if_index != 0; ++i)
    only_lo = only_lo && std::strcmp(i->if_name, "lo") == 0;
  ::if_freenameindex(list);
  return only_lo;
}

// Reads the interface flags through ioctl, independently of the netlink code under test. Any
// failure, including a socket that could not be opened, reads as down.
bool link_is_up(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &request);
  ::close(fd);
  return rc == 0 && (request.ifr_flags & IFF_UP) != 0;
}

class KernelBackend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("CANHUB_DIR");
    ASSERT_EQ(select_can_backend(), "CAN backend: SocketCAN");
  }
  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "needs a private network namespace (isolated.sh)";
    lo_ = ::if_nametoindex("lo");
    ASSERT_NE(lo_, 0u);
  }
  void TearDown() override {
    // lo_ stays 0 when SetUp skipped or failed, so only a test that had the loopback brings it
    // back up, whatever state that test left it in.
    if (lo_ != 0) {
      EXPECT_TRUE(CanNetlink::link_up(lo_).ok());
    }
  }
  std::uint32_t lo_ = 0;
};

TEST_F(KernelBackend, CanSocketsNeedKernelSupport) {
  boost::asio::io_context io;
  // This kernel cannot create the CAN socket, and the error keeps the kernel's errno and text.
  const auto socket = CanSocket::open(io.get_executor(), "can0");
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error(), std::errc::address_family_not_supported);
  EXPECT_EQ(socket.error().message(), "Address family not supported by protocol");
}

TEST_F(KernelBackend, LinkDownAndUpAreAcknowledged) {
  const auto down = CanNetlink::link_down(lo_);
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_FALSE(link_is_up("lo"));
  const auto up = CanNetlink::link_up(lo_);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_TRUE(link_is_up("lo"));
}

TEST_F(KernelBackend, KernelErrorsKeepTheirCode) {
  // The loopback is no CAN device: its link has no "can" kind to configure.
  const auto timing = CanNetlink::set_bitrate(lo_, 500000, netlink::default_sample_point);
  ASSERT_FALSE(timing.ok());
  // Kernel errors come back as the negative errno, with the kernel's text after a fixed prefix.
  EXPECT_EQ(timing.error().error_code(), -EOPNOTSUPP);
  EXPECT_EQ(timing.error().message(),
            "Error response received from netlink: Operation not supported");
  const auto restart = CanNetlink::set_restart_ms(lo_, 100);
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().error_code(), -EOPNOTSUPP);

  // An index far beyond any interface of a namespace that holds only the loopback.
  const auto unknown = CanNetlink::link_up(0x7FFFFFF0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().error_code(), -ENODEV);
  EXPECT_EQ(unknown.error().message(), "Error response received from netlink: No such device");
}

// Each request binds a socket of its own; requests that overlap must not collide on the port id.
TEST_F(KernelBackend, RequestsFromTwoThreadsAtOnce) {
  constexpr int rounds = 300;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  auto run = [&] {
    // Each thread counts itself in, then spins until both have, so their requests overlap from the
    // first round.
    ++ready;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < rounds; ++i) {
      const auto result = CanNetlink::link_up(lo_);
      if (!result.ok()) {
        std::lock_guard lock(failure_mutex);
        // Only the first failure's text is kept; the mutex guards that string, while the atomic
        // counts every failure.
        if (failures++ == 0) first_failure = result.error().message();
      }
    }
  };
  std::thread a(run);
  std::thread b(run);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A Unix listening socket in a directory of the test's own, standing in for one of the hub's.
class Listener {
 public:
  // A failing bind or listen is recorded as a test failure without throwing, so the test goes on
  // and the backend's connect fails instead.
  Listener(const std::string& path, int type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "listen on " << path << ": " << std::strerror(errno);
    }
  }
  ~Listener() { ::close(fd_); }
  // Returns -1 when no connection can be accepted, which serve_once treats as nothing to serve.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
};

// A single recv of up to 64 KiB: on a SOCK_SEQPACKET socket that is one whole packet, on a stream
// whatever has arrived. An error or end of stream gives an empty string.
std::string receive(int fd) {
  std::string bytes(65536, '\0');
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

class HubBackendFaults : public testing::Test {
 protected:
  void SetUp() override {
    // Named after the process; removing it first clears a leftover from an earlier run with the
    // same process id.
    dir_ =
        std::filesystem::temp_directory_path() / ("canopen-fake-hub-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The backend is given the directory directly, so these tests do not depend on CANHUB_DIR.
    backend_.emplace(CanBackend::hub(dir_.string()));
  }
  void TearDown() override {
    // Joined before the directory is removed, and because destroying a joinable std::thread would
    // end the program.
    if (server_.joinable()) server_.join();
    std::filesystem::remove_all(dir_);
  }

  // Serves one connection on DIR/<leaf> with `serve` (given the connected socket) in a thread.
  void serve_once(const std::string& leaf, int type, std::function<void(int)> serve) {
    // emplace destroys any previous listener first, closing its socket. The old socket file must
    // already be gone for bind to succeed.
    listener_.emplace((dir_ / leaf).string(), type);
    // The thread blocks in accept() until the backend connects, serves that one connection, then
    // closes it, which the backend sees as the peer hanging up.
    server_ = std::thread([this, serve = std::move(serve)] {
      const int fd = listener_->accept();
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }

  Result<void, CanNetlinkError> link_up() {
    // The reply comes from whatever serve_once installed; when nothing listens, the connect itself
    // fails.
    return backend_->exchange_netlink(*netlink::encode_link_up(1));
  }

  std::filesystem::path dir_;
  std::optional<CanBackend> backend_;
  std::optional<Listener> listener_;
  std::thread server_;
};

TEST_F(HubBackendFaults, NoNetlinkSocket) {
  const auto result = link_up();
  ASSERT_FALSE(result.ok());
  // With no listener there is no socket file at DIR/netlink, and the connect's ENOENT shows in the
  // message.
  EXPECT_EQ(result.error().message(), "Netlink failure due to error: No such file or directory");
}

TEST_F(HubBackendFaults, SilenceEndsAfterTheReplyTimeout) {
  std::atomic<bool> done{false};
  serve_once("netlink", SOCK_SEQPACKET, [&](int fd) {
    // Reads the request, then keeps the connection open without answering until the test is done.
    receive(fd);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  const auto start = Clock::now();
  const auto result = link_up();
  const auto waited = Clock::now() - start;
  // Set only after link_up() returned, so the server thread can end and TearDown can join it.
  done = true;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "No ack received");
  // The wait must last about reply_timeout: up to 50 ms early for timer slack, and less than 2 s
  // late.
  EXPECT_GE(waited, CanBackend::reply_timeout - 50ms);
  EXPECT_LT(waited, CanBackend::reply_timeout + 2s);
}

TEST_F(HubBackendFaults, MalformedReplies) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;  // from the request
    CanNetlinkError::Kind kind;
  };
  const auto with_length = [](std::string bytes, std::uint32_t length) {
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
  };
  // An error acknowledgement echoing the request, as the kernel sends it.
  const auto error_ack = [](const std::string& request, std::int32_t code) {
    // A 16-byte netlink header carrying the total length and type 2 (the netlink error type), then
    // the 4-byte code at offset 16, then the echoed request: 20 bytes plus the request.
    std::string reply(20, '\0');
    const auto length = static_cast<std::uint32_t>(20 + request.size());
    const std::uint16_t type = 2;
    std::memcpy(reply.data(), &length, 4);
    std::memcpy(reply.data() + 4, &type, 2);
    std::memcpy(reply.data() + 16, &code, 4);
    return reply + request;
  };
  const Case cases[] = {
      {"kernel-style error", [&](const std::string& r) { return error_ack(r, -EBUSY); },
       CanNetlinkError::Kind::ErrorResponse},
      {"larger than the buffer",
       [&](const std::string& r) {
         // Padded with 9000 bytes so the reply is larger than the case name's buffer; this must
         // fail as a Deserialization error.
         return with_length(error_ack(r, -EINVAL) + std::string(9000, 'x'), 9000 + 52);
       },
       CanNetlinkError::Kind::Deserialization},
      {"length beyond the packet",
       [&](const std::string& r) { return with_length(error_ack(r, 0), 4000); },
       CanNetlinkError::Kind::Deserialization},
      {"a few bytes", [](const std::string&) { return std::string("\x02\x00\x00", 3); },
       CanNetlinkError::Kind::Deserialization},
      {"the request sent back", [](const std::string& r) { return r; },
       CanNetlinkError::Kind::NoAck},
      {"hang-up without a reply", [](const std::string&) { return std::string(); },
       CanNetlinkError::Kind::NoAck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's socket file is removed so the next bind can succeed.
    std::filesystem::remove(dir_ / "netlink");
    serve_once("netlink", SOCK_SEQPACKET, [&](int fd) {
      const std::string reply = c.reply(receive(fd));
      if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    const auto result = link_up();
    // Joined before the next case, since serve_once assigns server_ again, and assigning to a
    // joinable std::thread ends the program.
    server_.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message();
  }
}

TEST_F(HubBackendFaults, UnknownBusIsNoSuchDevice) {
  serve_once("admin", SOCK_STREAM, [](int fd) {
    // Answers only the exact state request for can7; anything else closes the connection without a
    // reply.
    if (receive(fd) != "state can7\n") return;
    const std::string answer = "error unknown bus can7\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  boost::asio::io_context io;
  // The hub's error reply for an unknown bus becomes std::errc::no_such_device.
  const auto socket = CanSocket::open(io.get_executor(), "can7", *backend_);
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error(), std::errc::no_such_device);
  EXPECT_EQ(socket.error().message(), "No such device");
}

// A bus whose hub sends an empty packet and then goes away: the first is a bad frame, the
// second ends reading instead of turning into endless empty reads.
TEST_F(HubBackendFaults, EmptyPacketThenHangUp) {
  // The bus socket must already listen when the open connects to DIR/can0, after the admin reply
  // has given index 4.
  Listener bus((dir_ / "can0").string(), SOCK_SEQPACKET);
  serve_once("admin", SOCK_STREAM, [](int fd) {
    receive(fd);
    const std::string answer = "can0 up=1 bitrate=125000 index=4\nok\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  boost::asio::io_context io;
  auto socket = CanSocket::open(io.get_executor(), "can0", *backend_);
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  EXPECT_EQ(socket->interface_index(), 4u);
  EXPECT_EQ(socket->interface_name(), "can0");
  const int member = bus.accept();
  ASSERT_GE(member, 0);

  std::vector<std::error_code> errors;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto frame = co_await socket->recv();
          errors.push_back(frame.ok() ? std::error_code() : frame.error());
        }
      },
      boost::asio::detached);
  // Runs the reads until `count` have ended (at most a few seconds).
  const auto read_until = [&](std::size_t count) {
    const auto end = Clock::now() + 10s;
    while (errors.size() < count && Clock::now() < end) io.run_one_for(100ms);
  };
  // poll() starts the coroutine, so its first recv is waiting before any packet is sent.
  io.poll();
  ::send(member, "", 0, MSG_NOSIGNAL);
  read_until(1);
  ::close(member);
  // Closing the member hangs up the bus. The second read must end with connection_reset rather
  // than keep returning empty reads.
  read_until(2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], CanFrameError::BadFrame);
  EXPECT_EQ(errors[1], std::errc::connection_reset);
}

}  // namespace
}  // namespace canopen
