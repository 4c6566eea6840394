// The link operations of a CAN interface, given by its index: bit timing, bus-off restart delay,
// up and down. Each call sends one request on a socket of its own and waits (blocking the
// calling thread, at most CanBackend::reply_timeout) for the acknowledgement, through the
// process's CAN backend. Calls share nothing, so several may run at once on different threads.
#pragma once

#include <cstdint>

#include "canopen-core/netlink_codec.hpp"

namespace canopen {

class CanNetlink {
 public:
  static Result<void, CanNetlinkError> link_up(std::uint32_t index);
  static Result<void, CanNetlinkError> link_down(std::uint32_t index);
  // `sample_point` in tenths of a percent (netlink::default_sample_point is 87.5 %). The kernel
  // answers EBUSY (-16) while the link is up.
  static Result<void, CanNetlinkError> set_bitrate(std::uint32_t index, std::uint32_t bitrate,
                                                   std::uint32_t sample_point);
  static Result<void, CanNetlinkError> set_restart_ms(std::uint32_t index,
                                                      std::uint32_t milliseconds);
};

}  // namespace canopen
