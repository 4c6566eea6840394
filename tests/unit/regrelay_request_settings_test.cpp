// The client request slots: the master interface text, the checks that turn settings into a
// configuration or a status to report, the status record's fields, and the conversions between
// Data values and Modbus bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "workers/client_request/request_settings.hpp"

namespace {

using namespace regrelay;
using odstore::SubindexValue;
using odstore::SubindexValuePair;

// Renders a parse as "none", "[name]" or "[name] ip:port", so one string comparison checks both
// the name and the optional endpoint.
std::string describe(const std::optional<MasterInterfaceRef>& ref) {
  if (!ref) return "none";
  if (!ref->address) return fmt::format("[{}]", ref->name);
  return fmt::format("[{}] {}:{}", ref->name, ref->address->address().to_string(),
                     ref->address->port());
}

TEST(MasterInterface, ParsesQuotedNamesWithAnOptionalIpv4Target) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  // Each case pairs input text with its rendering. Leading and trailing white space, including
  // non-ASCII Unicode spaces, is dropped both outside and inside the quotes. Between the closing
  // quote and the address exactly one ASCII blank is accepted.
  for (const auto& c : std::vector<Case>{
           {R"("COM1")", "[COM1]"},
           {R"("eth0" 192.168.1.20:502)", "[eth0] 192.168.1.20:502"},
           {R"("serial port 2")", "[serial port 2]"},
           // White space around the text and inside the quotes, ASCII and other Unicode spaces.
           {" \t\"COM1\"\r\n ", "[COM1]"},
           {R"("  COM1 ")", "[COM1]"},
           {"\u00a0\u3000\"COM1\"\u2003\u202f", "[COM1]"},
           {"\"\u2009COM1\u0085\"", "[COM1]"},
           {" \"eth0\" 10.0.0.1:0 ", "[eth0] 10.0.0.1:0"},
           {R"("eth0" 255.255.255.255:65535)", "[eth0] 255.255.255.255:65535"},
           // Not the form: no quotes, an empty name, a blank too many or too few, no port.
           {"COM1", "none"},
           {R"("COM1)", "none"},
           {R"(COM1")", "none"},
           {R"("")", "none"},
           {R"("a"b")", "none"},
           {R"("eth0"  10.0.0.1:502)", "none"},
           {R"("eth0"10.0.0.1:502)", "none"},
           {R"("eth0" 10.0.0.1)", "none"},
           {R"("eth0" 10.0.0:502)", "none"},
           {R"("eth0" 10.0.0.1:502 x)", "none"},
           // The form, but out of range.
           {R"("eth0" 192.168.1.300:502)", "none"},
           {R"("eth0" 256.0.0.1:502)", "none"},
           {R"("eth0" 10.0.0.1:65536)", "none"},
           {R"("eth0" 10.0.0.1:99999)", "none"},
       })
    EXPECT_EQ(describe(parse_master_interface(c.text)), c.parsed) << c.text;

  // References compare by name and address.
  EXPECT_EQ(parse_master_interface(" \"COM1\""), (MasterInterfaceRef{"COM1", std::nullopt}));
  // Same name, but one side has an endpoint, so the two references are unequal.
  EXPECT_NE(parse_master_interface(R"("COM1" 10.0.0.1:502)"),
            (MasterInterfaceRef{"COM1", std::nullopt}));
}

class CheckSettings : public ::testing::Test {
 protected:
  // eth0 is registered as a TCP client and COM1 as an RTU client. The master interface form picks
  // the map: with an address it uses the TCP map, without one the RTU map.
  CheckSettings() {
    clients_.insert_tcp("eth0", eth0_);
    clients_.insert_rtu("COM1", com1_);
  }

  // A valid read of 10 holding registers through COM1, every 1.5 s.
  static ClientRequestSettings valid() {
    ClientRequestSettings s;
    s.text = "request";
    s.master_interface = R"("COM1")";
    s.enabled = true;
    s.unit_id = 1;
    s.function_code = 3;
    s.start_address = 1;
    s.quantity = 10;
    s.write_start_address = 1;
    s.write_quantity = 1;
    s.event_type = 1;
    s.period_ms = 1500;
    return s;
  }

  // "config", or the state and status reported.
  std::string outcome(const ClientRequestSettings& settings) const {
    // check_settings yields either a RequestConfig or, as alternative 1, a state and status pair.
    // outcome turns the pair into "State Status" text so a case can name the failure it expects.
    const auto result = check_settings(settings, clients_);
    if (std::holds_alternative<RequestConfig>(result)) return "config";
    const auto& [state, status] = std::get<1>(result);
    return fmt::format("{} {}", debug_text(state), debug_text(status));
  }

  ClientMap clients_;
  // The slots are compared by pointer in AValidSlotGivesItsConfiguration, so the config must carry
  // the very shared_ptr inserted here.
  std::shared_ptr<RequestSlot> eth0_ = std::make_shared<RequestSlot>();
  std::shared_ptr<RequestSlot> com1_ = std::make_shared<RequestSlot>();
};

// Every case edits a fresh copy of valid(). Where a case breaks several settings, the expected
// text shows which check the order reaches first.
TEST_F(CheckSettings, TheFirstFailedCheckDecides) {
  struct Case {
    const char* what;
    std::function<void(ClientRequestSettings&)> change;
    const char* outcome;
  };
  // Builds a change for function codes that use only the first address range.
  const auto set = [](std::uint8_t fc, std::uint16_t start, std::uint16_t q) {
    return [=](ClientRequestSettings& s) {
      s.function_code = fc;
      s.start_address = start;
      s.quantity = q;
    };
  };
  // Function 23 also uses the write range, so this helper sets both ranges.
  const auto read_write = [](std::uint16_t start, std::uint16_t q, std::uint16_t write_start,
                             std::uint16_t write_q) {
    return [=](ClientRequestSettings& s) {
      s.function_code = 23;
      s.start_address = start;
      s.quantity = q;
      s.write_start_address = write_start;
      s.write_quantity = write_q;
    };
  };
  const char* kOk = "config";
  const char* kInterface = "ConfigurationError WrongMasterInterface";
  const char* kFunction = "ConfigurationError WrongFunctionCode";
  const char* kAddress = "ConfigurationError WrongStartingAddress";
  const char* kQuantity = "ConfigurationError WrongQuantity";
  const char* kEvent = "ConfigurationError WrongEventType";

  // The ranges are checked with one-based start addresses, that is (start - 1) + quantity <=
  // 65535. For example, registers 65411+125 give 65410+125 = 65535 and pass, while 65412 gives
  // 65536 and fails. A coil write of q coils needs ceil(q/8) bytes, and at most 125 are allowed:
  // 1000 coils give 125 bytes, 1001 give 126.
  for (const auto& c : std::vector<Case>{
           {"valid", [](auto&) {}, kOk},
           {"disabled, nothing else checked",
            [](auto& s) {
              // A disabled slot reports NotWorking Good even with an unquoted interface and an
              // unknown function code, so enabled is tested before anything else.
              s.enabled = false;
              s.master_interface = "COM1";
              s.function_code = 7;
            },
            "NotWorking Good"},
           // Master interface: parsed, then looked up in the map its form selects.
           {"unquoted", [](auto& s) { s.master_interface = "COM1"; }, kInterface},
           {"bad octet", [](auto& s) { s.master_interface = R"("eth0" 10.0.0.256:502)"; },
            kInterface},
           {"tcp client", [](auto& s) { s.master_interface = R"("eth0" 10.0.0.1:502)"; }, kOk},
           {"address selects the tcp map",
            [](auto& s) { s.master_interface = R"("COM1" 10.0.0.1:502)"; }, kInterface},
           {"no address selects the rtu map", [](auto& s) { s.master_interface = R"("eth0")"; },
            kInterface},
           {"unknown port", [](auto& s) { s.master_interface = R"("COM9")"; }, kInterface},
           {"interface before address",
            [](auto& s) {
              s.master_interface = R"("COM9")";
              s.start_address = 0;
            },
            kInterface},
           // Start addresses, before the function code.
           {"start 0", set(3, 0, 10), kAddress},
           {"start 0, function 7", set(7, 0, 10), kAddress},
           {"function 7", set(7, 1, 10), kFunction},
           {"function 0", set(0, 1, 10), kFunction},
           {"write start 0 before the write quantity", read_write(1, 10, 0, 122), kAddress},
           // Quantities, then ranges; the sum a + q may reach 65535, no more.
           {"coils 2000", set(1, 1, 2000), kOk},
           {"coils 2001", set(1, 1, 2001), kQuantity},
           {"inputs 0", set(2, 1, 0), kQuantity},
           {"last coil", set(1, 65535, 1), kOk},
           {"past the last coil", set(1, 65535, 2), kAddress},
           {"registers 65411+125", set(3, 65411, 125), kOk},
           {"registers 65412+125", set(3, 65412, 125), kAddress},
           {"input registers 126", set(4, 1, 126), kQuantity},
           {"quantity before range", set(4, 65535, 126), kQuantity},
           {"single coil, no checks", set(5, 65535, 0), kOk},
           {"single register, no checks", set(6, 65535, 60000), kOk},
           {"coil write 1000", set(15, 1, 1000), kOk},
           {"coil write 1001: more bytes than Data values", set(15, 1, 1001), kQuantity},
           {"coil write 1968", set(15, 1, 1968), kQuantity},
           {"coil write 0", set(15, 1, 0), kQuantity},
           {"coil write past the end", set(15, 65000, 1000), kAddress},
           {"register write 123", set(16, 1, 123), kOk},
           {"register write 124", set(16, 1, 124), kQuantity},
           {"read/write 125 and 121", read_write(1, 125, 1, 121), kOk},
           {"read/write 126", read_write(1, 126, 1, 1), kQuantity},
           {"read/write, write 122", read_write(1, 125, 1, 122), kQuantity},
           {"read/write, write 0", read_write(1, 125, 1, 0), kQuantity},
           {"read range before write quantity", read_write(65412, 125, 1, 122), kAddress},
           {"write range at the end", read_write(1, 1, 65415, 121), kOk},
           {"write range past the end", read_write(1, 1, 65416, 121), kAddress},
           // Event type last; period and unit id are free.
           {"event 0", [](auto& s) { s.event_type = 0; }, kEvent},
           {"event 4", [](auto& s) { s.event_type = 4; }, kEvent},
           {"event 2", [](auto& s) { s.event_type = 2; }, kOk},
           {"event 3", [](auto& s) { s.event_type = 3; }, kOk},
           {"quantity before event",
            [](auto& s) {
              s.quantity = 0;
              s.event_type = 0;
            },
            kQuantity},
           {"function before event",
            [](auto& s) {
              s.function_code = 7;
              s.event_type = 0;
            },
            kFunction},
           {"period 0, unit 0",
            [](auto& s) {
              s.period_ms = 0;
              s.unit_id = 0;
            },
            kOk},
       }) {
    // Starting from valid() each time keeps one case's edits from leaking into the next.
    auto settings = valid();
    c.change(settings);
    EXPECT_EQ(outcome(settings), c.outcome) << c.what;
  }
}

// Checks the config built from a valid slot. Start addresses 100 and 200 become 99 and 199, so the
// config holds zero-based addresses. A period of 2001 ms becomes 2 s plus 1 ms. Spaces around the
// quoted interface are trimmed, and the endpoint picks the eth0 slot.
TEST_F(CheckSettings, AValidSlotGivesItsConfiguration) {
  auto settings = valid();
  settings.master_interface = R"( "eth0" 192.168.1.20:502 )";
  settings.function_code = 23;
  settings.start_address = 100;
  settings.quantity = 4;
  settings.write_start_address = 200;
  settings.write_quantity = 3;
  settings.event_type = 3;
  settings.unit_id = 0;
  settings.clear_on_error = true;
  settings.period_ms = 2'001;

  const auto result = check_settings(settings, clients_);
  ASSERT_TRUE(std::holds_alternative<RequestConfig>(result));
  const auto& config = std::get<RequestConfig>(result);
  EXPECT_EQ(config.period, std::chrono::seconds(2) + std::chrono::milliseconds(1));
  EXPECT_EQ(
      config.master_interface,
      (MasterInterfaceRef{"eth0", boost::asio::ip::tcp::endpoint(
                                      boost::asio::ip::make_address_v4("192.168.1.20"), 502)}));
  EXPECT_EQ(config.slot, eth0_);
  EXPECT_EQ(config.address, 99);
  EXPECT_EQ(config.quantity, 4);
  EXPECT_EQ(config.write_address, 199);
  EXPECT_EQ(config.write_quantity, 3);
  EXPECT_TRUE(config.clear_on_error);
  EXPECT_EQ(config.event_type, 3);
  EXPECT_EQ(config.unit_id, 0);
  EXPECT_EQ(config.function_code, 23);

  // The same settings with an RTU name pick the COM1 slot instead.
  settings.master_interface = R"("COM1")";
  const auto serial = check_settings(settings, clients_);
  ASSERT_TRUE(std::holds_alternative<RequestConfig>(serial));
  EXPECT_EQ(std::get<RequestConfig>(serial).slot, com1_);
}

TEST(ClientRequestStatus, FreshStatusFlagsAllButTheAnswerTimeAndCountersFlagOnlyChanges) {
  // A fresh record flags subindices 1 to 8 with their initial values, but not 9, the answer time.
  auto status = fresh_client_request_status(4);
  EXPECT_EQ(status.key(), "Modbus/Client Requests/Request 4/Status");
  EXPECT_EQ(status.take_changes().values, (std::vector<SubindexValuePair>{{1, std::uint8_t{0}},
                                                                          {2, std::uint8_t{1}},
                                                                          {3, std::uint8_t{0}},
                                                                          {4, std::uint32_t{0}},
                                                                          {5, std::uint32_t{0}},
                                                                          {6, std::uint32_t{0}},
                                                                          {7, std::uint32_t{0}},
                                                                          {8, std::uint32_t{0}}}));

  struct Case {
    const char* what;
    RequestCounters counters;
    std::vector<SubindexValuePair> changes;
  };
  // Reading the expected changes, the counters map onto subindices as follows: the first member
  // goes to 9 as int64, the second to 5, the third to 4, the fourth to 6, the fifth to 8 and the
  // sixth to 7. For the all-zero case every value equals what is stored, so nothing is flagged, 9
  // included.
  for (const auto& c : std::vector<Case>{
           {"all zero, as stored", RequestCounters{}, {}},
           {"every counter",
            RequestCounters{1'700'000'000'000'000, 2, 3, 4, 5, 6},
            {{4, std::uint32_t{3}},
             {5, std::uint32_t{2}},
             {6, std::uint32_t{4}},
             {7, std::uint32_t{6}},
             {8, std::uint32_t{5}},
             {9, std::int64_t{1'700'000'000'000'000}}}},
           {"the same again", RequestCounters{1'700'000'000'000'000, 2, 3, 4, 5, 6}, {}},
           {"only the answer time", RequestCounters{0, 2, 3, 4, 5, 6}, {{9, std::int64_t{0}}}},
       }) {
    // The same record is refreshed each time, so each case's expected changes are relative to the
    // values the previous case left.
    refresh_status(status, c.counters);
    EXPECT_EQ(status.take_changes().values, c.changes) << c.what;
  }
}

TEST(DataConversion, ValuesGoHighByteFirstAndAnOddByteIsKept) {
  // Each value gives two bytes, high first: 0x1234 becomes 12 34. An empty list gives an empty
  // string.
  EXPECT_EQ(values_to_bytes({0x1234, 0x00FF, 0xFF00}), std::string("\x12\x34\x00\xff\xff\x00", 6));
  EXPECT_EQ(values_to_bytes({}), "");
  // A coil write takes the low byte of each value.
  EXPECT_EQ(values_to_coil_bytes({0x00A5, 0xFF01}), "\xa5\x01");

  struct Case {
    std::string data;
    std::vector<SubindexValuePair> values;
  };
  // Bytes are paired high first into values numbered from subindex 1. A trailing odd byte becomes
  // the high byte with a zero low byte, so 7f becomes 0x7f00.
  for (const auto& c : std::vector<Case>{
           {"", {}},
           // Up to 8 coils: one data byte, one value holding it as its high byte.
           {"\x81", {{1, std::uint16_t{0x8100}}}},
           // 16 coils: coils 1 to 8 in the high byte, coil 1 in its bit 0.
           {"\x01\x80", {{1, std::uint16_t{0x0180}}}},
           {std::string("\x12\x34\x00\xff\x7f", 5),
            {{1, std::uint16_t{0x1234}}, {2, std::uint16_t{0x00ff}}, {3, std::uint16_t{0x7f00}}}},
       })
    EXPECT_EQ(bytes_to_values(c.data), c.values) << c.data.size() << " bytes";
}

TEST(DataConversion, DataValuesMustAllBeUint16) {
  auto good = uint16_values({std::uint16_t{1}, std::uint16_t{65535}});
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::uint16_t>{1, 65535}));

  struct Case {
    database::Values values;
    const char* error;
  };
  // Conversion stops at the first value that is not uint16. In the first case the Uint8 comes
  // before the string, so only it is named in the message.
  for (const auto& c : std::vector<Case>{
           {{std::uint16_t{1}, std::uint8_t{3}, std::string("x")},
            "Received value with wrong datatype: Uint8(3)"},
           {{std::string("on")}, R"(Received value with wrong datatype: String("on"))"},
           {{std::uint16_t{1}, std::int16_t{-1}}, "Received value with wrong datatype: Int16(-1)"},
       }) {
    auto result = uint16_values(c.values);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(DataConversion, AWriteReadsOneValuePerRegisterOrCoilByte) {
  struct Case {
    std::uint8_t function_code;
    std::uint16_t quantity;
    std::uint16_t write_quantity;
    std::uint16_t values;
  };
  // The number of Data values read for each function code: 5 and 6 read one. 15 reads one per coil
  // byte, ceil(quantity/8), so 9 coils give 2 and 1000 give 125. 16 reads quantity. 23 reads
  // write_quantity. A read such as 3 reads none. write_quantity is used only by 23.
  for (const auto& c : std::vector<Case>{
           {5, 0, 9, 1},
           {6, 7, 9, 1},
           {15, 1, 9, 1},
           {15, 8, 9, 1},
           {15, 9, 9, 2},
           {15, 1000, 9, 125},
           {16, 123, 9, 123},
           {23, 125, 121, 121},
           {3, 10, 9, 0},
       }) {
    // Only the three fields that values_to_read_for_write looks at in these cases are set.
    RequestConfig config;
    config.function_code = c.function_code;
    config.quantity = c.quantity;
    config.write_quantity = c.write_quantity;
    EXPECT_EQ(values_to_read_for_write(config), c.values)
        << int{c.function_code} << " quantity " << c.quantity;
  }
}

TEST(AnswerTime, IsMicrosecondsSinceTheUnixEpoch) {
  using namespace std::chrono;
  // The call is bracketed by two clock reads in the same unit, so the check holds without knowing
  // the exact instant.
  const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = answer_time_now();
  const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
