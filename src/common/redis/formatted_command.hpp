// Commands in their RESP wire form ("*<n>\r\n", then "$<length>\r\n<bytes>\r\n" per argument),
// written straight into the connection's outgoing buffer. Binary-safe: every argument goes with
// its length.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/redis/error.hpp"
#include "common/result.hpp"

namespace redis {

// Refuses an empty command: the server would answer nothing, and the replies after it would be
// matched to the wrong commands.
common::Result<void, Error> check_command(std::span<const std::string_view> args);

// Appends the command `args` (not empty) to `out`.
void append_command(std::string& out, std::span<const std::string_view> args);

}  // namespace redis
