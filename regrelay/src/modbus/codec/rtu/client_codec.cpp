/*
 * Drives the master side of an RTU line. send() encodes a request, builds the frame in frame_,
 * waits on tick_, clears the input and writes the frame. receive() reads back into that same
 * frame_ buffer until find_frame reports a whole frame or a bad one, or until a deadline passes.
 * Because send() and receive() share frame_, their calls must alternate and never overlap.
 */
#include "modbus/codec/rtu/client_codec.hpp"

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

constexpr logging::Target kLog{"regrelay::modbus::codec::rtu::client_codec"};

using common::fail;
using ReceiveResult = common::Result<UnitResponse, CodecError>;

bool debug_enabled() noexcept {
  return kLog.enabled(logging::Level::Debug);
}

}  // namespace

// tick_ and deadline_timer_ take port_'s executor, which works only because port_ is declared
// before them in the class.
RtuClientCodec::RtuClientCodec(std::unique_ptr<regrelay::ByteStream> port, std::string name,
                               RtuTiming timing, std::chrono::milliseconds response_timeout)
    : port_(std::move(port)),
      response_timeout_(response_timeout),
      tick_(port_->executor(), std::chrono::microseconds(timing.tick_period_us)),
      deadline_timer_(port_->executor()),
      timing_(timing),
      name_(std::move(name)) {
  // Reserving the largest PDU size up front lets encode_request append without reallocating for
  // each request.
  pdu_.reserve(kMaxPduSize);
}

boost::asio::awaitable<TransportResult> RtuClientCodec::clear() {
  if (auto cleared = port_->clear_input(); !cleared)
    co_return fail(detail::io_error(cleared.error()));
  co_return TransportResult{};
}

boost::asio::awaitable<TransportResult> RtuClientCodec::send(std::uint8_t unit,
                                                             const ModbusRequest& request) {
  pdu_.clear();
  if (auto encoded = encode_request(request, pdu_); !encoded) {
    co_return fail(detail::encode_error(encoded.error()));
  }
  // frame_ holds 2 * kMaxFrameSize bytes, which meets build_frame's static_assert.
  const std::size_t length = detail::build_frame(frame_, unit, pdu_);
  const std::span<const std::uint8_t> frame(frame_.data(), length);

  // This waits on tick_, which receive() resets after each read, before the stale input is
  // cleared.
  co_await tick_.wait();
  // An answer that came after its request timed out, or noise, must not pass for the reply to
  // this request.
  if (auto cleared = port_->clear_input(); !cleared)
    co_return fail(detail::io_error(cleared.error()));
  if (debug_enabled()) {
    kLog.debug(fmt::format("[{}] Sending {} bytes: {}", name_, length, detail::hex_list(frame)));
  }
  auto written = co_await port_->write_all(frame);
  if (!written) co_return fail(detail::io_error(written.error()));
  co_return TransportResult{};
}

boost::asio::awaitable<ReceiveResult> RtuClientCodec::receive() {
  // The answer deadline is fixed once, when receive() is called, and later reads do not extend it.
  const auto answer_deadline = Tick::Clock::now() + response_timeout_;
  // Once the first incomplete frame is seen, partial_deadline is set and replaces the answer
  // deadline for every later read. It is never moved by bytes that arrive afterwards.
  std::optional<Tick::Clock::time_point> partial_deadline;
  std::chrono::microseconds partial_wait{};
  std::size_t held = 0;
  for (;;) {
    // The room shrinks as bytes are held. Since held never exceeds kMaxFrameSize without returning
    // and frame_ is twice that size, every read has at least kMaxFrameSize bytes of room.
    const std::span<std::uint8_t> room = std::span(frame_).subspan(held);
    const auto deadline = partial_deadline ? *partial_deadline : answer_deadline;
    const detail::TimedRead read =
        co_await detail::read_before(*port_, room, deadline_timer_, deadline);
    // A timeout before any bytes is reported as an I/O timeout. A timeout after a partial frame is
    // reported as a CRC error.
    if (read.timed_out) {
      if (!partial_deadline) {
        if (debug_enabled()) {
          kLog.debug(
              fmt::format("[{}] Timeout Error - {} without answer", name_, response_timeout_));
        }
        co_return fail(detail::io_error(std::make_error_code(std::errc::timed_out)));
      }
      if (debug_enabled()) {
        kLog.debug(fmt::format("[{}] CRC Error - Timeout exceeded ({})", name_, partial_wait));
      }
      co_return fail(CodecError::CRCError{});
    }
    if (read.error) co_return fail(detail::io_error(read.error));

    held += read.count;
    tick_.reset();
    const std::span<const std::uint8_t> bytes(frame_.data(), held);
    if (debug_enabled()) {
      kLog.debug(fmt::format("[{}] Read {} bytes: {}", name_, held, detail::hex_list(bytes)));
    }
    if (held > kMaxFrameSize) {
      kLog.debug(fmt::format("[{}] CRC Error - Received more than 256 bytes", name_));
      co_return fail(CodecError::CRCError{});
    }
    const FrameLength found = find_frame(bytes, false, 0);
    // Only the found length is decoded, and bytes held beyond that frame are dropped.
    if (found) co_return decode(*found);
    switch (found.error()) {
      case FrameError::UnsupportedFunction:
        kLog.debug(fmt::format("[{}] CRC Error - UnsupportedFunction", name_));
        co_return fail(CodecError::CRCError{});
      case FrameError::BadCrc:
        kLog.debug(fmt::format("[{}] CRC Error", name_));
        co_return fail(CodecError::CRCError{});
      case FrameError::NeedMore:
        break;
    }
    if (!partial_deadline) {
      // The wait is computed from the byte count held when the first partial frame is seen.
      partial_wait = timing_.partial_frame_wait(held);
      partial_deadline = Tick::Clock::now() + partial_wait;
      if (debug_enabled()) {
        kLog.debug(fmt::format("[{}] Received partial frame. Waiting for {}", name_, partial_wait));
      }
    }
  }
}

ReceiveResult RtuClientCodec::decode(std::size_t length) const {
  auto decoded = decode_response(std::span<const std::uint8_t>(frame_.data(), length));
  if (!decoded) return fail(std::move(decoded).error());
  return UnitResponse{decoded->unit, std::move(decoded->response)};
}

}  // namespace modbus::rtu
