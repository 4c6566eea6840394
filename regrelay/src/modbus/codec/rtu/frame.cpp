#include "modbus/codec/rtu/frame.hpp"

#include "modbus/codec/rtu/crc16.hpp"

namespace modbus::rtu {

namespace {

using common::fail;

// A frame of `length` bytes once the buffer holds it all and its CRC matches.
FrameLength judge(std::span<const std::uint8_t> buffer, std::size_t length) noexcept {
  if (buffer.size() < length) return fail(FrameError::NeedMore);
  if (!crc_matches(buffer.first(length))) return fail(FrameError::BadCrc);
  return length;
}

// A frame whose byte count at `count_at` gives its length (count + `overhead`), the count being
// 1 to `max_count`.
FrameLength judge_counted(std::span<const std::uint8_t> buffer, std::size_t count_at,
                          std::size_t max_count, std::size_t overhead) noexcept {
  if (buffer.size() <= count_at) return fail(FrameError::NeedMore);
  const std::size_t count = buffer[count_at];
  if (count < 1 || count > max_count) return fail(FrameError::BadCrc);
  return judge(buffer, count + overhead);
}

}  // namespace

std::string_view to_string(FrameError error) noexcept {
  switch (error) {
    case FrameError::NeedMore:
      return "NeedMore";
    case FrameError::UnsupportedFunction:
      return "UnsupportedFunction";
    case FrameError::BadCrc:
      return "BadCrc";
  }
  return "?";
}

FrameLength request_frame_length(std::span<const std::uint8_t> buffer) noexcept {
  if (buffer.size() < 2) return fail(FrameError::NeedMore);
  switch (buffer[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return judge(buffer, 8);
    case 15:
    case 16:
      return judge_counted(buffer, 6, 246, 9);
    case 23:
      return judge_counted(buffer, 10, 242, 13);
    default:
      return fail(FrameError::UnsupportedFunction);
  }
}

FrameLength response_frame_length(std::span<const std::uint8_t> buffer) noexcept {
  if (buffer.size() < 2) return fail(FrameError::NeedMore);
  const std::uint8_t function = buffer[1];
  if (function >= 0x80) return judge(buffer, 5);
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 23:
      return judge_counted(buffer, 2, 250, 5);
    case 5:
    case 6:
    case 15:
    case 16:
      return judge(buffer, 8);
    default:
      return fail(FrameError::UnsupportedFunction);
  }
}

namespace {

// The frame the length rules find at the front of the buffer, or why there is none.
FrameLength frame_by_rules(std::span<const std::uint8_t> buffer, bool expect_requests,
                           const UnitSet& own_units) noexcept {
  if (!expect_requests) return response_frame_length(buffer);
  if (own_units[buffer[0]]) return request_frame_length(buffer);

  FrameLength as_request = request_frame_length(buffer);
  if (as_request) return as_request;
  FrameLength as_response = response_frame_length(buffer);
  if (as_response) return as_response;

  const FrameError request_error = as_request.error();
  const FrameError response_error = as_response.error();
  if (request_error == FrameError::UnsupportedFunction &&
      response_error == FrameError::UnsupportedFunction) {
    return fail(FrameError::UnsupportedFunction);
  }
  // Either rule still waiting, the other having found no frame: a later byte may complete it.
  const bool one_waits =
      request_error == FrameError::NeedMore || response_error == FrameError::NeedMore;
  const bool other_bad = request_error != FrameError::UnsupportedFunction &&
                         response_error != FrameError::UnsupportedFunction;
  if (one_waits && other_bad) return fail(FrameError::NeedMore);
  return fail(FrameError::BadCrc);
}

}  // namespace

FrameLength find_frame(std::span<const std::uint8_t> buffer, bool expect_requests,
                       const UnitSet& own_units) noexcept {
  if (buffer.size() < 4) return fail(FrameError::NeedMore);
  // A frame of the length its own bytes give wins over the whole buffer: a valid frame followed
  // by a zero byte (the unit id of a broadcast that follows) also passes the CRC over the whole
  // buffer, and taking that byte in would lose the next frame. The whole buffer counts as a
  // frame when the rules find none (a function code they do not know, for instance).
  FrameLength by_rules = frame_by_rules(buffer, expect_requests, own_units);
  if (by_rules) return by_rules;
  if (crc_matches(buffer)) return buffer.size();
  return by_rules;
}

}  // namespace modbus::rtu
