/*
 * Turns each CanNetlink link call into one encoded request, passes it to the process's selected
 * CAN backend, and logs the outcome at debug level. The backend's result comes back unchanged.
 */
#include "canopen-core/can-socket/can_netlink.hpp"

#include <string_view>

#include "canopen-core/can-socket/can_backend.hpp"
#include "common/log/log.hpp"

namespace canopen {

namespace {

constexpr logging::Target log_target("canopen::netlink");

// `operation` and `index` only label the log lines. If encoding fails, its error is returned
// before anything is sent or logged.
Result<void, CanNetlinkError> exchange(std::string_view operation, std::uint32_t index,
                                       Result<netlink::Message, CanNetlinkError> request) {
  if (!request) return fail(std::move(request).error());
  auto result = selected_can_backend().exchange_netlink(*request);
  if (result) {
    log_target.debug("Link request acknowledged", logging::field("operation", operation),
                     logging::field("index", index));
  } else {
    log_target.debug("Link request failed", logging::field("operation", operation),
                     logging::field("index", index),
                     logging::field("error", result.error().message()));
  }
  // The caller gets the backend's own result, so a failure keeps its error after it is logged.
  return result;
}

}  // namespace

Result<void, CanNetlinkError> CanNetlink::link_up(std::uint32_t index) {
  // The public calls differ only in their encoder and log label. For example, link_down(3) logs
  // operation "link down" with index 3.
  return exchange("link up", index, netlink::encode_link_up(index));
}

Result<void, CanNetlinkError> CanNetlink::link_down(std::uint32_t index) {
  return exchange("link down", index, netlink::encode_link_down(index));
}

Result<void, CanNetlinkError> CanNetlink::set_bitrate(std::uint32_t index, std::uint32_t bitrate,
                                                      std::uint32_t sample_point) {
  return exchange("bit timing", index, netlink::encode_set_bitrate(index, bitrate, sample_point));
}

Result<void, CanNetlinkError> CanNetlink::set_restart_ms(std::uint32_t index,
                                                         std::uint32_t milliseconds) {
  return exchange("restart delay", index, netlink::encode_set_restart_ms(index, milliseconds));
}

}  // namespace canopen
