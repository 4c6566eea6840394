// A Modbus slave for interoperability tests: serves an in-memory table of coils, discrete inputs,
// holding and input registers, answering every function code the PDU library speaks, over TCP
// (TcpServerCodec, any unit id) or over a serial line (RtuServerCodec, one unit address).
//
//   modbus_test_slave [port]
//   modbus_test_slave --rtu <device> [address]
//
// TCP: port 0 (the default) takes any free loopback port; once listening it prints "port <n>" on
// standard output. RTU: opens the device at 19200 baud, 8N1, and serves unit `address` (1 by
// default); once the port is open it prints "ready". Frames with a bad CRC or for other units are
// skipped, broadcasts are served without an answer. Either way it serves until SIGINT or SIGTERM.
// Discrete input a reads 1 when a is a multiple of 3, input register a reads a; coils and holding
// registers start at 0 and keep what is written.
#include <algorithm>
#include <array>
#include <bitset>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/codec/rtu/server_codec.hpp"
#include "modbus/codec/rtu/timing.hpp"
#include "modbus/codec/tcp/tcp_server_codec.hpp"
#include "serial_port/serial_port.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using modbus::Bytes;
using modbus::ModbusRequest;
using modbus::ModbusResponse;

class Table {
 public:
  ModbusResponse answer(const ModbusRequest& request) {
    return std::visit([this](const auto& r) { return serve(r); }, request.kind);
  }

 private:
  using Q = ModbusRequest;
  using A = ModbusResponse;

  A serve(const Q::ReadCoils& r) const {
    return A::ReadCoils{pack(r.address, r.quantity, [this](std::size_t a) { return coils_[a]; })};
  }
  A serve(const Q::ReadDiscreteInputs& r) const {
    return A::ReadDiscreteInputs{
        pack(r.address, r.quantity, [](std::size_t a) { return a % 3 == 0; })};
  }
  A serve(const Q::ReadHoldingRegisters& r) const {
    return A::ReadHoldingRegisters{words(r.address, r.quantity, holding_.data())};
  }
  A serve(const Q::ReadInputRegisters& r) const {
    Bytes out;
    for (std::size_t a = r.address; a < std::size_t{r.address} + r.quantity; ++a) put_word(out, a);
    return A::ReadInputRegisters{std::move(out)};
  }
  A serve(const Q::WriteSingleCoil& r) {
    coils_[r.address] = r.value == modbus::kCoilOn;
    return A::WriteSingleCoil{r.address, r.value};
  }
  A serve(const Q::WriteSingleRegister& r) {
    holding_[r.address] = r.value;
    return A::WriteSingleRegister{r.address, r.value};
  }
  A serve(const Q::WriteMultipleCoils& r) {
    for (std::size_t i = 0; i < r.quantity; ++i) {
      coils_[r.address + i] = (r.values[i / 8] >> (i % 8)) & 1;
    }
    return A::WriteMultipleCoils{r.address, r.quantity};
  }
  A serve(const Q::WriteMultipleRegisters& r) {
    store(r.address, r.quantity, r.values);
    return A::WriteMultipleRegisters{r.address, r.quantity};
  }
  // The write is done before the read, so a read of the written range sees the new values.
  A serve(const Q::ReadWriteMultipleRegisters& r) {
    store(r.write_address, r.write_quantity, r.values);
    return A::ReadWriteMultipleRegisters{words(r.read_address, r.read_quantity, holding_.data())};
  }

  template <class Bit>
  static Bytes pack(std::size_t address, std::size_t quantity, Bit bit) {
    Bytes out((quantity + 7) / 8, 0);
    for (std::size_t i = 0; i < quantity; ++i) {
      if (bit(address + i)) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return out;
  }
  static void put_word(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  static Bytes words(std::size_t address, std::size_t quantity, const std::uint16_t* table) {
    Bytes out;
    for (std::size_t i = 0; i < quantity; ++i) put_word(out, table[address + i]);
    return out;
  }
  void store(std::size_t address, std::size_t quantity, const Bytes& values) {
    for (std::size_t i = 0; i < quantity; ++i) {
      holding_[address + i] = static_cast<std::uint16_t>((values[2 * i] << 8) | values[2 * i + 1]);
    }
  }

  std::bitset<65536> coils_;
  std::array<std::uint16_t, 65536> holding_{};
};

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Table> table) {
  modbus::tcp::TcpServerCodec codec(std::move(socket));
  for (;;) {
    auto received = co_await codec.receive();
    if (received) {
      const ModbusResponse response = table->answer(received->request);
      if (!co_await codec.send(received->unit, response)) co_return;
      continue;
    }
    const auto& error = received.error();
    if (const auto* invalid = std::get_if<modbus::CodecError::InvalidFrame>(&error.kind)) {
      const ModbusResponse exception = invalid->exception;
      if (!co_await codec.send(invalid->unit, exception)) co_return;
    } else if (!std::holds_alternative<modbus::CodecError::Malformed>(error.kind)) {
      co_return;  // the connection is gone
    }
    // A malformed frame is dropped; if it ended the connection, the next receive says so.
  }
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Table> table) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), table),
                   asio::detached);
  }
}

// Serves the line until it fails; a request that cannot be served is answered with its
// exception, noise and other units' traffic are passed over.
awaitable<void> serve_line(modbus::rtu::RtuServerCodec& codec, std::shared_ptr<Table> table,
                           int& status) {
  for (;;) {
    auto received = co_await codec.receive();
    if (received) {
      const ModbusResponse response = table->answer(received->request);
      if (received->unit == modbus::rtu::kBroadcastUnit) continue;
      if (!co_await codec.send(received->unit, response)) break;
      continue;
    }
    const auto& error = received.error();
    if (const auto* invalid = std::get_if<modbus::CodecError::InvalidFrame>(&error.kind)) {
      if (invalid->unit == modbus::rtu::kBroadcastUnit) continue;
      const ModbusResponse exception = invalid->exception;
      if (!co_await codec.send(invalid->unit, exception)) break;
    } else if (const auto* io = std::get_if<modbus::CodecError::IOError>(&error.kind);
               io && !io->timed_out()) {
      std::fprintf(stderr, "%s: %s\n", codec.name().c_str(), io->text().c_str());
      break;
    }
  }
  status = 1;
}

int usage(const char* program, std::FILE* to = stderr) {
  std::fprintf(to,
               "usage: %s [port]\n       %s --rtu <device> [address]\n"
               "  Serves a Modbus test table over TCP on the loopback interface (port 0: any),\n"
               "  or over RTU on a serial device.\n",
               program, program);
  return to == stderr ? 2 : 0;
}

// A whole decimal number, or nothing.
std::optional<unsigned long> number(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0') return std::nullopt;
  return value;
}

int run_tcp(unsigned long port) {
  asio::io_context io;
  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, std::make_shared<Table>()), asio::detached);
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}

int run_rtu(const char* device, std::uint8_t address) {
  asio::io_context io;
  const regrelay::SerialSettings settings{19200, 8, 0, 1};
  auto port = regrelay::SerialPort::open(io.get_executor(), settings, device);
  if (!port) {
    std::fprintf(stderr, "cannot open %s: %s\n", device, port.error().message().c_str());
    return 1;
  }
  const auto timing = modbus::rtu::RtuTiming::from_line(port->baud_rate(), port->bits_per_char());
  std::string name = port->name();
  modbus::rtu::RtuServerCodec codec(std::make_unique<regrelay::SerialPort>(std::move(*port)),
                                    std::move(name), *timing, address);
  int status = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, serve_line(codec, std::make_shared<Table>(), status),
                 [&io](std::exception_ptr) { io.stop(); });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") return usage(argv[0], stdout);
  if (first == "--rtu") {
    const auto address = argc > 3 ? number(argv[3]) : 1;
    if (argc < 3 || argc > 4 || !address || *address < 1 || *address > 247) return usage(argv[0]);
    return run_rtu(argv[2], static_cast<std::uint8_t>(*address));
  }
  const auto port = argc > 1 ? number(argv[1]) : 0;
  if (argc > 2 || !port || *port > 65535) return usage(argv[0]);
  return run_tcp(*port);
}
