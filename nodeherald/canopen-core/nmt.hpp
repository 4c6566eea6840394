// NMT traffic read off the bus: module control commands (identifier 0) and heartbeats
// (identifier 0x700 + node).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "canopen-core/frame.hpp"

namespace canopen {

enum class NmtCommandSpecifier : std::uint8_t {
  Start = 0x01,
  Stop = 0x02,
  EnterPreOperational = 0x80,
  ResetNode = 0x81,
  ResetCommunication = 0x82,
};

enum class NmtState : std::uint8_t {
  BootUp = 0x00,
  Stopped = 0x04,
  Operational = 0x05,
  PreOperational = 0x7F,
};

struct NmtCommand {
  NmtCommandSpecifier command;
  std::uint8_t node;  // 0: every node
  friend bool operator==(const NmtCommand&, const NmtCommand&) = default;
};

struct Heartbeat {
  std::uint8_t node;
  NmtState state;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct NmtDecodeError {
  enum class Kind : std::uint8_t {
    NotNmt,             // identifier 1 to 0x6FF
    ExtendedHeartbeat,  // a valid heartbeat, but with an extended identifier
    InvalidByte,        // `byte` is neither a command nor a state of the lists
    FrameTooShort,      // fewer data bytes than the frame needs
  };
  Kind kind;
  std::uint8_t byte = 0;  // InvalidByte only

  static NmtDecodeError invalid_byte(std::uint8_t byte) { return {Kind::InvalidByte, byte}; }
  // For log lines: "not an NMT frame", "invalid byte 0x06", ...
  std::string text() const;
  friend bool operator==(const NmtDecodeError&, const NmtDecodeError&) = default;
};

struct NmtFrame {
  std::variant<NmtCommand, Heartbeat> value;

  static Result<NmtFrame, NmtDecodeError> decode(const CanFrame& frame);

  const NmtCommand* command() const noexcept { return std::get_if<NmtCommand>(&value); }
  const Heartbeat* heartbeat() const noexcept { return std::get_if<Heartbeat>(&value); }
  friend bool operator==(const NmtFrame&, const NmtFrame&) = default;
};

}  // namespace canopen
