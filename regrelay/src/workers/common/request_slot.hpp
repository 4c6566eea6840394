// Where the requests for one client worker go in: the sender of the worker's current queue,
// replaced by each start of the worker. A message dropped by a failed send closes its reply
// channel.
#pragma once

#include "workers/common/client_message.hpp"
#include "workers/common/sender_slot.hpp"

namespace regrelay {

using RequestSlot = SenderSlot<ClientMessage, kClientQueueCapacity>;

}  // namespace regrelay
