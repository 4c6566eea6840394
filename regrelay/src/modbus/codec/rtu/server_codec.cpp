/*
 * Serves Modbus RTU requests from a byte stream. receive() fills input_, hands the unconsumed
 * bytes to detect_request through detect(), and waits under one deadline for the rest of a partial
 * frame. send() encodes the response PDU, frames it and writes it after the pacing tick. Each read
 * resets tick_, so a response leaves no sooner than one tick period after the last byte received.
 * Bytes left after one frame stay in input_, and the next receive() detects them before it reads
 * again.
 */
#include "modbus/codec/rtu/server_codec.hpp"

#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log/log.hpp"
#include "modbus/codec/rtu/codec_common.hpp"
#include "modbus/codec/rtu/decode.hpp"
#include "modbus/codec/rtu/line_io.hpp"

namespace modbus::rtu {

namespace {

constexpr logging::Target kLog{"regrelay::modbus::codec::rtu::server_codec"};

using common::fail;
using ReceiveResult = common::Result<UnitRequest, CodecError>;

bool debug_enabled() noexcept {
  return kLog.enabled(logging::Level::Debug);
}

}  // namespace

RtuServerCodec::RtuServerCodec(std::unique_ptr<regrelay::ByteStream> port, std::string name,
                               RtuTiming timing, const UnitSet& units)
    : port_(std::move(port)),
      tick_(port_->executor(), std::chrono::microseconds(timing.tick_period_us)),
      deadline_timer_(port_->executor()),
      units_(units),
      timing_(timing),
      name_(std::move(name)) {
  // Reserved once; send() clears pdu_ before each encode, so the capacity is reused.
  pdu_.reserve(kMaxPduSize);
}

boost::asio::awaitable<TransportResult> RtuServerCodec::clear() {
  // The local bytes are dropped first, even when clearing the port's input then fails.
  input_.clear();
  if (auto cleared = port_->clear_input(); !cleared)
    co_return fail(detail::io_error(cleared.error()));
  co_return TransportResult{};
}

void RtuServerCodec::log_read(std::size_t count) const {
  if (!debug_enabled()) return;
  kLog.debug(
      fmt::format("[{}] Read {} bytes: {}", name_, count, detail::hex_list(input_.unconsumed())));
}

std::optional<ReceiveResult> RtuServerCodec::detect() {
  RequestDetection detection = detect_request(input_.unconsumed(), units_);
  // A frame error is only logged here; whether its bytes go is decided by detection.consumed.
  if (detection.frame_error == FrameError::UnsupportedFunction) {
    kLog.debug(fmt::format("[{}] CRC Error - UnsupportedFunction", name_));
  } else if (detection.frame_error == FrameError::BadCrc) {
    kLog.debug(fmt::format("[{}] CRC Error", name_));
  }
  // Consumed before the result is examined, so a failed frame or unusable bytes leave the front
  // too, and the next call starts after them.
  input_.consume(detection.consumed);
  if (!detection.result) return std::nullopt;
  if (!*detection.result) return fail(std::move(*detection.result).error());
  DecodedRequest& decoded = detection.result->value();
  return UnitRequest{decoded.unit, std::move(decoded.request)};
}

boost::asio::awaitable<ReceiveResult> RtuServerCodec::receive() {
  // Reads only when nothing is held: bytes left from an earlier call may already contain a whole
  // frame, which detect() returns without touching the line.
  if (input_.empty()) {
    const std::span<std::uint8_t> room = input_.free_space();
    auto read = co_await port_->read_some(room);
    if (!read) co_return fail(detail::io_error(read.error()));
    input_.commit(*read);
    // Each arrival pushes the next transmit tick a full period past the last byte received.
    tick_.reset();
    log_read(*read);
  }

  // The deadline is set once per call, from the size held at the first incomplete detection, and
  // later bytes do not extend it.
  std::optional<Tick::Clock::time_point> deadline;
  std::chrono::microseconds wait{};
  for (;;) {
    std::optional<ReceiveResult> detected = detect();
    if (detected) co_return std::move(*detected);

    // The frame at the front is incomplete. Keep room for the rest of it.
    if (input_.end() > kCompactAt) {
      input_.compact();
      if (input_.size() > kCompactAt) {
        input_.clear();
        co_return fail(CodecError::CRCError{});
      }
    }
    if (!deadline) {
      // At 9600 baud with 10-bit characters (char_time_us 1042, wait_base_us 13646), 10 bytes held
      // give 246 * 1042 + 13646 = 269978 µs.
      wait = timing_.partial_frame_wait(input_.size());
      deadline = Tick::Clock::now() + wait;
      if (debug_enabled()) {
        kLog.debug(fmt::format("[{}] Received partial frame. Waiting for {}", name_, wait));
      }
    }

    const std::span<std::uint8_t> room = input_.free_space();
    const detail::TimedRead read =
        co_await detail::read_before(*port_, room, deadline_timer_, *deadline);
    if (read.timed_out) {
      if (debug_enabled()) {
        kLog.debug(fmt::format("[{}] CRC Error - Timeout exceeded ({})", name_, wait));
      }
      // The rest never came: these bytes are no frame, and kept they would only spoil the next
      // one (and fail every wait while the line is idle).
      input_.clear();
      co_return fail(CodecError::CRCError{});
    }
    // A read error ends the call but keeps the held bytes for the next one.
    if (read.error) co_return fail(detail::io_error(read.error));
    input_.commit(read.count);
    tick_.reset();
    log_read(read.count);
  }
}

boost::asio::awaitable<TransportResult> RtuServerCodec::send(std::uint8_t unit,
                                                             const ModbusResponse& response) {
  pdu_.clear();
  if (auto encoded = encode_response(response, pdu_); !encoded) {
    co_return fail(detail::encode_error(encoded.error()));
  }
  const std::size_t length = detail::build_frame(out_, unit, pdu_);
  const std::span<const std::uint8_t> frame(out_.data(), length);

  // Waits until a tick period has passed since the last byte received or the previous tick,
  // keeping that silence before the response goes out.
  co_await tick_.wait();
  if (debug_enabled()) {
    kLog.debug(fmt::format("[{}] Sending {} bytes: {}", name_, length, detail::hex_list(frame)));
  }
  auto written = co_await port_->write_all(frame);
  if (!written) co_return fail(detail::io_error(written.error()));
  co_return TransportResult{};
}

}  // namespace modbus::rtu
