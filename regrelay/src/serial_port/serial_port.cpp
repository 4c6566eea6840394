/*
 * Opens a serial device for this process alone, puts it in raw mode at the requested line
 * settings, and wraps the descriptor in an Asio stream for coroutine reads and writes. During
 * open() a guard owns the descriptor and closes it, dropping exclusive mode, on any early return.
 * The descriptor goes to the stream only after every step has succeeded. From then on the port
 * owns the stream, and close() drops exclusive mode before closing; the destructor and move
 * assignment both call it. clear_input() either flushes directly or, with DEBUG on, first reads
 * the pending bytes so it can log them.
 */
#include "serial_port/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "serial_port/line_control.hpp"
#include "serial_port/serial_error.hpp"

namespace regrelay {

namespace {

constexpr logging::Target kLog{"regrelay::serial_port::serial_port"};
// as_tuple makes the stream operations yield (error, count) instead of throwing, so failures
// become Result values.
constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);
// What clear_input() reads for its DEBUG line at most.
constexpr std::size_t kClearedBytesShown = 10240;

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

// The device while it is being opened: closed again, its exclusive mode given up, unless
// released to the port.
class OpeningDevice {
 public:
  explicit OpeningDevice(int fd) noexcept : fd_(fd) {}
  OpeningDevice(const OpeningDevice&) = delete;
  OpeningDevice& operator=(const OpeningDevice&) = delete;
  // This only does work on an early return from open(). Once release() has set fd_ to -1, the
  // descriptor belongs to the stream and is left alone.
  ~OpeningDevice() {
    if (fd_ < 0) return;
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }

  int fd() const noexcept { return fd_; }
  void set_exclusive() noexcept { exclusive_ = true; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
  bool exclusive_ = false;
};

std::error_code set_blocking(int fd, bool blocking) noexcept {
  // The status flags are written back only when O_NONBLOCK actually has to change.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
  return {};
}

// The attributes raw mode is judged by: the flag words and the control characters.
bool same_attributes(const struct termios& a, const struct termios& b) noexcept {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// Raw mode: no line editing, translation, echo or signals; receiver on, modem lines ignored.
std::error_code set_raw(int fd) noexcept {
  struct termios attributes {};
  if (::tcgetattr(fd, &attributes) != 0) return last_error();
  ::cfmakeraw(&attributes);
  attributes.c_cflag |= CREAD | CLOCAL;
  // VMIN 1 with VTIME 0 means a blocking read waits for at least one byte and has no inter-byte
  // timer.
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &attributes) != 0) return last_error();
  // The attributes are read back because tcsetattr reports success when any of the requested
  // changes was made, not necessarily all of them.
  struct termios applied {};
  if (::tcgetattr(fd, &applied) != 0) return last_error();
  if (!same_attributes(attributes, applied))
    return make_error_code(SerialError::settings_not_applied);
  return {};
}

// Formats bytes as uppercase two-digit hex in brackets. For example, 0x01 and 0xAB give "[01,
// AB]", and an empty span gives "[]".
std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    fmt::format_to(std::back_inserter(text), "{:02X}", bytes[i]);
  }
  text += ']';
  return text;
}

}  // namespace

common::Result<SerialPort, std::error_code> SerialPort::open(boost::asio::any_io_executor executor,
                                                             const SerialSettings& settings,
                                                             std::string_view path) {
  const auto line = line_settings(settings);
  if (!line) return common::fail(line.error());

  const std::string device_path(path);
  // O_NONBLOCK keeps the open from waiting for the carrier line. The descriptor is switched
  // between blocking and non-blocking later as each step needs.
  OpeningDevice device(::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (device.fd() < 0) return common::fail(last_error());
  // The terminal's exclusive mode does not stop root, which the daemon runs as: the lock does.
  // It is taken first, so that a refused opener never touches the holder's exclusive mode.
  if (::flock(device.fd(), LOCK_EX | LOCK_NB) != 0) {
    // Held by another opener: the same "busy" that exclusive mode gives an unprivileged one.
    const int cause = errno == EWOULDBLOCK ? EBUSY : errno;
    return common::fail(std::error_code(cause, std::system_category()));
  }
  if (::ioctl(device.fd(), TIOCEXCL) != 0) return common::fail(last_error());
  // From here on, a failing step also makes the guard drop exclusive mode.
  device.set_exclusive();

  if (auto error = set_raw(device.fd())) return common::fail(error);
  // set_line() needs a blocking descriptor, so blocking is switched on only around it and off
  // again before the stream takes over.
  if (auto error = set_blocking(device.fd(), true)) return common::fail(error);
  if (auto error = set_line(device.fd(), *line)) return common::fail(error);
  if (auto error = set_blocking(device.fd(), false)) return common::fail(error);

  boost::asio::posix::stream_descriptor stream(executor);
  boost::system::error_code error;
  stream.assign(device.fd(), error);
  if (!error) stream.non_blocking(true, error);
  if (error) {
    // release() hands the descriptor back without closing it, so the guard still closes it and
    // drops exclusive mode.
    if (stream.is_open()) stream.release();
    return common::fail(std::error_code(error));
  }
  // Only now does the stream own the descriptor, and the guard no longer touches it.
  device.release();
  return SerialPort(std::move(stream), std::string(device_name(path)), *line);
}

SerialPort::SerialPort(boost::asio::posix::stream_descriptor stream, std::string name,
                       const LineSettings& line)
    : executor_(stream.get_executor()),
      stream_(std::move(stream)),
      name_(std::move(name)),
      baud_rate_(line.baud_rate),
      bits_per_char_(line.bits_per_char()) {}

// This port's own device is closed first. The moved-from stream in other is left closed, so
// other's destructor does nothing to the device.
SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    executor_ = other.executor_;
    stream_ = std::move(other.stream_);
    name_ = std::move(other.name_);
    baud_rate_ = other.baud_rate_;
    bits_per_char_ = other.bits_per_char_;
    counters_failure_logged_ = other.counters_failure_logged_;
  }
  return *this;
}

SerialPort::~SerialPort() {
  close();
}

void SerialPort::close() noexcept {
  if (!stream_.is_open()) return;
  // Exclusive mode stays with the terminal, not the descriptor: give it up for the next opener.
  ::ioctl(stream_.native_handle(), TIOCNXCL);
  boost::system::error_code ignored;
  stream_.close(ignored);  // also releases the lock
}

boost::asio::any_io_executor SerialPort::executor() const {
  return executor_;
}

boost::asio::awaitable<common::Result<std::size_t, std::error_code>> SerialPort::read_some(
    std::span<std::uint8_t> buffer) {
  const auto target = boost::asio::buffer(buffer.data(), buffer.size());
  // Asio reports the end of the stream as an error (eof), so it comes back as a failure rather
  // than a count of 0.
  const auto [error, count] = co_await stream_.async_read_some(target, kNoThrow);
  if (error) co_return common::fail(std::error_code(error));
  co_return count;
}

boost::asio::awaitable<common::Result<void, std::error_code>> SerialPort::write_all(
    std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  // The loop is needed because one write may take only part of the bytes; for example, 300 bytes
  // accepted as 256 and then 44 finish in two rounds. An empty span succeeds without writing.
  while (written < bytes.size()) {
    const auto rest = boost::asio::buffer(bytes.data() + written, bytes.size() - written);
    const auto [error, count] = co_await stream_.async_write_some(rest, kNoThrow);
    if (error) co_return common::fail(std::error_code(error));
    if (count == 0) co_return common::fail(make_error_code(SerialError::write_zero));
    written += count;
  }
  co_return common::Result<void, std::error_code>{};
}

common::Result<void, std::error_code> SerialPort::clear_input() {
  const int fd = stream_.native_handle();
  // With DEBUG off, only the flush runs and nothing is read.
  if (!kLog.enabled(logging::Level::Debug)) {
    if (::tcflush(fd, TCIFLUSH) != 0) return common::fail(last_error());
    return {};
  }

  // The descriptor is non-blocking, so read() returns at once. It gives the pending bytes up to
  // kClearedBytesShown, or -1 with EAGAIN when none are pending, which counts as 0 cleared.
  std::array<std::uint8_t, kClearedBytesShown> pending;
  ssize_t count;
  do {
    count = ::read(fd, pending.data(), pending.size());
  } while (count < 0 && errno == EINTR);
  const std::size_t cleared = count > 0 ? static_cast<std::size_t>(count) : 0;
  // Bytes beyond the first 10240 are discarded by the flush without being logged.
  if (::tcflush(fd, TCIFLUSH) != 0) return common::fail(last_error());
  kLog.debug(fmt::format("[{}] Cleared {} bytes from RX Buffer: {}", name_, cleared,
                         hex_list(std::span(pending.data(), cleared))));
  return {};
}

}  // namespace regrelay
