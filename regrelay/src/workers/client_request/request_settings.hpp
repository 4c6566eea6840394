// A client request slot's side of the dictionary: its settings record and their checks, the
// validated configuration the worker runs on, the status codes and counters it reports, and the
// conversions between the Data object's values and Modbus bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/redis/connection.hpp"
#include "common/result.hpp"
#include "database/command_client.hpp"
#include "database/records.hpp"
#include "error.hpp"
#include "odstore/records.hpp"
#include "workers/common/client_map.hpp"
#include "workers/common/request_slot.hpp"

namespace regrelay {

// "Modbus/Client Requests/Request <n>/<object>", object being Settings, Status or Data.
std::string client_request_key(std::uint8_t n, std::string_view object);

// The 13 values of "Modbus/Client Requests/Request <n>/Settings", subindices 1 to 13.
struct ClientRequestSettings {
  std::string text;              // kept, not used
  std::string master_interface;  // "name" or "name" a.b.c.d:port
  bool enabled = false;
  std::uint8_t unit_id = 0;
  std::uint8_t function_code = 0;
  std::uint16_t start_address = 0;        // counted from 1
  std::uint16_t quantity = 0;             // the read quantity for 23; unused by 5 and 6
  std::uint16_t write_start_address = 0;  // 23 only, counted from 1
  std::uint16_t write_quantity = 0;       // 23 only
  std::uint8_t event_type = 0;            // 1 period, 2 trigger, 3 both
  std::uint32_t period_ms = 0;
  std::uint8_t trigger = 0;
  bool clear_on_error = false;

  // The settings of slot n. A failed read gives its error; fewer than 13 values, or one of
  // another type, gives kUnexpectedType. Values after the 13th are ignored.
  static boost::asio::awaitable<common::Result<ClientRequestSettings, Error>> read(
      redis::Connection& redis, std::uint8_t n);

  friend bool operator==(const ClientRequestSettings&, const ClientRequestSettings&) = default;
};

// The client worker a request goes through: the serial client of port `name` when there is no
// address, otherwise the TCP client of Ethernet port `name` asking the server at `address`.
struct MasterInterfaceRef {
  std::string name;
  std::optional<boost::asio::ip::tcp::endpoint> address;
  friend bool operator==(const MasterInterfaceRef&, const MasterInterfaceRef&) = default;
};

// `"name"` or `"name" a.b.c.d:port`, white space around the text and around the name ignored;
// nothing when the text is of another form or the address is out of range.
std::optional<MasterInterfaceRef> parse_master_interface(std::string_view text);

// Status subindex 1.
enum class ClientRequestState : std::uint8_t {
  NotWorking = 0,
  Working = 1,
  MasterInterfaceIsNotEnabled = 2,
  ConfigurationError = 3,
};

// Status subindex 3: the check the settings failed.
enum class ConfigurationStatus : std::uint8_t {
  Good = 0,
  WrongMasterInterface = 1,
  WrongFunctionCode = 2,
  WrongStartingAddress = 3,
  WrongQuantity = 4,
  WrongEventType = 5,
};

// The variant names.
std::string_view debug_text(ClientRequestState state);
std::string_view debug_text(ConfigurationStatus status);

// The settings once every check has passed, in the form a transaction needs.
struct RequestConfig {
  std::chrono::nanoseconds period{0};
  MasterInterfaceRef master_interface;
  std::shared_ptr<RequestSlot> slot;  // the request slot of the master interface's client
  std::uint16_t address = 0;          // 0-based
  std::uint16_t quantity = 0;
  std::uint16_t write_address = 0;  // 0-based; function 23 only
  std::uint16_t write_quantity = 0;
  bool clear_on_error = false;
  std::uint8_t event_type = 0;
  std::uint8_t unit_id = 0;
  std::uint8_t function_code = 0;
};

// What a slot's settings give: the configuration to run, or the state and configuration status
// to report: (NotWorking, Good) for a disabled slot, (ConfigurationError, the failed check)
// otherwise.
using CheckedSettings =
    std::variant<RequestConfig, std::pair<ClientRequestState, ConfigurationStatus>>;
CheckedSettings check_settings(const ClientRequestSettings& settings, const ClientMap& clients);

// The outcome counts of one slot; the worker guards them with a read-write lock. The 32-bit
// counters wrap.
struct RequestCounters {
  std::int64_t last_answer_time = 0;  // microseconds since the Unix epoch, 0 for none
  std::uint32_t successes = 0;
  std::uint32_t transactions = 0;
  std::uint32_t exceptions = 0;
  std::uint32_t unexpected_answers = 0;
  std::uint32_t no_answers = 0;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

// Copies the counters into status subindices 4 to 9, flagging only the fields that change.
void refresh_status(StatusRecord& status, const RequestCounters& counters);

// The status of a slot whose worker has just started: state 0, last result 1, configuration 0
// and counters 0, all flagged; the answer time 0, not flagged.
StatusRecord fresh_client_request_status(std::uint8_t n);

// Data values as request bytes (functions 16 and 23): two bytes per value, high byte first.
std::string values_to_bytes(const std::vector<std::uint16_t>& values);
// The coil bytes of a function 15 request: one Data value per coil byte, the byte being the
// value's low byte (its high byte is ignored), so that values 0 to 255 write exactly the coil
// pattern they show.
std::string values_to_coil_bytes(const std::vector<std::uint16_t>& values);
// Response data (functions 1, 2, 3, 4 and 23) as Data values for subindices 1, 2, ...: byte pairs,
// high byte first. A last odd byte becomes one more value with that byte high and a low byte of
// 0, so a coil read of up to 8 coils still stores its byte.
std::vector<odstore::SubindexValuePair> bytes_to_values(std::string_view data);
// The values read from the Data object, each of which must be a Uint16; the first one that is
// not fails with "Received value with wrong datatype: " and its debug form.
common::Result<std::vector<std::uint16_t>, Error> uint16_values(const database::Values& values);
// How many Data values a write sends: 1 for 5 and 6, `quantity` for 16, `write_quantity` for 23,
// one per coil byte for 15, none for a read.
std::uint16_t values_to_read_for_write(const RequestConfig& config);

// Now, in microseconds since 1970-01-01T00:00:00 UTC: the time stamp of an answer.
std::int64_t answer_time_now();

}  // namespace regrelay
