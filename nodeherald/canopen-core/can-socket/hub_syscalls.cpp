// The hub's backend: its Unix sockets in CANHUB_DIR stand in for the buses and for rtnetlink.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "canopen-core/can-socket/socket_error.hpp"
#include "canopen-core/can-socket/syscalls.hpp"

namespace canopen::detail {

namespace {

// An answer of the admin socket longer than this is not one the hub gives.
constexpr std::size_t max_admin_answer = 64 * 1024;

Result<UniqueFd, std::error_code> connect_unix(int type, const std::string& dir,
                                               std::string_view leaf) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir + "/" + std::string(leaf);
  if (path.size() >= sizeof address.sun_path) return fail(os_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  if ((type & SOCK_NONBLOCK) == 0) {
    // A hub that stops accepting or reading must not hold the caller longer than a reply would.
    timeval limit{CanBackend::reply_timeout.count(), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    if (errno == EISCONN) break;  // an interrupted connect that went through meanwhile
    if (errno != EINTR) return fail(os_error(errno));
  }
  return fd;
}

std::error_code send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The value of the "index=N" word of an answer line, if it has one.
std::optional<std::uint32_t> index_word(std::string_view line) {
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    const std::string_view word = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
    constexpr std::string_view key = "index=";
    if (word.substr(0, key.size()) != key) continue;
    std::uint32_t value = 0;
    const char* first = word.data() + key.size();
    const char* last = word.data() + word.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc{} && ptr == last && first != last) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

// Asks the admin socket for the bus's state and takes its interface index from the answer. A bus
// the hub does not serve is ENODEV, as for an unknown interface on the device.
Result<std::uint32_t, std::error_code> hub_index(const std::string& dir, std::string_view name) {
  const auto deadline = Clock::now() + CanBackend::reply_timeout;
  auto fd = connect_unix(SOCK_STREAM, dir, "admin");
  if (!fd) return fail(fd.error());
  if (const auto error = send_all(fd->get(), "state " + std::string(name) + "\n")) {
    return fail(error);
  }
  std::string answer;
  std::size_t scanned = 0;
  std::optional<std::uint32_t> index;
  for (;;) {
    // Every complete line not looked at yet.
    for (std::size_t eol; (eol = answer.find('\n', scanned)) != std::string::npos;
         scanned = eol + 1) {
      std::string_view line(answer.data() + scanned, eol - scanned);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == "ok") {
        if (index) return *index;
        return fail(make_error_code(CanSocketError::HubProtocol));
      }
      if (line == "error" || line.substr(0, 6) == "error ") return fail(os_error(ENODEV));
      if (!index) index = index_word(line);
    }
    if (answer.size() > max_admin_answer) {
      return fail(make_error_code(CanSocketError::HubProtocol));
    }
    const int ready = wait_readable(fd->get(), deadline);
    if (ready == 0) return fail(os_error(ETIMEDOUT));
    if (ready < 0) return fail(os_error(errno));
    char chunk[1024];
    const ssize_t n = ::recv(fd->get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(make_error_code(CanSocketError::HubProtocol));
    answer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<CanInterfaceSocket, std::error_code> hub_open(const std::string& dir,
                                                     std::string_view name) {
  if (!is_valid_utf8(name)) return fail(make_error_code(CanSocketError::NameInvalidUtf8));
  const auto index = hub_index(dir, name);
  if (!index) return fail(index.error());
  auto fd = connect_unix(SOCK_SEQPACKET | SOCK_NONBLOCK, dir, name);
  if (!fd) return fail(fd.error());
  return CanInterfaceSocket{std::move(*fd), *index, std::string(name)};
}

Result<void, CanNetlinkError> hub_exchange(const std::string& dir,
                                           std::span<const std::uint8_t> request) {
  const auto deadline = Clock::now() + CanBackend::reply_timeout;
  auto fd = connect_unix(SOCK_SEQPACKET, dir, "netlink");
  if (!fd) return fail(CanNetlinkError::io(fd.error().value()));
  for (;;) {
    const ssize_t n = ::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno != EINTR) return fail(CanNetlinkError::io(errno));
  }
  return receive_ack(fd->get(), deadline);
}

}  // namespace canopen::detail
