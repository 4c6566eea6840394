// The serial port over a pseudo-terminal pair: the test plays the far end of the line on the
// master side while the port opens the slave as it would open /dev/ttyS1.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log/log.hpp"
#include "database/records.hpp"
#include "serial_port/line_control.hpp"
#include "serial_port/serial_error.hpp"
#include "serial_port/serial_port.hpp"

namespace {

using regrelay::SerialPort;
using regrelay::SerialSettings;
using Bytes = std::vector<std::uint8_t>;

constexpr SerialSettings k8N1{19200, 8, 0, 1};
constexpr uid_t kNobody = 65534;
constexpr auto kPatience = std::chrono::seconds(10);

logging::InstallOptions only(std::string directives) {
  return {.default_level = logging::Level::Info, .filter_env = "", .directives = directives};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string stop_capturing_stdout() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Gives up root for the unprivileged user, as a process of another user would be.
void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(101);
  }
}

// The exit status a child gives for its open: 0 when it has the port, the errno otherwise.
int open_status(const common::Result<SerialPort, std::error_code>& port) {
  if (port) return 0;
  return port.error().category() == std::system_category() ? port.error().value() : 100;
}

class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logging::install(only("warn")));
    int slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
    path_ = name;
    // The port opens the slave by its path, as it opens a real device.
    ::close(slave);
  }
  void TearDown() override { ::close(master_); }

  common::Result<SerialPort, std::error_code> open(const SerialSettings& settings = k8N1) {
    return SerialPort::open(pool_.get_executor(), settings, path_);
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> awaitable) {
    std::optional<T> result;
    auto done = boost::asio::co_spawn(
        pool_,
        [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(awaitable)); },
        boost::asio::use_future);
    if (done.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "a coroutine did not finish";
      std::abort();  // it still refers to this frame
    }
    done.get();
    return std::move(*result);
  }

  // What the far end receives: `count` bytes, or fewer when the line stays quiet.
  Bytes receive(std::size_t count) {
    Bytes bytes;
    while (bytes.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      std::uint8_t chunk[4096];
      const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }
  void send(const Bytes& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Waits until the slave side holds `count` unread bytes, seen through a descriptor of root's
  // own (which neither exclusive mode nor the lock it does not take keep out).
  void await_pending(std::size_t count) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int pending = -1;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < deadline;) {
      ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
      if (pending == static_cast<int>(count)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    ASSERT_EQ(pending, static_cast<int>(count));
  }

  int master_ = -1;
  std::string path_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(SerialPortTest, OpensRawAtTheSetRate) {
  struct Case {
    SerialSettings settings;
    unsigned bits_per_char;
    bool two_stop_bits;
  };
  // A pseudo-terminal keeps the rate and stop bits it is given; character size and parity it
  // forces to 8 bits without parity (that part of the table has its unit test).
  const Case cases[] = {
      {{19200, 8, 0, 1}, 10, false},
      {{250000, 8, 0, 2}, 11, true},
      {{19200, 8, 2, 1}, 11, false},
      {{1234567, 7, 1, 2}, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.baud_rate);
    auto port = open(c.settings);
    ASSERT_TRUE(port.ok()) << port.error().message();
    EXPECT_EQ(port->name(), path_.substr(5));  // "/dev/pts/N" -> "pts/N"
    EXPECT_EQ(port->baud_rate(), c.settings.baud_rate);
    EXPECT_EQ(port->bits_per_char(), c.bits_per_char);

    // The master side reports the slave's attributes.
    const auto speed = regrelay::line_speed(master_);
    ASSERT_TRUE(speed.ok());
    EXPECT_EQ(speed->output, c.settings.baud_rate);
    EXPECT_EQ(speed->input, c.settings.baud_rate);
    struct termios t {};
    ASSERT_EQ(::tcgetattr(master_, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  }
}

TEST_F(SerialPortTest, OpenFailuresCarryTheirCause) {
  const std::string not_a_terminal = testing::TempDir() + "serial_port_test_plain_file";
  std::fclose(std::fopen(not_a_terminal.c_str(), "w"));
  struct Case {
    std::string path;
    SerialSettings settings;
    std::error_code error;
    const char* message;
  };
  const Case cases[] = {
      {"/dev/serial_port_test_missing", k8N1,
       std::make_error_code(std::errc::no_such_file_or_directory), "No such file or directory"},
      {not_a_terminal, k8N1, std::make_error_code(std::errc::inappropriate_io_control_operation),
       "Inappropriate ioctl for device"},
      {path_,
       {0, 8, 0, 1},
       regrelay::SerialError::zero_baud_rate,
       "Baud rate 0 is not a valid line speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto port = SerialPort::open(pool_.get_executor(), c.settings, c.path);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().default_error_condition(), c.error.default_error_condition())
        << port.error();
    EXPECT_EQ(port.error().message(), c.message);
  }
  std::remove(not_a_terminal.c_str());

  // Refusing a rate of 0 left the device unclaimed.
  auto port = open();
  EXPECT_TRUE(port.ok()) << port.error().message();
}

TEST_F(SerialPortTest, BytesTravelBothWays) {
  auto port = open();
  ASSERT_TRUE(port.ok()) << port.error().message();

  // More than the terminal buffers: the write waits for the far end to drain it.
  Bytes outgoing(200000);
  for (std::size_t i = 0; i < outgoing.size(); ++i) outgoing[i] = static_cast<std::uint8_t>(i * 7);
  auto received = std::async(std::launch::async, [&] { return receive(outgoing.size()); });
  const auto written = run(port->write_all(outgoing));
  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(received.get(), outgoing);

  Bytes incoming(300);
  for (std::size_t i = 0; i < incoming.size(); ++i)
    incoming[i] = static_cast<std::uint8_t>(255 - i);
  send(incoming);
  Bytes got;
  while (got.size() < incoming.size()) {
    std::uint8_t buffer[64];
    const auto count = run(port->read_some(buffer));
    ASSERT_TRUE(count.ok()) << count.error().message();
    ASSERT_GE(*count, 1u);
    ASSERT_LE(*count, sizeof buffer);
    got.insert(got.end(), buffer, buffer + *count);
  }
  EXPECT_EQ(got, incoming);

  // A read waits for the line.
  auto waiting = std::async(std::launch::async, [&] {
    std::uint8_t buffer[8];
    const auto count = run(port->read_some(buffer));
    return count.ok() ? Bytes(buffer, buffer + *count) : Bytes{};
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  send({0x11, 0x22});
  EXPECT_EQ(waiting.get(), (Bytes{0x11, 0x22}));
}

TEST_F(SerialPortTest, ClearInputDiscardsWhatWasNotRead) {
  struct Case {
    const char* directives;
    bool logged;
  };
  const Case cases[] = {{"regrelay::serial_port::serial_port=debug", true}, {"info", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    ASSERT_TRUE(logging::install(only(c.directives)));
    auto port = open();
    ASSERT_TRUE(port.ok()) << port.error().message();

    send({0x01, 0x02, 0x03});
    await_pending(3);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(port->clear_input().ok());
    const auto lines = lines_of(stop_capturing_stdout());
    await_pending(0);
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("regrelay::serial_port::serial_port: [" + port->name() +
                                     "] Cleared 3 bytes from RX Buffer: [01, 02, 03]"))
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }

    // What comes after the clear is read as usual.
    send({0x04});
    std::uint8_t buffer[8];
    const auto count = run(port->read_some(buffer));
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(Bytes(buffer, buffer + *count), Bytes{0x04});
  }
}

// Who holds the port and who tries to open it as well: this process or another one, as root
// (like the daemon, which exclusive mode alone does not stop) or as an unprivileged user.
enum class Opener { this_process, other_root, other_nobody };

// Opens the port in a child process and reports the open's status; holds the port until told to
// let go, then exits.
class OtherProcess {
 public:
  OtherProcess(const std::string& path, bool as_nobody) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (as_nobody) become_nobody();
      {
        boost::asio::io_context io;
        auto port = SerialPort::open(io.get_executor(), k8N1, path);
        const char status = static_cast<char>(open_status(port));
        if (::write(report[1], &status, 1) != 1) ::_exit(102);
        char ignored;
        while (::read(release[0], &ignored, 1) > 0) {
        }
      }  // the port is dropped, as the daemon drops it
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    char status = 127;
    if (::read(report[0], &status, 1) != 1) status = 127;
    ::close(report[0]);
    status_ = status;
    release_ = release[1];
  }
  ~OtherProcess() { finish(); }

  // 0 when it opened the port, the errno of the failure otherwise.
  int status() const { return status_; }
  int finish() {
    if (pid_ <= 0) return 0;
    ::close(release_);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int status_ = 127;
};

TEST_F(SerialPortTest, ASecondOpenerIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "the daemon's case: a holder and a contender with root's rights";
  // The unprivileged user may use the device, as a member of the dialout group would.
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0) << std::strerror(errno);

  const std::pair<Opener, Opener> cases[] = {
      {Opener::this_process, Opener::this_process}, {Opener::this_process, Opener::other_root},
      {Opener::this_process, Opener::other_nobody}, {Opener::other_nobody, Opener::this_process},
      {Opener::other_root, Opener::this_process},   {Opener::other_nobody, Opener::other_nobody},
  };
  auto try_open = [&](Opener who) -> int {
    if (who == Opener::this_process) return open_status(open());
    OtherProcess other(path_, who == Opener::other_nobody);
    return other.status();
  };
  for (const auto& [holder, contender] : cases) {
    SCOPED_TRACE(testing::Message() << "holder " << static_cast<int>(holder) << ", contender "
                                    << static_cast<int>(contender));
    {
      std::optional<common::Result<SerialPort, std::error_code>> own;
      std::optional<OtherProcess> other;
      if (holder == Opener::this_process) {
        own.emplace(open());
        ASSERT_TRUE(own->ok()) << own->error().message();
      } else {
        other.emplace(path_, holder == Opener::other_nobody);
        ASSERT_EQ(other->status(), 0) << std::strerror(other->status());
      }
      EXPECT_EQ(try_open(contender), EBUSY);
    }
    // Once the holder has let go, anyone may open the port again, root or not.
    EXPECT_EQ(try_open(contender), 0);
  }

  // The refusal is the operating system's "busy", which the workers report.
  auto held = open();
  ASSERT_TRUE(held.ok());
  const auto refused = open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::errc::device_or_resource_busy);
  EXPECT_EQ(refused.error().message(), "Device or resource busy");
}

TEST_F(SerialPortTest, CountersOfAPseudoTerminalKeepTheirValuesAndFailOncePerOpen) {
  regrelay::StatusRecord status = regrelay::serial_status("RS485-1", /*publish_all=*/false);
  regrelay::apply_counters({1, 2, 3, 4, 5}, status);
  const auto before = status.take_changes();

  ASSERT_TRUE(logging::install(only("info")));
  testing::internal::CaptureStdout();
  for (int opening = 0; opening < 2; ++opening) {
    auto port = open();
    ASSERT_TRUE(port.ok()) << port.error().message();
    // A pseudo-terminal's driver keeps no counters; the status cycle asks every second anyway.
    for (int cycle = 0; cycle < 3; ++cycle) {
      EXPECT_FALSE(port->read_counters("RS485-1").has_value());
      regrelay::read_counters(*port, "RS485-1", status);
    }
  }
  const auto lines = lines_of(stop_capturing_stdout());

  std::size_t failures = 0;
  for (const auto& line : lines) {
    if (line.find("ERROR") != std::string::npos &&
        line.find("regrelay::serial_port::counters: Failed to read counters of port RS485-1") !=
            std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2u) << testing::PrintToString(lines);
  EXPECT_TRUE(status.take_changes().values.empty());
  for (const auto& [subindex, value] : before.values) EXPECT_EQ(status.value(subindex), value);
}

}  // namespace
