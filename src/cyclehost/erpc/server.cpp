#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/thread_name.hpp"
#include "frame.hpp"

namespace erpc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr logging::Target kLog{"cyclehost::erpc"};
constexpr std::string_view kLoopError = "PLC Runtime finished running with error: ";
// After an accept failure that a retry would only meet again (the listener broken, no memory):
// the next try waits this long, or for the stop.
constexpr int kAcceptRetryMs = 100;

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

// poll() that goes on after signals.
int poll_fds(pollfd* fds, nfds_t n, int timeout_ms) {
  for (;;) {
    const int r = ::poll(fds, n, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Milliseconds from now until `deadline`, rounded up so that a wait never ends early.
int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Why a connection's source stopped reading.
enum class Ended : std::uint8_t { No, Stopped, FrameNotWhole, IdleWhileOthersWait };

// The connection's bytes. Reads what has arrived; otherwise sleeps until bytes arrive, the
// server stops, or the connection has held the port unused for longer than its limits allow.
// The limits hold while bytes keep coming too: a fast sender is checked before every read.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, const ConnectionWaits& waits, const FrameReader& reader)
      : fd_(fd), waits_(waits), reader_(reader) {}

  long read(std::uint8_t* out, std::size_t size) noexcept override {
    const bool frame_begins = !reader_.mid_frame();
    for (;;) {
      if (const int over = over_limit(frame_begins); over != 0) return over;
      const ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
      if (n > 0) {
        if (frame_begins) frame_start_ = Clock::now();
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
      if (const int waited = wait(); waited != 0) return waited;
    }
  }
  // Counts from now: a frame just served ends the client's idle time.
  void touch() noexcept { last_ = Clock::now(); }
  Ended ended() const noexcept { return ended_; }

 private:
  // -ETIMEDOUT when the connection is past a limit (ended_ says which), else 0.
  int over_limit(bool frame_begins) noexcept {
    const auto now = Clock::now();
    if (!frame_begins) {
      if (now - frame_start_ < waits_.limits.whole_frame) return 0;
      ended_ = Ended::FrameNotWhole;
    } else {
      if (now - last_ < waits_.limits.idle_while_others_wait || !others_wait()) return 0;
      ended_ = Ended::IdleWhileOthersWait;
    }
    return -ETIMEDOUT;
  }
  // Whether another client waits to be accepted (once seen, until this connection ends).
  bool others_wait() noexcept {
    if (!others_wait_ && waits_.listener >= 0) {
      pollfd listener{waits_.listener, POLLIN, 0};
      others_wait_ = poll_fds(&listener, 1, 0) > 0;
    }
    return others_wait_;
  }
  // 0 when the socket may have bytes; -errno when the connection is to end (ended_ says why,
  // unless the wait itself failed).
  int wait() noexcept {
    for (;;) {
      const bool mid_frame = reader_.mid_frame();
      // Watching the listener tells us once that a client waits; from then on only the idle
      // limit matters (the listener stays readable until we accept).
      const bool watch_listener = !mid_frame && !others_wait_ && waits_.listener >= 0;
      int timeout = -1;
      if (mid_frame)
        timeout = ms_until(frame_start_ + waits_.limits.whole_frame);
      else if (others_wait_)
        timeout = ms_until(last_ + waits_.limits.idle_while_others_wait);
      pollfd fds[3] = {{fd_, POLLIN, 0}, {waits_.stop_fd, POLLIN, 0}, {waits_.listener, POLLIN, 0}};
      const int ready = poll_fds(fds, watch_listener ? 3 : 2, timeout);
      if (ready < 0) return -errno;
      if (fds[1].revents) {
        ended_ = Ended::Stopped;
        return -ECANCELED;
      }
      if (fds[0].revents) return 0;  // bytes, the peer's end, or an error: the read tells
      if (ready == 0) {
        ended_ = mid_frame ? Ended::FrameNotWhole : Ended::IdleWhileOthersWait;
        return -ETIMEDOUT;
      }
      if (watch_listener && fds[2].revents) others_wait_ = true;
    }
  }

  int fd_;
  const ConnectionWaits& waits_;
  const FrameReader& reader_;
  Clock::time_point last_ = Clock::now();  // the connection's start or its last frame served
  Clock::time_point frame_start_;          // the first byte of the frame being read
  bool others_wait_ = false;
  Ended ended_ = Ended::No;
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

void report_end(Ended ended, const ConnectionLimits& limits) {
  if (ended == Ended::FrameNotWhole)
    kLog.warn(fmt::format("Closed the IDE connection: a begun frame not whole within {} ms",
                          limits.whole_frame.count()));
  else if (ended == Ended::IdleWhileOthersWait)
    kLog.warn(fmt::format("Closed the IDE connection: idle for {} ms while another client waits",
                          limits.idle_while_others_wait.count()));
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

void serve_connection(int fd, const Service& service, const ConnectionWaits& waits) noexcept {
  try {
    FrameReader reader;
    SocketSource source(fd, waits, reader);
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
          source.touch();
          // The reader fills the larger of the two buffers next time.
          codec.buffer().swap(reader.body());
          break;
        }
        case FrameReader::Event::HeaderMismatch:
        case FrameReader::Event::BodyMismatch:
          loop_error("CRC mismatch", crc_lines);
          break;
        case FrameReader::Event::Failed:
          if (source.ended() == Ended::No)
            loop_error(system_error_text(reader.error()), connection_lines);
          else
            report_end(source.ended(), waits.limits);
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

Server::Server(int listener, const Service& service, ConnectionLimits limits)
    : listener_(listener),
      service_(service),
      limits_(limits),
      stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Server::~Server() {
  stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (listener_ >= 0) ::close(listener_);
}

bool Server::start(std::string_view thread_name) noexcept {
  if (stop_fd_ < 0 || thread_.joinable()) return false;
  try {
    thread_ = std::thread([this, name = std::string(thread_name)] {
      common::name_this_thread(name);
      run();
    });
    return true;
  } catch (...) {
    kLog.error("Could not start the IDE thread",
               logging::field("error", logging::current_exception_text()));
    return false;
  }
}

void Server::stop() noexcept {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Server::run() noexcept {
  // Kept for the moment the process runs out of descriptors: given back to take the waiting
  // client off the queue and close it, so that the listener does not stay ready for nothing.
  int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const ConnectionWaits waits{stop_fd_, listener_, limits_};
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll_fds(fds, 2, -1) < 0) {
      loop_error(system_error_text(errno), connection_lines);
      break;
    }
    if (fds[1].revents) break;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd =
        ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      switch (error) {
        // A client that reset before we took it costs nothing and says nothing of our
        // resources; nor does a wake-up that another taker answered.
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
          continue;
        // The waiting client's network failed: that client is gone from the queue, and the next
        // one is taken at once.
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
          loop_error(system_error_text(error), connection_lines);
          continue;
        case EMFILE:
        case ENFILE:
          loop_error(system_error_text(error), connection_lines);
          if (reserve >= 0) {
            ::close(reserve);
            const int refused = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (refused >= 0) ::close(refused);
            reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
          }
          break;
        default:
          loop_error(system_error_text(error), connection_lines);
          break;
      }
      // The same failure would come back at once: the next try waits a while, or for the stop.
      pollfd stop{stop_fd_, POLLIN, 0};
      if (poll_fds(&stop, 1, kAcceptRetryMs) > 0) break;
      continue;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ::close(fd);
      loop_error("invalid argument", connection_lines);
      continue;
    }
    tune_connection(fd);
    serve_connection(fd, service_, waits);
  }
  if (reserve >= 0) ::close(reserve);
}

}  // namespace erpc
