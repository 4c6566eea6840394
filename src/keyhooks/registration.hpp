// Installing the callbacks: the registry taken at load, the resolution of an object key with its
// log lines, and the two wrappers that install a read or a write callback and log what went
// wrong. Every family of callbacks installs through these.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "common/log/log.hpp"
#include "odstore/registry.hpp"

namespace keyhooks {

// The registry taken at load; set once, kept for the life of the process.
void set_registry(odstore::KeyRegistryPtr registry) noexcept;
odstore::KeyRegistry& registry() noexcept;

// Runs fn(object) with the registry's read lock and the object's mutex held. A missing key logs
// "Failed to register callback: Key does not exist" (the key in field `key_field`), an emptied
// handle the same with " (Unexpected)"; both skip fn.
template <class F>
void with_object_to_register(const logging::Target& log, std::string_view key_field,
                             std::string_view key, F&& fn) {
  std::shared_lock registry_lock(registry().lock);
  odstore::ObjectHandle* handle = registry().peek(key);
  if (!handle) {
    log.error("Failed to register callback: Key does not exist", logging::field(key_field, key));
    return;
  }
  std::lock_guard object_lock(handle->mutex);
  if (!handle->object) {
    log.error("Failed to register callback: Key does not exist (Unexpected)",
              logging::field(key_field, key));
    return;
  }
  fn(*handle->object);
}

// Installs (replacing) the callback of subindex `s`; logs a refusal at ERROR with `key` and
// `subindex`.
void register_get_callback(odstore::DictionaryObject& object, std::string_view key, std::uint8_t s,
                           odstore::ReadCallback callback);
void register_set_callback(odstore::DictionaryObject& object, std::string_view key, std::uint8_t s,
                           odstore::WriteCallback callback);

// Installs every callback of the module, logging and skipping what cannot be installed.
void reload_callbacks();

}  // namespace keyhooks
