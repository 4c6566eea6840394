// The kinds of the object keys the daemon follows: they decide where a change goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nodeherald {

// Every value is given explicitly and 8 is unused. A kind fits in one byte, so the enum cannot
// hold more than 256 kinds.
enum class KeyKind : std::uint8_t {
  HeartbeatConsumer = 0,
  Baudrate = 1,
  RpdoParameter = 2,
  RpdoMapping = 3,
  TpdoParameter = 4,
  TpdoMapping = 5,
  NodeId = 6,
  ErrorField = 7,
  TpdoObject = 9,
};

using KeyKindMap = std::map<std::string, KeyKind>;

// The constants ending in Prefix stop at a '/', so more of a key follows them. The other constants
// are complete keys, and a key is matched against them whole.
inline constexpr const char* kConsumerHeartbeatKey = "CANopen/Consumer Heartbeat Time";
inline constexpr const char* kBaudrateKey = "CANopen/Baudrate";
inline constexpr const char* kNodeIdKey = "CANopen/CANopen Node Id";
inline constexpr const char* kErrorFieldKey = "CANopen/Pre-defined Error Field";
inline constexpr const char* kRestartMsKey = "CANopen/CAN Bus Restart MS";
inline constexpr const char* kNodeStateKey = "CANopen/Node State";
inline constexpr const char* kNodesStatusKey = "CANopen/CANopen NMT Nodes Status";
inline constexpr const char* kCanStatusKey = "CANopen/CAN 1 Status";
inline constexpr const char* kRpdoParameterPrefix = "CANopen/Receive PDO Parameter/";
inline constexpr const char* kRpdoMappingPrefix = "CANopen/Receive PDO Mapping/";
inline constexpr const char* kTpdoParameterPrefix = "CANopen/Transmit PDO Parameter/";
inline constexpr const char* kTpdoMappingPrefix = "CANopen/Transmit PDO Mapping/";

}  // namespace nodeherald
