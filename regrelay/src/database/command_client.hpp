// The daemon's side of the dictionary and register-map commands: one command with one
// compact-encoded request per operation over the shared Redis connection, its bulk-string reply
// decoded, failures turned into a DatabaseError (an outer context text and the cause beneath
// it) or, for registers and coils, into the Modbus exception to answer with.
//
// Every operation is a coroutine taking its arguments by reference: await it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/redis/connection.hpp"
#include "common/result.hpp"
#include "error.hpp"
#include "modbus/pdu.hpp"
#include "odstore/records.hpp"

namespace regrelay::database {

using DatabaseError = Error;
using Values = std::vector<odstore::SubindexValue>;
template <class T>
using Awaitable = boost::asio::awaitable<T>;
template <class T>
using DbResult = common::Result<T, DatabaseError>;

// The mapping key the register and coil commands address.
inline constexpr std::string_view kMappingKey = "REGPLAN";

// Values of the subindices, in request order (read with access checks).
Awaitable<DbResult<Values>> get_subindices(redis::Connection& redis, std::string_view key,
                                           const std::vector<std::uint8_t>& subindices);
// Subindices 1 to count of "Modbus/Client Requests/Request <n>/Data".
Awaitable<DbResult<Values>> read_request_data(redis::Connection& redis, std::uint8_t n,
                                              std::uint8_t count);
// Every value of the object from subindex 1 (0 for a VAR object) on, ascending.
Awaitable<DbResult<Values>> get_all_subindices(redis::Connection& redis, std::string_view key);
// Writes without access checks.
Awaitable<DbResult<void>> set_subindex(redis::Connection& redis, std::string_view key,
                                       std::uint8_t subindex, const odstore::SubindexValue& value);
Awaitable<DbResult<void>> set_subindices(redis::Connection& redis, std::string_view key,
                                         const std::vector<odstore::SubindexValuePair>& values);
// The same writes sent without waiting: each goes out in order with the commands its caller
// (running on `executor`) sends or awaits before and after it, and `done` gets the outcome later,
// through `executor`.
using Done = std::function<void(DbResult<void>)>;
void send_set_subindex(redis::Connection& redis, const boost::asio::any_io_executor& executor,
                       std::string key, std::uint8_t subindex, odstore::SubindexValue value,
                       Done done);
void send_set_subindices(redis::Connection& redis, const boost::asio::any_io_executor& executor,
                         std::string key, std::vector<odstore::SubindexValuePair> values,
                         Done done);
Awaitable<DbResult<void>> set_subindices_batch(redis::Connection& redis,
                                               const std::vector<odstore::ObjectValues>& updates);
// Whether a failure of set_subindices_batch is the module's refusal of some of the values: it
// stored every other one. Any other failure leaves it unknown what the server stored.
bool refused_by_module(const DatabaseError& failure);

// Registers and coils of the map: the data, or the exception to answer with (a failure that the
// module did not choose is logged and answered with ServerDeviceFailure).
Awaitable<common::Result<std::string, modbus::ExceptionCode>> get_regs(redis::Connection& redis,
                                                                       std::uint16_t address,
                                                                       std::uint16_t count,
                                                                       bool allow_gaps);
Awaitable<common::Result<void, modbus::ExceptionCode>> set_regs(redis::Connection& redis,
                                                                std::uint16_t address,
                                                                std::uint16_t count,
                                                                std::string_view data,
                                                                bool allow_gaps);
Awaitable<common::Result<std::string, modbus::ExceptionCode>> get_coils(redis::Connection& redis,
                                                                        std::uint16_t address,
                                                                        std::uint16_t count,
                                                                        bool allow_gaps);
Awaitable<common::Result<void, modbus::ExceptionCode>> set_coils(redis::Connection& redis,
                                                                 std::uint16_t address,
                                                                 std::uint16_t count,
                                                                 std::string_view data,
                                                                 bool allow_gaps);

// The debug notation of values and requests used in context texts and log lines.
std::string debug_text(const odstore::SubindexValue& value);

}  // namespace regrelay::database
