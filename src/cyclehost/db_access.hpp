// Reads and writes of dictionary objects for the PLC host: the program's database functions and
// the host's own writes of its status and description.
//
// Every routine looks the object up in the shared key registry and locks its mutex. On the main
// thread (a command or the loading handler, which publish their context) a changed retained value
// replicates through that context at once. Any other thread, the program's cycle threads above
// all, never waits for the server's global lock: it holds the fork gate around its object section
// and leaves the replication to the main thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cyclehost/db_functions.h"
#include "odstore/registry.hpp"

namespace cyclehost {

// Set once at module load (the functions refuse every call before); kept for the life of the
// process.
void set_registry(odstore::KeyRegistryPtr registry) noexcept;
// Lets it go again, for a load that is refused after it was set (no program runs yet).
void clear_registry() noexcept;

// DbResultCode of an object-library refusal, for reads and for writes.
DbResultCode read_error_code(odstore::ObjectError error) noexcept;
DbResultCode write_error_code(odstore::ObjectError error) noexcept;

namespace detail {
// Runs fn(object) on the object `name` with the registry read lock and the object's mutex held,
// inside the fork gate off the main thread; DB_NO_OBJECT when there is no such object.
template <class F>
DbResultCode with_db_object(std::string_view name, F&& fn);
}  // namespace detail

// Calls fn(const SubindexValue&) with the value of `name`/`subindex` and returns what fn returns,
// or the read's error code.
template <class F>
DbResultCode read_db_value(std::string_view name, std::uint8_t subindex, bool check_access, F&& fn);

// The value of `name`/`subindex`, or the read's error code.
common::Result<odstore::SubindexValue, DbResultCode> get_db_value(std::string_view name,
                                                                  std::uint8_t subindex,
                                                                  bool check_access);

DbResultCode set_db_value(std::string_view name, std::uint8_t subindex,
                          odstore::SubindexValue value, bool check_access);

// Writes values[i] into subindices[i] in order; each pair's code goes to codes[i]. A refused pair
// does not stop the others. DB_NO_OBJECT for the whole call when there is no such object (codes
// untouched), else DB_OK.
DbResultCode set_db_values(std::string_view name, std::span<const std::uint8_t> subindices,
                           std::span<odstore::SubindexValue> values, std::span<DbResultCode> codes,
                           bool check_access);

}  // namespace cyclehost

#include "db_access_inl.hpp"
