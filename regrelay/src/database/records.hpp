// Status records with a changed flag per field, the updates they hand to the status writer, and
// the readers of the serial and gateway settings objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/redis/connection.hpp"
#include "common/result.hpp"
#include "error.hpp"
#include "odstore/records.hpp"

namespace regrelay {

// The changes of one status object, in the form of one SET_SUBINDICES_BATCH entry.
using StatusUpdate = odstore::ObjectValues;

// One status object: a fixed list of fields, each a value of a fixed type with its subindex and
// a changed flag. Callers guard a record with their own lock.
class StatusRecord {
 public:
  struct Field {
    std::uint8_t subindex;
    odstore::SubindexValue value;
    bool changed;
  };

  // Fields of the given subindices holding the zero values of their types; all flagged changed
  // when `publish_all`, so that the first update carries every field.
  StatusRecord(std::string key, std::vector<std::pair<std::uint8_t, odstore::DataType>> layout,
               bool publish_all);

  const std::string& key() const noexcept { return key_; }
  const odstore::SubindexValue& value(std::uint8_t subindex) const;

  // A state write: stores the value and flags the field on every write.
  void set(std::uint8_t subindex, odstore::SubindexValue value);
  // A counter update: stores and flags only a value that differs from the stored one.
  void update(std::uint8_t subindex, odstore::SubindexValue value);

  // The changed fields in ascending subindex order (flags cleared); the key alone when none.
  StatusUpdate take_changes();

 private:
  Field& field(std::uint8_t subindex);

  std::string key_;
  std::vector<Field> fields_;  // ascending subindex
};

// "Modbus/Client Requests/Request <n>/Status": 1-3 Uint8, 4-8 Uint32, 9 Int64.
StatusRecord client_request_status(std::uint8_t n, bool publish_all);
// "Modbus/<TCP|RTU>/<name>/Gateway Status": 1 Uint8 state, 2-5 Uint32 counters.
StatusRecord gateway_status(std::string_view name, bool serial, bool publish_all);
// "Modbus/TCP/<name>/Slave Status": 1 Uint8 state, 2-6 Uint32, 7 Uint8 poll timed out.
StatusRecord tcp_slave_status(std::string_view name, bool publish_all);
// "Modbus/RTU/<name>/Slave Status": 1 Uint8 state, 2-7 Uint32, 8 Uint8 poll timed out.
StatusRecord serial_slave_status(std::string_view name, bool publish_all);
// "Modbus/TCP/<name>/Master Status": 1 Uint8 state, 2-5 Uint32 counters.
StatusRecord tcp_master_status(std::string_view name, bool publish_all);
// "Modbus/RTU/<name>/Master Status": 1 Uint8 state, 2-6 Uint32 counters.
StatusRecord serial_master_status(std::string_view name, bool publish_all);
// "Serial/<name>/Status": overrun, framing and parity errors, received, transmitted (Uint32).
StatusRecord serial_status(std::string_view name, bool publish_all);

struct SerialSettings {
  std::uint32_t baud_rate = 0;
  std::uint8_t data_bits = 0;
  std::uint8_t parity = 0;
  std::uint8_t stop_bits = 0;
  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

inline constexpr const char* kUnexpectedType = "Unexpected type in response";

// "Serial/<name>/Settings": Bool, Uint32 baud rate, Uint8 data bits, parity and stop bits.
boost::asio::awaitable<common::Result<SerialSettings, Error>> read_serial_settings(
    redis::Connection& redis, std::string_view name);
// The route strings of "Modbus/<RTU|TCP>/<name>/Gateway Settings", in subindex order.
boost::asio::awaitable<common::Result<std::vector<std::string>, Error>> read_gateway_settings(
    redis::Connection& redis, std::string_view name, bool serial);

}  // namespace regrelay
