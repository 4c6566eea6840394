/*
 * Reads a client request slot's Settings record, checks it against the known client workers, and
 * turns it into either the RequestConfig a worker runs on or the state and status pair it reports.
 * read() fills the fields in subindex order through SettingsReader. check_settings() parses the
 * master interface with trim() and a regex, finds the slot in the TCP or RTU table, then checks
 * addresses, quantities and the event type in a fixed order, so the first check that fails decides
 * the status. The remaining functions build and refresh the Status record and convert between Data
 * values and Modbus bytes.
 */
#include "workers/client_request/request_settings.hpp"

#include <array>
#include <regex>

#include <fmt/format.h>

#include "workers/common/settings_reader.hpp"
#include "workers/common/socket_address.hpp"

namespace regrelay {

using common::fail;

std::string client_request_key(std::uint8_t n, std::string_view object) {
  // For example, n = 3 and object "Data" give "Modbus/Client Requests/Request 3/Data".
  return fmt::format("Modbus/Client Requests/Request {}/{}", n, object);
}

boost::asio::awaitable<common::Result<ClientRequestSettings, Error>> ClientRequestSettings::read(
    redis::Connection& redis, std::uint8_t n) {
  const std::string key = client_request_key(n, "Settings");
  auto values = co_await database::get_all_subindices(redis, key);
  if (!values) co_return fail(std::move(values).error());
  ClientRequestSettings s;
  SettingsReader read(*values);
  // The chain must follow subindices 1 to 13 in order; moving one call shifts every later value
  // into the wrong field.
  read(s.text)(s.master_interface)(s.enabled)(s.unit_id)(s.function_code)(s.start_address)(
      s.quantity)(s.write_start_address)(s.write_quantity)(s.event_type)(s.period_ms)(s.trigger)(
      s.clear_on_error);
  // A missing value, or one of another type anywhere in the chain, leaves read.ok() false.
  if (!read.ok()) co_return fail(Error(kUnexpectedType));
  co_return s;
}

namespace {

// The characters of Unicode's White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::string_view trim(std::string_view text) {
  // Passes repeat until a whole pass removes nothing, because removing a prefix can expose a space
  // the same pass already checked. For " \tx", the first pass tests "\t" before " " and so removes
  // only " "; the second pass removes "\t". The loop also stops on an empty view, so text of only
  // white space gives "".
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

const std::regex& master_interface_pattern() {
  // Matches a non-empty quoted name with no quote inside it, optionally followed by exactly one
  // space and four dot-separated groups of 1 to 3 digits, a colon and 1 to 5 digits. Octet and
  // port ranges are not checked here. It is built once, on first use.
  static const std::regex pattern(
      R"re(^"([^"]+)"(?: ([0-9]{1,3}(?:\.[0-9]{1,3}){3}:\d{1,5}))?$)re");
  return pattern;
}

// The range a function code allows for a quantity.
struct QuantityRange {
  std::uint16_t min;
  std::uint16_t max;
  // Both bounds are inclusive, so {0, 0} holds only 0.
  bool holds(std::uint16_t q) const noexcept { return min <= q && q <= max; }
};

// Whether `count` items from the 0-based `address` stay within the address space. The last
// address usable is 65534: the bound is 65535 for the sum, not 65536.
bool range_fits(std::uint16_t address, std::uint16_t count) {
  // The operands are widened to 32 bits so the sum cannot wrap. Address 65500 with count 100 gives
  // 65600 and is rejected, where a 16-bit sum would wrap to 64.
  return std::uint32_t{address} + count <= 65535;
}

}  // namespace

std::optional<MasterInterfaceRef> parse_master_interface(std::string_view text) {
  text = trim(text);
  std::match_results<std::string_view::const_iterator> m;
  // regex_match must cover the whole trimmed text, not just part of it.
  if (!std::regex_match(text.begin(), text.end(), m, master_interface_pattern()))
    return std::nullopt;
  const auto capture = [&](std::size_t i) { return std::string_view(m[i].first, m[i].second); };
  // The name is trimmed again, so "\" eth0 \"" gives "eth0", and a name of only spaces becomes
  // empty.
  MasterInterfaceRef ref{std::string(trim(capture(1))), std::nullopt};
  if (m[2].matched) {
    ref.address = parse_ipv4_socket_address(capture(2));
    // When parse_ipv4_socket_address gives nothing, the whole text is rejected, not just the
    // address.
    if (!ref.address) return std::nullopt;
  }
  return ref;
}

std::string_view debug_text(ClientRequestState state) {
  switch (state) {
    case ClientRequestState::NotWorking:
      return "NotWorking";
    case ClientRequestState::Working:
      return "Working";
    case ClientRequestState::MasterInterfaceIsNotEnabled:
      return "MasterInterfaceIsNotEnabled";
    case ClientRequestState::ConfigurationError:
      return "ConfigurationError";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  return "Unknown";
}

std::string_view debug_text(ConfigurationStatus status) {
  switch (status) {
    case ConfigurationStatus::Good:
      return "Good";
    case ConfigurationStatus::WrongMasterInterface:
      return "WrongMasterInterface";
    case ConfigurationStatus::WrongFunctionCode:
      return "WrongFunctionCode";
    case ConfigurationStatus::WrongStartingAddress:
      return "WrongStartingAddress";
    case ConfigurationStatus::WrongQuantity:
      return "WrongQuantity";
    case ConfigurationStatus::WrongEventType:
      return "WrongEventType";
  }
  return "Unknown";
}

CheckedSettings check_settings(const ClientRequestSettings& settings, const ClientMap& clients) {
  using enum ConfigurationStatus;
  const auto wrong = [](ConfigurationStatus status) {
    return std::pair{ClientRequestState::ConfigurationError, status};
  };
  // A disabled slot returns before any check, so its other settings can hold anything.
  if (!settings.enabled) return std::pair{ClientRequestState::NotWorking, Good};

  auto master_interface = parse_master_interface(settings.master_interface);
  if (!master_interface) return wrong(WrongMasterInterface);
  // Whether an address is present chooses the table, so the same name can name both a TCP and a
  // serial client.
  auto slot = master_interface->address ? clients.find_tcp(master_interface->name)
                                        : clients.find_rtu(master_interface->name);
  if (!slot) return wrong(WrongMasterInterface);

  // Addresses are counted from 1, so 0 is invalid. This check runs before the function code is
  // looked at, so a zero address with an unknown code reports WrongStartingAddress.
  if (settings.start_address == 0) return wrong(WrongStartingAddress);
  const bool read_write = settings.function_code == 23;
  if (read_write && settings.write_start_address == 0) return wrong(WrongStartingAddress);

  const auto address = static_cast<std::uint16_t>(settings.start_address - 1);
  const std::uint16_t q = settings.quantity;
  // The {0, 0} default stays only for 5 and 6, which skip the quantity checks below.
  QuantityRange range{0, 0};
  switch (settings.function_code) {
    case 1:
    case 2:
      range = {1, 2000};
      break;
    case 3:
    case 4:
    case 23:
      range = {1, 125};
      break;
    case 5:
    case 6:
      break;
    case 15:
      // At most 1000 coils, although the protocol allows 1968: their bytes come from the Data
      // object's 125 values, one coil byte per value.
      range = {1, 1000};
      break;
    case 16:
      range = {1, 123};
      break;
    default:
      return wrong(WrongFunctionCode);
  }
  const bool single_write = settings.function_code == 5 || settings.function_code == 6;
  // Functions 5 and 6 write a single value, so their quantity is unused and any address fits.
  if (!single_write) {
    if (!range.holds(q)) return wrong(WrongQuantity);
    if (!range_fits(address, q)) return wrong(WrongStartingAddress);
  }
  if (read_write) {
    // Function 23 allows 1 to 121 write registers, a tighter bound than its 125 read registers.
    if (!QuantityRange{1, 121}.holds(settings.write_quantity)) return wrong(WrongQuantity);
    const auto write_address = static_cast<std::uint16_t>(settings.write_start_address - 1);
    if (!range_fits(write_address, settings.write_quantity)) return wrong(WrongStartingAddress);
  }

  if (settings.event_type < 1 || settings.event_type > 3) return wrong(WrongEventType);

  // period_ms becomes the nanoseconds field, and the write address is 0 for every code but 23.
  // write_quantity is copied unchanged whatever the code. The text and trigger fields are not
  // carried over.
  return RequestConfig{
      std::chrono::milliseconds(settings.period_ms),
      std::move(*master_interface),
      std::move(slot),
      address,
      q,
      static_cast<std::uint16_t>(read_write ? settings.write_start_address - 1 : 0),
      settings.write_quantity,
      settings.clear_on_error,
      settings.event_type,
      settings.unit_id,
      settings.function_code,
  };
}

void refresh_status(StatusRecord& status, const RequestCounters& counters) {
  // Subindices 4 to 9 are transactions, successes, exceptions, no answers, unexpected answers and
  // the last answer time, in that order.
  status.update(4, counters.transactions);
  status.update(5, counters.successes);
  status.update(6, counters.exceptions);
  status.update(7, counters.no_answers);
  status.update(8, counters.unexpected_answers);
  status.update(9, counters.last_answer_time);
}

StatusRecord fresh_client_request_status(std::uint8_t n) {
  // Every field starts unflagged at 0; the writes below flag all but the answer time.
  StatusRecord status = client_request_status(n, false);
  status.set(1, std::uint8_t{static_cast<std::uint8_t>(ClientRequestState::NotWorking)});
  status.set(2, std::uint8_t{1});
  status.set(3, std::uint8_t{static_cast<std::uint8_t>(ConfigurationStatus::Good)});
  for (std::uint8_t subindex = 4; subindex <= 8; ++subindex) status.set(subindex, std::uint32_t{0});
  return status;
}

std::string values_to_bytes(const std::vector<std::uint16_t>& values) {
  std::string bytes;
  bytes.reserve(2 * values.size());
  for (const std::uint16_t value : values) {
    // For example, 0x1234 becomes the bytes 0x12 then 0x34.
    bytes.push_back(static_cast<char>(value >> 8));
    bytes.push_back(static_cast<char>(value & 0xFF));
  }
  return bytes;
}

std::string values_to_coil_bytes(const std::vector<std::uint16_t>& values) {
  std::string bytes;
  bytes.reserve(values.size());
  // For example, 0x01FF becomes the byte 0xFF.
  for (const std::uint16_t value : values) bytes.push_back(static_cast<char>(value & 0xFF));
  return bytes;
}

std::vector<odstore::SubindexValuePair> bytes_to_values(std::string_view data) {
  std::vector<odstore::SubindexValuePair> values;
  // Rounds up, so 3 bytes reserve 2 values.
  values.reserve((data.size() + 1) / 2);
  // For example, the bytes 0x12 0x34 0x56 give subindex 1 = 0x1234 and subindex 2 = 0x5600.
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const auto high = static_cast<std::uint8_t>(data[i]);
    const auto low = i + 1 < data.size() ? static_cast<std::uint8_t>(data[i + 1]) : 0;
    values.emplace_back(static_cast<std::uint8_t>(values.size() + 1),
                        static_cast<std::uint16_t>(high << 8 | low));
  }
  return values;
}

common::Result<std::vector<std::uint16_t>, Error> uint16_values(const database::Values& values) {
  std::vector<std::uint16_t> result;
  result.reserve(values.size());
  for (const auto& value : values) {
    const auto* v = std::get_if<std::uint16_t>(&value);
    // Stops at the first value that is not a Uint16, discarding the values already collected.
    if (!v)
      return fail(Error("Received value with wrong datatype: " + database::debug_text(value)));
    result.push_back(*v);
  }
  return result;
}

std::uint16_t values_to_read_for_write(const RequestConfig& config) {
  switch (config.function_code) {
    case 5:
    case 6:
      return 1;
    case 15:
      // Coils are packed 8 to a byte, so 10 coils need (10 + 7) / 8 = 2 values.
      return static_cast<std::uint16_t>((config.quantity + 7) / 8);
    case 16:
      return config.quantity;
    case 23:
      return config.write_quantity;
    default:
      return 0;
  }
}

std::int64_t answer_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Uses the wall clock, so stamps follow any change to the system time.
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

}  // namespace regrelay
