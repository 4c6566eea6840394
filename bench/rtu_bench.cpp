// The pure hot paths of the RTU framing: the table CRC over a full-size frame (beside a bitwise
// CRC and Boost.CRC as baselines), PDU parsing and encoding per function code, and frame detection
// as a receiver runs it, one byte at a time.
//
// Usage: rtu_bench [--benchmark_* options]   (other options are ignored, see scripts/bench.sh)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include <boost/crc.hpp>

#include "modbus/codec/rtu/crc16.hpp"
#include "modbus/codec/rtu/frame.hpp"
#include "modbus/pdu.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the buffer with (i * 37 + 11) mod 256, so bytes run 11, 48, 85, … and vary from one
// position to the next.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return out;
}

// Reflected form of polynomial 0x8005 (0xA001), starting from 0xFFFF with no final xor. These are
// the same parameters as the Boost variant below, so the baselines checksum the same 256 bytes the
// same way.
std::uint16_t crc16_bitwise(const Bytes& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    // Each data bit shifts the register right once, and 0xA001 is xored in when the bit shifted
    // out was set.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

void BM_Crc16Table(benchmark::State& state) {
  const Bytes data = pattern(256);
  for (auto _ : state) benchmark::DoNotOptimize(modbus::rtu::crc16(data));
  // Counting 256 bytes per iteration makes the report show bytes per second, so the three CRC
  // benchmarks compare directly.
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Crc16Table);

void BM_Crc16Bitwise(benchmark::State& state) {
  const Bytes data = pattern(256);
  for (auto _ : state) benchmark::DoNotOptimize(crc16_bitwise(data));
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Crc16Bitwise);

void BM_Crc16Boost(benchmark::State& state) {
  const Bytes data = pattern(256);
  for (auto _ : state) {
    // The object is built inside the loop so that each checksum starts again from the 0xFFFF
    // initial value; the two `true`s reflect input and output.
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(data.data(), data.size());
    benchmark::DoNotOptimize(crc.checksum());
  }
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Crc16Boost);

// One request and one response of each function code, the multiple writes at their largest.
modbus::ModbusRequest request_of(int function) {
  using R = modbus::ModbusRequest;
  // Function code 23 is the only other argument function_codes passes, so it lands in `default`.
  // Largest writes: 1968 coils packed in 246 bytes (1968 / 8), 123 registers in 246 bytes, and 121
  // written registers in 242 bytes.
  switch (function) {
    case 1:
      return R::ReadCoils{0, 2000};
    case 2:
      return R::ReadDiscreteInputs{0, 2000};
    case 3:
      return R::ReadHoldingRegisters{0, 125};
    case 4:
      return R::ReadInputRegisters{0, 125};
    case 5:
      return R::WriteSingleCoil{10, modbus::kCoilOn};
    case 6:
      return R::WriteSingleRegister{10, 1234};
    case 15:
      return R::WriteMultipleCoils{0, 1968, pattern(246)};
    case 16:
      return R::WriteMultipleRegisters{0, 123, pattern(246)};
    default:
      return R::ReadWriteMultipleRegisters{0, 125, 200, 121, pattern(242)};
  }
}
modbus::ModbusResponse response_of(int function) {
  using R = modbus::ModbusResponse;
  // Each read answer carries 250 data bytes, which is 125 registers or 2000 coils.
  switch (function) {
    case 1:
      return R::ReadCoils{pattern(250)};
    case 2:
      return R::ReadDiscreteInputs{pattern(250)};
    case 3:
      return R::ReadHoldingRegisters{pattern(250)};
    case 4:
      return R::ReadInputRegisters{pattern(250)};
    case 5:
      return R::WriteSingleCoil{10, modbus::kCoilOn};
    case 6:
      return R::WriteSingleRegister{10, 1234};
    case 15:
      return R::WriteMultipleCoils{0, 1968};
    case 16:
      return R::WriteMultipleRegisters{0, 123};
    default:
      return R::ReadWriteMultipleRegisters{pattern(250)};
  }
}

// Each benchmark applying this runs once per listed function code, labelled "fc" in the output.
void function_codes(benchmark::internal::Benchmark* b) {
  for (int function : {1, 2, 3, 4, 5, 6, 15, 16, 23}) b->Arg(function);
  b->ArgName("fc");
}

void BM_RequestParse(benchmark::State& state) {
  Bytes pdu;
  (void)modbus::encode_request(request_of(static_cast<int>(state.range(0))), pdu);
  for (auto _ : state) {
    auto parsed = modbus::parse_request(pdu);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_RequestParse)->Apply(function_codes);

void BM_RequestEncode(benchmark::State& state) {
  const modbus::ModbusRequest request = request_of(static_cast<int>(state.range(0)));
  Bytes pdu;
  for (auto _ : state) {
    // clear() keeps the vector's capacity, so after the first iteration encoding appends without
    // reallocating.
    pdu.clear();
    (void)modbus::encode_request(request, pdu);
    benchmark::DoNotOptimize(pdu.data());
  }
}
BENCHMARK(BM_RequestEncode)->Apply(function_codes);

void BM_ResponseParse(benchmark::State& state) {
  Bytes pdu;
  (void)modbus::encode_response(response_of(static_cast<int>(state.range(0))), pdu);
  for (auto _ : state) {
    auto parsed = modbus::parse_response(pdu);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ResponseParse)->Apply(function_codes);

void BM_ResponseEncode(benchmark::State& state) {
  const modbus::ModbusResponse response = response_of(static_cast<int>(state.range(0)));
  Bytes pdu;
  for (auto _ : state) {
    pdu.clear();
    (void)modbus::encode_response(response, pdu);
    benchmark::DoNotOptimize(pdu.data());
  }
}
BENCHMARK(BM_ResponseEncode)->Apply(function_codes);

// A frame of `size` bytes (a multiple-register write for requests, a register read answer for
// responses), detected as a receiver does: one more byte, one more look at the whole buffer.
Bytes frame_of(bool request, std::size_t size) {
  Bytes pdu;
  if (request) {
    // A write frame is unit (1) + function (1) + address (2) + quantity (2) + byte count (1) +
    // data + CRC (2), so the data is size − 9. For size 17 that is 8 bytes, or 4 registers; for
    // 255 it is 246 bytes, or 123 registers.
    const std::size_t count = size - 9;
    (void)modbus::encode_request(
        modbus::ModbusRequest::WriteMultipleRegisters{0, static_cast<std::uint16_t>(count / 2),
                                                      pattern(count)},
        pdu);
  } else {
    (void)modbus::encode_response(modbus::ModbusResponse::ReadHoldingRegisters{pattern(size - 5)},
                                  pdu);
  }
  // A read answer is unit + function + byte count + data + CRC, so it holds size − 5 data bytes: 4
  // for size 9, 250 for size 255. Unit address 1 leads the frame.
  Bytes frame{1};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  // The CRC covers the unit address and the PDU, and is appended low byte first.
  const std::uint16_t crc = modbus::rtu::crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

void BM_FindFrameByteByByte(benchmark::State& state) {
  const bool request = state.range(0) != 0;
  const Bytes frame = frame_of(request, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::size_t found = 0;
    // The held prefix grows one byte at a time, and the scan stops at the first length find_frame
    // reports.
    for (std::size_t held = 1; held <= frame.size() && found == 0; ++held) {
      const auto result =
          modbus::rtu::find_frame(std::span(frame).first(held), request, request ? 1 : 0);
      if (result) found = *result;
    }
    // Any other outcome, including no frame at all, marks the run as failed instead of timing it.
    if (found != frame.size()) state.SkipWithError("frame not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
// Requests of 17 and 255 bytes and responses of 9 and 255 bytes, each given as a (request, size)
// pair.
BENCHMARK(BM_FindFrameByteByByte)
    ->ArgNames({"request", "size"})
    ->Args({1, 17})
    ->Args({1, 255})
    ->Args({0, 9})
    ->Args({0, 255});

}  // namespace

int main(int argc, char** argv) {
  // Options meant for the other benchmarks of scripts/bench.sh stay unrecognised and are ignored.
  benchmark::Initialize(&argc, argv);
  // Runs every benchmark registered above that the --benchmark_filter option, when given, selects.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
