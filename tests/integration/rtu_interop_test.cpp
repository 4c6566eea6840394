// The RTU codecs against pymodbus over a socat pseudo-terminal pair at 9600 baud, 8N1: our client
// against its serial server for every function code, its serial client against our server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../unit/rtu_test_stream.hpp"
#include "child_process.hpp"
#include "modbus/codec/rtu/client_codec.hpp"
#include "modbus/codec/rtu/server_codec.hpp"

// Declared here so that posix_spawnp can hand the test's own environment to every child it starts.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using modbus::rtu::RtuTiming;

// The two symlinks socat makes to its pseudo-terminal pair: this process opens kOurSide and the
// peer script is given kTheirSide, so bytes written on one end come out of the other.
constexpr const char* kOurSide = "/tmp/rtu_ours";
constexpr const char* kTheirSide = "/tmp/rtu_theirs";
// How long the peer may take to start, or to answer, on a loaded machine: only a broken one
// takes this long. Time-outs are not what these tests are about.
constexpr std::chrono::seconds kPatience{30};

// A child process, ended (SIGTERM) and reaped when dropped.
class Child {
 public:
  // The arguments are taken by value so that data() gives writable pointers that stay valid for
  // the spawn call. posix_spawnp searches PATH for argv[0], and when it fails pid_ stays -1, so
  // started() reports false.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // A pid of 0 or less means the child never started or poll_exit already reaped it, so no signal
  // goes to a pid that may have been reused.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Copying is deleted because two copies would each signal and wait for the same child.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once the child has ended, or -1 while it runs.
  int poll_exit() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, which reads as -1 here. Once it
    // is reaped, pid_ is cleared so the destructor leaves it alone.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    // A child that ended by a signal rather than by exit is reported as 128, which is never 0 and
    // so fails an exit-status check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  pid_t pid_ = -1;
};

// Opens one end of the line as a serial port is opened: raw, 9600 baud, 8N1.
int open_line(const char* path) {
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK makes
  // reads return at once instead of waiting for data.
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fd;
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B9600);
  // Clears the size, parity and two-stop-bit flags, then sets 8 data bits, CLOCAL (ignore modem
  // lines) and CREAD (enable the receiver), giving 8N1. The return values of tcgetattr and
  // tcsetattr are not checked.
  tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CLOCAL | CREAD;
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

class RtuInteropTest : public ::testing::Test {
 protected:
  // socat may take a moment to create both links, so the loop waits for both to exist, up to
  // kPatience. If they never appear, open_line fails and the assertion names the cause.
  void SetUp() override {
    socat_ = std::make_unique<Child>(
        std::vector<std::string>{"socat", std::string("pty,raw,echo=0,link=") + kOurSide,
                                 std::string("pty,raw,echo=0,link=") + kTheirSide});
    ASSERT_TRUE(socat_->started());
    struct stat st {};
    for (const auto give_up = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < give_up &&
         (::stat(kOurSide, &st) != 0 || ::stat(kTheirSide, &st) != 0);) {
      std::this_thread::sleep_for(50ms);
    }
    fd_ = open_line(kOurSide);
    ASSERT_GE(fd_, 0) << "no pty pair from socat";
  }

  void run(std::function<asio::awaitable<void>()> body) {
    // The whole body gets four times kPatience (120 s), so a peer that is slow on every step still
    // finishes.
    ASSERT_TRUE(rtu_test::run_until_done(io_, std::move(body), 4 * kPatience))
        << "the test did not finish in time";
  }

  std::unique_ptr<regrelay::ByteStream> line() {
    return std::make_unique<rtu_test::PtyStream>(io_.get_executor(), fd_);
  }

  const RtuTiming timing_ = *RtuTiming::from_line(9600, 10);
  asio::io_context io_;
  std::unique_ptr<Child> socat_;
  int fd_ = -1;
};

// Gives the codec error's text, or "unit: response", in the form the expected strings use.
std::string show(const common::Result<modbus::UnitResponse, modbus::CodecError>& result) {
  if (!result) return modbus::to_string(result.error());
  return std::to_string(result->unit) + ": " + modbus::to_string(result->response);
}

TEST_F(RtuInteropTest, OurClientAgainstPymodbusServer) {
  interop::Child peer({"/usr/bin/python3", PEER_SCRIPT, "server", kTheirSide});
  ASSERT_EQ(peer.read_line(), "serving");
  modbus::rtu::RtuClientCodec codec(line(), kOurSide, timing_, kPatience);
  run([&]() -> asio::awaitable<void> {
    // A failed send is reported as its own error text, and no receive is then awaited.
    auto ask = [&](const ModbusRequest& request) -> asio::awaitable<std::string> {
      auto sent = co_await codec.send(1, request);
      if (!sent) co_return modbus::to_string(sent.error());
      co_return show(co_await codec.receive());
    };
    struct Step {
      ModbusRequest request;
      std::string expected;
    };
    // Each step depends on the state the steps before it left. For example, WriteMultipleCoils at
    // 3 with 3 coils and the byte 0x05 sets coils 3 and 5, so the following read of coils 0 to 7
    // gives 0x28. Turning coil 7 on then makes that read give 0xA8.
    const std::vector<Step> steps{
        {ModbusRequest::ReadHoldingRegisters{0, 4},
         "1: ReadHoldingRegisters([00, 64, 00, 65, 00, 66, 00, 67])"},
        {ModbusRequest::WriteSingleRegister{5, 1234}, "1: WriteSingleRegister(5, 1234)"},
        {ModbusRequest::ReadHoldingRegisters{4, 3},
         "1: ReadHoldingRegisters([00, 68, 04, D2, 00, 6A])"},
        {ModbusRequest::WriteMultipleCoils{3, 3, {0x05}}, "1: WriteMultipleCoils(3, 3)"},
        {ModbusRequest::ReadCoils{0, 8}, "1: ReadCoils([28])"},
        {ModbusRequest::ReadDiscreteInputs{0, 10}, "1: ReadDiscreteInputs([11, 01])"},
        {ModbusRequest::ReadInputRegisters{2, 2}, "1: ReadInputRegisters([00, CA, 00, CB])"},
        {ModbusRequest::WriteSingleCoil{7, modbus::kCoilOn}, "1: WriteSingleCoil(7, 65280)"},
        {ModbusRequest::ReadCoils{0, 8}, "1: ReadCoils([A8])"},
        {ModbusRequest::WriteMultipleRegisters{0, 2, {0x00, 0x01, 0x00, 0x02}},
         "1: WriteMultipleRegisters(0, 2)"},
        // The write takes place before the read.
        {ModbusRequest::ReadWriteMultipleRegisters{0, 3, 2, 1, {0xAB, 0xCD}},
         "1: ReadWriteMultipleRegisters([00, 01, 00, 02, AB, CD])"},
        {ModbusRequest::ReadHoldingRegisters{9000, 2},
         "1: Exception(ModbusException { function_code: 3, exception_code: IllegalDataAddress "
         "})"},
        // Still in step after the exception.
        {ModbusRequest::ReadHoldingRegisters{2, 1}, "1: ReadHoldingRegisters([AB, CD])"},
    };
    // A wrong answer fails only its own step, and the rest of the steps still run.
    for (const Step& step : steps) {
      const std::string got = co_await ask(step.request);
      EXPECT_EQ(got, step.expected) << modbus::to_string(step.request);
    }
  });
}

// Our side of the exchange the pymodbus client runs: register n holds 100 + n (100 of them),
// writes are echoed, anything else is refused.
ModbusResponse answer(const ModbusRequest& request) {
  using R = ModbusRequest;
  if (const auto* read = std::get_if<R::ReadHoldingRegisters>(&request.kind)) {
    // The operands are promoted to int, so the sum does not wrap. For example, address 9000 with
    // quantity 2 gives 9002, which is over 100 and is refused.
    if (read->address + read->quantity > 100) {
      return modbus::ModbusException{3, modbus::ExceptionCode::IllegalDataAddress};
    }
    modbus::Bytes data;
    for (std::uint16_t i = 0; i < read->quantity; ++i) {
      // Reading address 0 with quantity 4 gives 100, 101, 102 and 103, each as a high byte then a
      // low byte.
      const std::uint16_t value = 100 + read->address + i;
      data.push_back(static_cast<std::uint8_t>(value >> 8));
      data.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return ModbusResponse::ReadHoldingRegisters{std::move(data)};
  }
  if (const auto* write = std::get_if<R::WriteSingleRegister>(&request.kind)) {
    return ModbusResponse::WriteSingleRegister{write->address, write->value};
  }
  if (const auto* coils = std::get_if<R::WriteMultipleCoils>(&request.kind)) {
    return ModbusResponse::WriteMultipleCoils{coils->address, coils->quantity};
  }
  // Any other request is refused with its own function code.
  return modbus::ModbusException{request.function_code(), modbus::ExceptionCode::IllegalFunction};
}

TEST_F(RtuInteropTest, PymodbusClientAgainstOurServer) {
  modbus::rtu::RtuServerCodec codec(line(), kOurSide, timing_, 1);
  Child peer(std::vector<std::string>{"/usr/bin/python3", PEER_SCRIPT, "client", kTheirSide});
  ASSERT_TRUE(peer.started());
  int exit_status = -1;
  std::vector<std::string> served;
  run([&]() -> asio::awaitable<void> {
    // This server loop never ends by itself. It keeps serving until io_.stop() ends the
    // io_context.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto received = co_await codec.receive();
            // Every codec error is recorded in served, but only an InvalidFrame carries an
            // exception and a unit to answer with. Other errors get no reply.
            if (!received) {
              served.push_back(modbus::to_string(received.error()));
              if (const auto* invalid =
                      std::get_if<modbus::CodecError::InvalidFrame>(&received.error().kind)) {
                const ModbusResponse refusal = invalid->exception;
                auto sent = co_await codec.send(invalid->unit, refusal);
                // A failed send is ignored, because the peer's exit status and the served list are
                // what decide the test.
                static_cast<void>(sent);
              }
              continue;
            }
            served.push_back(modbus::to_string(received->request));
            // A broadcast is recorded but never answered.
            if (received->unit == modbus::rtu::kBroadcastUnit) continue;
            const ModbusResponse response = answer(received->request);
            auto sent = co_await codec.send(received->unit, response);
            static_cast<void>(sent);
          }
        },
        asio::detached);
    while ((exit_status = peer.poll_exit()) < 0) co_await rtu_test::sleep_for(50ms);
    // Stopping the io_context ends the endless server coroutine, so run() can return.
    io_.stop();
  });
  EXPECT_EQ(exit_status, 0) << "see the peer's lines above";
  const std::vector<std::string> expected{
      "ReadHoldingRegisters(0, 4)", "WriteSingleRegister(5, 1234)",
      "WriteMultipleCoils(3, 3, [05])", "ReadHoldingRegisters(9000, 2)",
      "ReadHoldingRegisters(7, 1)"};
  // The list must match exactly, so any codec error recorded in served fails the test. Having
  // ReadHoldingRegisters(7, 1) after the refused read shows the server still read frames in step
  // after the exception.
  EXPECT_EQ(served, expected);
}

}  // namespace
