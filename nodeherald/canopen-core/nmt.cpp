/*
 * Decodes a received CAN frame into an NMT command or a heartbeat. The identifier chooses the
 * path: 0 is a module control command, 1 to 0x6FF is no NMT frame, 0x700 and above is a heartbeat.
 * Each fault is returned as an NmtDecodeError kind.
 */
#include "canopen-core/nmt.hpp"

#include <fmt/format.h>

namespace canopen {

namespace {

constexpr std::uint32_t heartbeat_base = 0x700;

bool is_command(std::uint8_t byte) {
  // Any byte casts to the enum; only the listed values reach true.
  switch (static_cast<NmtCommandSpecifier>(byte)) {
    case NmtCommandSpecifier::Start:
    case NmtCommandSpecifier::Stop:
    case NmtCommandSpecifier::EnterPreOperational:
    case NmtCommandSpecifier::ResetNode:
    case NmtCommandSpecifier::ResetCommunication:
      return true;
  }
  return false;
}

bool is_state(std::uint8_t byte) {
  switch (static_cast<NmtState>(byte)) {
    case NmtState::BootUp:
    case NmtState::Stopped:
    case NmtState::Operational:
    case NmtState::PreOperational:
      return true;
  }
  return false;
}

}  // namespace

std::string NmtDecodeError::text() const {
  switch (kind) {
    case Kind::NotNmt:
      return "not an NMT frame";
    case Kind::ExtendedHeartbeat:
      return "heartbeat with an extended identifier";
    case Kind::InvalidByte:
      return fmt::format("invalid byte 0x{:02X}", byte);
    case Kind::FrameTooShort:
      return "frame too short";
  }
  return "unknown NMT decode error";
}

Result<NmtFrame, NmtDecodeError> NmtFrame::decode(const CanFrame& frame) {
  const CanId id = frame.id();
  const auto data = frame.data();
  // raw() carries no format flag, so an extended identifier 0 also decodes as a command.
  if (id.raw() == 0) {
    if (data.empty()) return fail(NmtDecodeError{NmtDecodeError::Kind::FrameTooShort});
    if (!is_command(data[0])) return fail(NmtDecodeError::invalid_byte(data[0]));
    // The specifier is checked before the length, so a 1-byte frame with a bad specifier reports
    // InvalidByte.
    if (data.size() < 2) return fail(NmtDecodeError{NmtDecodeError::Kind::FrameTooShort});
    return NmtFrame{NmtCommand{static_cast<NmtCommandSpecifier>(data[0]), data[1]}};
  }
  if (id.raw() < heartbeat_base) return fail(NmtDecodeError{NmtDecodeError::Kind::NotNmt});
  if (data.empty()) return fail(NmtDecodeError{NmtDecodeError::Kind::FrameTooShort});
  // The state is checked before the format, so an extended frame with a bad state byte reports
  // InvalidByte, not ExtendedHeartbeat.
  if (!is_state(data[0])) return fail(NmtDecodeError::invalid_byte(data[0]));
  if (id.is_extended()) return fail(NmtDecodeError{NmtDecodeError::Kind::ExtendedHeartbeat});
  return NmtFrame{
      Heartbeat{static_cast<std::uint8_t>(id.raw() & 0x7F), static_cast<NmtState>(data[0])}};
}

}  // namespace canopen
