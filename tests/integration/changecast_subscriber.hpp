// Clients of the change-notification socket for the integration tests: the subscription request,
// connecting and sending, and a subscriber on a plain blocking socket that decodes the batches
// with the object library and keeps their records until a test takes them.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "changecast/protocol.hpp"
#include "odstore/codec.hpp"
#include "odstore/object.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

namespace odstore {
// Readable records in failure messages.
inline void PrintTo(const Notification& n, std::ostream* os) {
  *os << "{" << n.key << " [" << int(n.subindex) << "] " << debug_string(n.value) << "}";
}
}  // namespace odstore

namespace odtest {

// A subscription request naming `keys`.
inline std::string subscription_request(const std::vector<std::string>& keys) {
  std::string out;
  odstore::Encoder e(out);
  e.length(keys.size());
  for (const auto& k : keys) e.string(k);
  return out;
}

inline sockaddr_un notification_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, changecast::kSocketPath, sizeof(addr.sun_path) - 1);
  return addr;
}

// A connection to the notification socket: its descriptor, or -1 with why in `error` and the
// error number in `errno_out`. A send timeout, when given, bounds the connecting too.
inline int connect_to_notifications(std::string& error, int& errno_out,
                                    std::chrono::seconds send_timeout = std::chrono::seconds{0}) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errno_out = errno;
    error = std::string("socket: ") + std::strerror(errno_out);
    return -1;
  }
  if (send_timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = send_timeout.count();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  const sockaddr_un addr = notification_address();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    errno_out = errno;
    error = std::string("connect: ") + std::strerror(errno_out);
    ::close(fd);
    return -1;
  }
  return fd;
}

// False when the bytes could not all be sent (errno tells why).
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Batch {
  std::string count_bytes;  // the count as it came over the wire
  std::size_t size = 0;
};

// A subscriber: one connection to the notification socket. Failing to connect or to send throws;
// a batch that does not decode, or holds no record or more than 200, fails the test.
class Subscriber {
 public:
  Subscriber() {
    std::string error;
    int err = 0;
    fd_ = connect_to_notifications(error, err);
    if (fd_ < 0) throw std::runtime_error(error);
  }
  ~Subscriber() { ::close(fd_); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void send(std::string_view bytes) {
    if (!send_all(fd_, bytes))
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The next `count` records, or fewer when they do not all arrive within `timeout`.
  std::vector<odstore::Notification> records(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (unread_.size() < count && !eof_ && read_some(deadline)) {
    }
    const auto n = std::min(count, unread_.size());
    std::vector<odstore::Notification> out(unread_.begin(), unread_.begin() + static_cast<long>(n));
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<long>(n));
    return out;
  }
  // Whether the server ends the connection within `timeout` (anything arriving first is kept).
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && read_some(deadline)) {
    }
    return eof_;
  }
  // Whether the connection stays open for `period`, with nothing arriving and no record left
  // unread.
  bool silent_for(std::chrono::milliseconds period) {
    const std::size_t before = received_;
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (!eof_ && read_some(deadline)) {
    }
    return !eof_ && received_ == before && unread_.empty();
  }

  const std::vector<Batch>& batches() const { return batches_; }

 private:
  // One read, waiting until `deadline`; false when nothing came in time.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return ready < 0 && errno == EINTR;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      eof_ = true;  // end of stream, or reset by the server
      return true;
    }
    received_ += static_cast<std::size_t>(n);
    buffer_.append(chunk, static_cast<std::size_t>(n));
    decode_batches();
    return true;
  }

  void decode_batches() {
    for (;;) {
      odstore::Decoder count(buffer_);
      std::uint32_t n = 0;
      count.length(n);
      const std::string count_bytes = buffer_.substr(0, buffer_.size() - count.remaining());
      auto result = changecast::decode_batch(buffer_);
      if (std::holds_alternative<changecast::NeedMore>(result)) return;
      if (auto* bad = std::get_if<changecast::ProtocolError>(&result)) {
        ADD_FAILURE() << "undecodable batch: " << odstore::decode_error_text(bad->error);
        return;
      }
      auto& batch = std::get<std::vector<odstore::Notification>>(result);
      EXPECT_GE(batch.size(), 1u) << "empty batch";
      EXPECT_LE(batch.size(), 200u) << "oversized batch";
      batches_.push_back({count_bytes, batch.size()});
      for (auto& r : batch) unread_.push_back(std::move(r));
    }
  }

  int fd_ = -1;
  bool eof_ = false;
  std::size_t received_ = 0;
  std::string buffer_;
  std::vector<odstore::Notification> unread_;
  std::vector<Batch> batches_;
};

// Waits until the notification server has taken up every subscription sent before this call (a
// daemon's, say, once it logged that it listens). The server handles requests in the order they
// arrive, so a request of ours for a key that does not exist, logged as failed, comes after them.
inline bool subscriptions_taken_up(const testsupport::RedisServer& server,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  static int markers = 0;
  const std::string marker = "test/subscription-marker/" + std::to_string(++markers);
  Subscriber subscriber;
  subscriber.send(subscription_request({marker}));
  return testsupport::wait_until(
      [&] {
        return server.output_text().find("Subscription failed: key '" + marker +
                                         "' does not exist") != std::string::npos;
      },
      limit, std::chrono::milliseconds(20));
}

}  // namespace odtest
