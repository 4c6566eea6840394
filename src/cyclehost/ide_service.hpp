// The PLC service of the IDE's eRPC connection: service 1 with its fifteen methods, each decoding
// its arguments, running one operation of the PLC object with the service's mutex held, and
// writing the reply.
#pragma once

#include "erpc/server.hpp"
#include "plc_object.hpp"

namespace cyclehost {

inline constexpr std::uint8_t kPlcServiceId = 1;

enum class PlcMethod : std::uint8_t {
  AppendBlobChunk = 1,
  GetLogMessage = 2,
  GetPlcId = 3,
  GetPlcStatus = 4,
  GetTraceVariables = 5,
  MatchMd5 = 6,
  NewPlc = 7,
  PurgeBlobs = 8,
  RepairPlc = 9,
  ResetLogCount = 10,
  SeedBlob = 11,
  SetTraceVariablesList = 12,
  StartPlc = 13,
  StopPlc = 14,
  ControlPlc = 15,
};

// The method table over `service`, which must outlive it.
erpc::Service make_ide_service(PlcService& service);

}  // namespace cyclehost
