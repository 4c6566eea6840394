// Templates of db_access.hpp.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "odstore/client/client.hpp"

namespace cyclehost {

namespace detail {

odstore::KeyRegistry* registry() noexcept;

// The handle `name` leads to, or nullptr. Each thread remembers the last few keys it looked up
// with the registry's generation at that time, and uses them again without the registry's lock
// while the registry has not changed since. The handle stays valid until this thread's next call.
odstore::ObjectHandle* find_handle(odstore::KeyRegistry& registry, std::string_view name);

template <class F>
DbResultCode with_db_object(std::string_view name, F&& fn) {
  odstore::KeyRegistry* reg = registry();
  if (!reg) return DB_OTHER_ERROR;
  // Only threads without a published context hold the gate: the main thread is the one that
  // forks.
  std::optional<odstore::client::ThreadSection> section;
  if (!odstore::client::current_context()) section.emplace();
  // A missing key and a removed object are both "no object" to the program.
  odstore::ObjectHandle* handle = find_handle(*reg, name);
  if (!handle) return DB_NO_OBJECT;
  std::lock_guard object_lock(handle->mutex);
  if (!handle->object) return DB_NO_OBJECT;
  return fn(*handle->object);
}

}  // namespace detail

template <class F>
DbResultCode read_db_value(std::string_view name, std::uint8_t subindex, bool check_access,
                           F&& fn) {
  return detail::with_db_object(name, [&](const odstore::DictionaryObject& object) {
    DbResultCode code = DB_OK;
    auto read = object.read_subindex_value(
        subindex, check_access, [&](const odstore::SubindexValue& value) { code = fn(value); });
    return read ? code : read_error_code(read.error());
  });
}

}  // namespace cyclehost
