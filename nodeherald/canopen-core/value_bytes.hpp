// Dictionary values as CANopen carries them on the bus: integers and reals little-endian in the
// width of their type (IEEE 754 for the reals, a boolean as one byte 0 or 1), a string as its
// UTF-8 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "odstore/types.hpp"

namespace canopen {

// Replaces the contents of `out` with the bytes of `value` (its capacity is reused).
void value_bytes(const odstore::SubindexValue& value, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> value_bytes(const odstore::SubindexValue& value);

}  // namespace canopen
