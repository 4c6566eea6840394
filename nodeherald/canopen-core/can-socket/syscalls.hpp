// The two system-call layers of each backend, and what they share. Internal to the CAN socket
// layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "canopen-core/can-socket/can_backend.hpp"

namespace canopen::detail {

using Clock = std::chrono::steady_clock;

inline std::error_code os_error(int errno_value) noexcept {
  return {errno_value, std::system_category()};
}

Result<CanInterfaceSocket, std::error_code> socketcan_open(std::string_view name);
Result<void, CanNetlinkError> socketcan_exchange(std::span<const std::uint8_t> request);

Result<CanInterfaceSocket, std::error_code> hub_open(const std::string& dir, std::string_view name);
Result<void, CanNetlinkError> hub_exchange(const std::string& dir,
                                           std::span<const std::uint8_t> request);

// Waits until `fd` is readable: 1 when it is, 0 when `deadline` passed first, -1 with errno set
// when poll fails.
int wait_readable(int fd, Clock::time_point deadline) noexcept;

// Receives the reply to a request just sent on `fd` into a buffer of
// netlink::reply_buffer_size bytes, waiting until `deadline`, and decodes it.
Result<void, CanNetlinkError> receive_ack(int fd, Clock::time_point deadline);

}  // namespace canopen::detail
