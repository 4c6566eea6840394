// How the change listener reaches a worker that a trigger subindex wakes: the sender of the
// worker's current trigger channel. The listener sends through it under the read lock, waiting
// while the channel is full; the worker puts a fresh sender in under the write lock when its body
// starts, so it waits until a send in progress is done.
#pragma once

#include <cstddef>

#include "workers/common/sender_slot.hpp"

namespace regrelay {

// A trigger carries no data.
struct TriggerEvent {};

// Room in a trigger channel.
inline constexpr std::size_t kTriggerQueueCapacity = 50;

// Events are dropped until a worker renews the slot.
using TriggerSlot = SenderSlot<TriggerEvent, kTriggerQueueCapacity>;

}  // namespace regrelay
