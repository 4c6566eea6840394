// Register and coil traffic answered from the dictionary: the mapped subindices of an address
// range are read through the key registry, converted to register words or coil bits, and for
// writes merged with the new words or bits and written back with replication. The caller holds
// the mapping's lock shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "maps.hpp"
#include "records.hpp"
#include "redismodule.h"

namespace regplan {

// Append the reply data (count x 2 bytes, or (count + 7) / 8 bytes) to `out`.
common::Result<void, MappingError> read_registers(const ModbusMapping& mapping,
                                                  std::uint16_t address, std::uint16_t count,
                                                  bool allow_gaps, std::string& out);
common::Result<void, MappingError> read_coils(const ModbusMapping& mapping, std::uint16_t address,
                                              std::uint16_t count, bool allow_gaps,
                                              std::string& out);

common::Result<void, MappingError> write_registers(const ModbusMapping& mapping,
                                                   RedisModuleCtx* ctx, std::uint16_t address,
                                                   std::uint16_t count, std::string_view data,
                                                   bool allow_gaps);
common::Result<void, MappingError> write_coils(const ModbusMapping& mapping, RedisModuleCtx* ctx,
                                               std::uint16_t address, std::uint16_t count,
                                               std::string_view data, bool allow_gaps);

}  // namespace regplan
