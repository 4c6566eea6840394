// The native type holding one Document per key.
#pragma once

#include "redismodule.h"

#include "document.hpp"

namespace jsonmodule {

// Created once at load; null before.
RedisModuleType* document_type() noexcept;

bool create_document_type(RedisModuleCtx* ctx) noexcept;

}  // namespace jsonmodule
