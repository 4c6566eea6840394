#include "server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "frame.hpp"

namespace erpc {

namespace {

constexpr logging::Target kLog{"cyclehost::erpc"};
constexpr std::string_view kLoopError = "PLC Runtime finished running with error: ";

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// What a client sends may be refused on every request or frame: each kind of line shows for
// the first few, then at most once a second.
constexpr unsigned kRefusalBurst = 8;
constinit logging::RateLimit header_lines{kRefusalBurst};
constinit logging::RateLimit service_lines{kRefusalBurst};
constinit logging::RateLimit method_lines{kRefusalBurst};
constinit logging::RateLimit handler_lines{kRefusalBurst};
constinit logging::RateLimit reply_size_lines{kRefusalBurst};
constinit logging::RateLimit call_lines{kRefusalBurst};
constinit logging::RateLimit crc_lines{kRefusalBurst};
constinit logging::RateLimit connection_lines{kRefusalBurst};

void loop_error(std::string_view text, logging::RateLimit& limit) {
  if (const auto admitted = kLog.admit(logging::Level::Error, limit))
    kLog.error(fmt::format("{}{}", kLoopError, text), admitted);
}

class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  long read(std::uint8_t* out, std::size_t size) noexcept override {
    for (;;) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }

 private:
  int fd_;
};

// Sends header and body as one buffer; 0 or an errno.
int send_frame(int fd, std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body) {
  out.resize(kFrameHeaderSize + body.size());
  encode_frame_header(body, out.data());
  std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void begin_reply(Codec& codec, std::uint8_t service, std::uint8_t method, std::uint32_t sequence) {
  codec.clear();
  MessageHeader header;
  header.service = service;
  header.method = method;
  header.type = MessageType::Reply;
  codec.write_u32(header_word(header));
  codec.write_u32(sequence);
}

Outcome dispatch(const Service& service, Codec& codec) noexcept {
  try {
    auto header = decode_request_header(codec.buffer());
    if (!header) {
      loop_error(header.error(), header_lines);
      return Outcome::NoReply;
    }
    if (header->service != service.id) {
      loop_error("Service not found", service_lines);
      return Outcome::NoReply;
    }
    const Handler& handler = service.methods[header->method];
    if (!handler) {
      if (const auto admitted = kLog.admit(logging::Level::Error, method_lines))
        kLog.error(fmt::format("There is no handler function with id {}", header->method),
                   admitted);
      return Outcome::NoReply;
    }
    codec.seek(kMessageHeaderSize);
    Result<void, std::string> result;
    if (service.mutex) {
      std::lock_guard guard(*service.mutex);
      result = handler(codec, header->sequence);
    } else {
      result = handler(codec, header->sequence);
    }
    if (!result) {
      if (const auto admitted = kLog.admit(logging::Level::Error, handler_lines))
        kLog.error(fmt::format("Error while calling handler with id {}: {}", header->method,
                               result.error()),
                   admitted);
      return Outcome::NoReply;
    }
    if (header->type == MessageType::Oneway) return Outcome::NoReply;
    if (codec.buffer().size() > kMaxBodySize) {
      if (const auto admitted = kLog.admit(logging::Level::Error, reply_size_lines))
        kLog.error(fmt::format("Reply of method {} is {} bytes, more than a frame holds",
                               header->method, codec.buffer().size()),
                   admitted);
      return Outcome::NoReply;
    }
    return Outcome::Reply;
  } catch (...) {
    if (const auto admitted = kLog.admit(logging::Level::Error, call_lines))
      kLog.error("A call failed", logging::field("error", logging::current_exception_text()),
                 admitted);
    return Outcome::NoReply;
  }
}

void serve_connection(int fd, const Service& service) noexcept {
  try {
    SocketSource source(fd);
    FrameReader reader;
    Codec codec;
    std::vector<std::uint8_t> out;
    bool open = true;
    while (open) {
      switch (reader.next(source)) {
        case FrameReader::Event::Frame: {
          codec.buffer().swap(reader.body());
          codec.seek(0);
          if (dispatch(service, codec) == Outcome::Reply) {
            const int error = send_frame(fd, out, codec.buffer());
            if (error != 0) {
              loop_error(error < 0 ? std::string("failed to write whole buffer")
                                   : system_error_text(error),
                         connection_lines);
              open = false;
            }
          }
          // The reader fills the larger of the two buffers next time.
          codec.buffer().swap(reader.body());
          break;
        }
        case FrameReader::Event::HeaderMismatch:
        case FrameReader::Event::BodyMismatch:
          loop_error("CRC mismatch", crc_lines);
          break;
        case FrameReader::Event::Failed:
          loop_error(system_error_text(reader.error()), connection_lines);
          open = false;
          break;
        case FrameReader::Event::Empty:
        case FrameReader::Event::Closed:
          open = false;
          break;
      }
    }
  } catch (...) {
    if (const auto admitted = kLog.admit(logging::Level::Error, connection_lines))
      kLog.error("The IDE connection failed",
                 logging::field("error", logging::current_exception_text()), admitted);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void tune_connection(int fd) noexcept {
  const int on = 1;
  const int idle = 30;
  const int interval = 5;
  const int probes = 4;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Keep-alive probes only go out while nothing waits to be sent: a peer that vanished with a
  // reply unacknowledged, or that stops reading, would otherwise hold the only server thread for
  // as long as retransmission lasts, or for ever. After as long as the probes take, the
  // connection ends with a system error.
  const unsigned user_timeout_ms = (idle + interval * probes) * 1000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  const timeval send_timeout{idle + interval * probes, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

void run_erpc_server(int listener, const Service& service) noexcept {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that reset before we took it costs nothing and says nothing of our resources.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      loop_error(system_error_text(errno), connection_lines);
      // Out of descriptors or memory: wait a little instead of spinning on the same failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ::close(fd);
      loop_error("invalid argument", connection_lines);
      continue;
    }
    tune_connection(fd);
    serve_connection(fd, service);
  }
}

}  // namespace erpc
