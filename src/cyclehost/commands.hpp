// The seven commands of the PLC host and the handler of the server's loading event.
#pragma once

#include <cstdint>

#include "plc_object.hpp"
#include "redismodule.h"

namespace cyclehost {

// The PLC service, set once at load and never destroyed; null before.
PlcService* plc_service() noexcept;
// False when a service is already set.
bool set_plc_service(PlcService* service) noexcept;
// Takes `service` back out (a load refused after it was set); nothing when another one is set.
void withdraw_plc_service(PlcService* service) noexcept;

bool register_commands(RedisModuleCtx* ctx) noexcept;

// Starts the program when loading ended and "User Application/Control" subindex 1 asks for it.
void on_loading(RedisModuleCtx* ctx, RedisModuleEvent event, std::uint64_t subevent,
                void* data) noexcept;

}  // namespace cyclehost
