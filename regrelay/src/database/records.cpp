/*
 * Builds the status records the daemon publishes and reads the serial and gateway settings
 * objects. A StatusRecord keeps its fields sorted by subindex, each with a changed flag that set()
 * or update() raises. take_changes() gathers the flagged fields into one update and lowers their
 * flags. The factory functions fix each object's key and field layout. The two readers fetch every
 * subindex of a settings object through the command client and check the type of each value.
 */
#include "records.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "database/command_client.hpp"

namespace regrelay {

using odstore::DataType;
using odstore::SubindexValue;

// The layout is taken by value so it can be sorted in place. Pairs sort by subindex first, which
// gives fields_ the ascending order take_changes() reports in. A duplicate subindex would be kept
// twice, and field() would only ever find the first copy.
StatusRecord::StatusRecord(std::string key, std::vector<std::pair<std::uint8_t, DataType>> layout,
                           bool publish_all)
    : key_(std::move(key)) {
  std::sort(layout.begin(), layout.end());
  fields_.reserve(layout.size());
  for (const auto& [subindex, type] : layout)
    fields_.push_back({subindex, odstore::zero_value(type), publish_all});
}

// This is a linear search; the layouts built in this file have at most nine fields. A subindex
// that is not in the layout throws std::out_of_range, so value(), set() and update() all throw on
// it.
StatusRecord::Field& StatusRecord::field(std::uint8_t subindex) {
  for (auto& f : fields_)
    if (f.subindex == subindex) return f;
  throw std::out_of_range("no such status field");
}

// The const_cast only reuses the non-const lookup; the field is read, never modified.
const SubindexValue& StatusRecord::value(std::uint8_t subindex) const {
  return const_cast<StatusRecord*>(this)->field(subindex).value;
}

void StatusRecord::set(std::uint8_t subindex, SubindexValue value) {
  Field& f = field(subindex);
  f.value = std::move(value);
  f.changed = true;
}

void StatusRecord::update(std::uint8_t subindex, SubindexValue value) {
  Field& f = field(subindex);
  // An equal value returns here with the flag untouched, so a counter that reads the same again
  // adds nothing to the next update.
  if (f.value == value) return;
  f.value = std::move(value);
  f.changed = true;
}

// Values are copied, so the record keeps its current state. Each flag is cleared, so the next call
// carries only later changes. The key is always filled in, even when values stays empty.
StatusUpdate StatusRecord::take_changes() {
  StatusUpdate update{key_, {}};
  for (auto& f : fields_) {
    if (!f.changed) continue;
    update.values.emplace_back(f.subindex, f.value);
    f.changed = false;
  }
  return update;
}

// fmt formats the uint8_t as a number, so n = 3 gives "Modbus/Client Requests/Request 3/Status".
StatusRecord client_request_status(std::uint8_t n, bool publish_all) {
  return StatusRecord(fmt::format("Modbus/Client Requests/Request {}/Status", n),
                      {{1, DataType::Unsigned8},
                       {2, DataType::Unsigned8},
                       {3, DataType::Unsigned8},
                       {4, DataType::Unsigned32},
                       {5, DataType::Unsigned32},
                       {6, DataType::Unsigned32},
                       {7, DataType::Unsigned32},
                       {8, DataType::Unsigned32},
                       {9, DataType::Integer64}},
                      publish_all);
}

namespace {
// A state byte, then `count` Uint32 values.
std::vector<std::pair<std::uint8_t, DataType>> state_and_counters(std::uint8_t count) {
  // With count = 4 the layout is subindex 1 Uint8, then 2, 3, 4 and 5 Uint32.
  std::vector<std::pair<std::uint8_t, DataType>> layout{{1, DataType::Unsigned8}};
  for (std::uint8_t i = 0; i < count; ++i)
    layout.emplace_back(static_cast<std::uint8_t>(2 + i), DataType::Unsigned32);
  return layout;
}
// A state byte, `count` Uint32 values, a flag byte.
StatusRecord slave_status(std::string key, std::uint8_t count, bool publish_all) {
  auto layout = state_and_counters(count);
  // The flag byte follows the last counter at 2 + count. That is subindex 7 for a TCP slave (count
  // 5) and 8 for an RTU slave (count 6).
  layout.emplace_back(static_cast<std::uint8_t>(2 + count), DataType::Unsigned8);
  return StatusRecord(std::move(key), std::move(layout), publish_all);
}
}  // namespace

StatusRecord gateway_status(std::string_view name, bool serial, bool publish_all) {
  // A true `serial` selects "RTU", false selects "TCP"; the state byte is at 1 and four counters
  // follow at 2 to 5.
  return StatusRecord(fmt::format("Modbus/{}/{}/Gateway Status", serial ? "RTU" : "TCP", name),
                      state_and_counters(4), publish_all);
}

StatusRecord tcp_slave_status(std::string_view name, bool publish_all) {
  return slave_status(fmt::format("Modbus/TCP/{}/Slave Status", name), 5, publish_all);
}
StatusRecord serial_slave_status(std::string_view name, bool publish_all) {
  return slave_status(fmt::format("Modbus/RTU/{}/Slave Status", name), 6, publish_all);
}
StatusRecord tcp_master_status(std::string_view name, bool publish_all) {
  return StatusRecord(fmt::format("Modbus/TCP/{}/Master Status", name), state_and_counters(4),
                      publish_all);
}
StatusRecord serial_master_status(std::string_view name, bool publish_all) {
  return StatusRecord(fmt::format("Modbus/RTU/{}/Master Status", name), state_and_counters(5),
                      publish_all);
}
// Unlike the Modbus records there is no state byte; the five counters start at subindex 1.
StatusRecord serial_status(std::string_view name, bool publish_all) {
  return StatusRecord(fmt::format("Serial/{}/Status", name),
                      {{1, DataType::Unsigned32},
                       {2, DataType::Unsigned32},
                       {3, DataType::Unsigned32},
                       {4, DataType::Unsigned32},
                       {5, DataType::Unsigned32}},
                      publish_all);
}

boost::asio::awaitable<common::Result<SerialSettings, Error>> read_serial_settings(
    redis::Connection& redis, std::string_view name) {
  const std::string key = fmt::format("Serial/{}/Settings", name);
  // A failed fetch passes its error through unchanged.
  auto values = co_await database::get_all_subindices(redis, key);
  if (!values) co_return common::fail(std::move(values).error());
  const auto& v = *values;
  // A missing value counts like one of another type.
  const auto is = [&](std::size_t i, auto tag) {
    return i < v.size() && std::holds_alternative<decltype(tag)>(v[i]);
  };
  // Position 0 must be a Bool, but it is only checked: SerialSettings has no field for it. Entries
  // past position 4 are ignored.
  if (!is(0, bool{}) || !is(1, std::uint32_t{}) || !is(2, std::uint8_t{}) ||
      !is(3, std::uint8_t{}) || !is(4, std::uint8_t{}))
    co_return common::fail(Error(kUnexpectedType));
  co_return SerialSettings{std::get<std::uint32_t>(v[1]), std::get<std::uint8_t>(v[2]),
                           std::get<std::uint8_t>(v[3]), std::get<std::uint8_t>(v[4])};
}

boost::asio::awaitable<common::Result<std::vector<std::string>, Error>> read_gateway_settings(
    redis::Connection& redis, std::string_view name, bool serial) {
  const std::string key =
      fmt::format("Modbus/{}/{}/Gateway Settings", serial ? "RTU" : "TCP", name);
  auto values = co_await database::get_all_subindices(redis, key);
  if (!values) co_return common::fail(std::move(values).error());
  std::vector<std::string> routes;
  routes.reserve(values->size());
  for (auto& value : *values) {
    auto* route = std::get_if<std::string>(&value);
    // A single non-string value fails the whole read and no partial list is returned. An object
    // with no values gives an empty list.
    if (!route) co_return common::fail(Error(kUnexpectedType));
    routes.push_back(std::move(*route));
  }
  co_return routes;
}

}  // namespace regrelay
