// The daemon's dictionary and register-map operations against the real modules: each
// operation's values, its failure texts with their causes, and the exceptions of the register
// and coil operations.
#include <string>
#include <vector>

#include "database/command_client.hpp"
#include "database/records.hpp"
#include "regplan/records.hpp"
#include "regrelay_fixture.hpp"
#include "workers/client_request/request_settings.hpp"

namespace {

using namespace regrelay;
using odstore::Access;
using odstore::ObjectKind;
using odstore::SubindexValue;
using odtest::def;

// "outer / cause / cause ..." of an error chain.
std::string chain(const Error& error) {
  // Starts from the outer message and appends each cause's message after " / " until a cause is
  // null. For example, a get_subindices failure caused by SubindexIsWriteOnly gives "Failed to
  // get_subindices. Request: ... / SubindexIsWriteOnly".
  std::string text = error.message;
  for (auto cause = error.cause; cause; cause = cause->cause) text += " / " + cause->message;
  return text;
}

// A running server with the dictionary and register-map modules, plus two objects that every test
// here reads or writes through the daemon's own database functions over redis_.
class DatabaseTest : public regtest::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The values are fixed on purpose. Subindex 2 (UNSIGNED32 17) and subindex 1 (7) come back
    // later as register and coil data. Subindex 3 is write-only and subindex 4 is read-only; the
    // tests use them to show where access checks apply and where they do not.
    add_object(
        "Obj", ObjectKind::record(),
        {def(1, std::uint8_t{7}), def(2, std::uint32_t{17}),
         def(3, std::uint16_t{0}, Access::WriteOnly), def(4, std::uint8_t{1}, Access::ReadOnly)});
    // A VAR keeps its only value at subindex 0. A RECORD starts at subindex 1.
    add_object("Var", ObjectKind::var(), {def(0, std::string("text"))});
  }
  // On failure it records a non-fatal failure with the whole error chain and returns empty Values.
  // The caller's EXPECT_EQ then also fails, instead of dereferencing an error.
  database::Values read(std::string_view key, std::vector<std::uint8_t> subindices) {
    auto values = run(database::get_subindices(*redis_, key, subindices));
    EXPECT_TRUE(values) << (values ? "" : chain(values.error()));
    return values ? *values : database::Values{};
  }
};

TEST_F(DatabaseTest, ReadsGiveValuesOrTheFirstFailureWithItsContext) {
  // Values come back in the order requested, not by subindex: {2, 1} gives 17, then 7.
  EXPECT_EQ(read("Obj", {2, 1}), (database::Values{std::uint32_t{17}, std::uint8_t{7}}));

  struct Case {
    std::vector<std::uint8_t> subindices;
    const char* error;
  };
  // A single bad subindex fails the whole read, even when the others are readable. The text quotes
  // the request as key, true (access check asked for) and the subindex list.
  for (const auto& c : std::vector<Case>{
           {{1, 3},
            "Failed to get_subindices. Request: (\"Obj\", true, [1, 3]) / SubindexIsWriteOnly"},
           {{9},
            "Failed to get_subindices. Request: (\"Obj\", true, [9]) / SubindexDoesNotExist"}}) {
    auto values = run(database::get_subindices(*redis_, "Obj", c.subindices));
    ASSERT_FALSE(values);
    EXPECT_EQ(chain(values.error()), c.error);
  }
  // An unknown key fails as DoesNotExist, not as a subindex error.
  auto missing = run(database::get_subindices(*redis_, "None", {1}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()),
            "Failed to get_subindices. Request: (\"None\", true, [1]) / DoesNotExist");

  // All values: a VAR from subindex 0, a RECORD from 1; a write-only one fails the whole read.
  // A client request's data object: subindices 1 to count.
  add_object("Modbus/Client Requests/Request 2/Data", ObjectKind::record(),
             {def(1, std::uint16_t{4}), def(2, std::uint16_t{5}), def(3, std::uint16_t{6})});
  // The last argument is the count of values read from subindex 1 up. A count of 2 gives 4 and 5
  // and leaves 6 unread. A count of 0 gives an empty result rather than a failure.
  auto data = run(database::read_request_data(*redis_, 2, 2));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (database::Values{std::uint16_t{4}, std::uint16_t{5}}));
  auto none = run(database::read_request_data(*redis_, 2, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Var yields its one subindex-0 value. Obj fails because subindex 3 is write-only.
  auto var = run(database::get_all_subindices(*redis_, "Var"));
  ASSERT_TRUE(var);
  EXPECT_EQ(*var, (database::Values{std::string("text")}));
  auto all = run(database::get_all_subindices(*redis_, "Obj"));
  ASSERT_FALSE(all);
  EXPECT_EQ(chain(all.error()), "Failed to get_all_subindices of key 'Obj' / SubindexIsWriteOnly");
}

TEST_F(DatabaseTest, WritesGoWithoutAccessChecksAndNameTheirRequest) {
  // A read-only subindex takes the write: no access check is asked for.
  ASSERT_TRUE(run(database::set_subindex(*redis_, "Obj", 4, std::uint8_t{9})));
  // The value 9 written above replaces the read-only default of 1.
  EXPECT_EQ(read("Obj", {4}), (database::Values{std::uint8_t{9}}));

  // Here the request text shows false (no access check) and the value with its type, Uint32(17).
  auto wrong = run(database::set_subindex(*redis_, "None", 1, std::uint32_t{17}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(chain(wrong.error()),
            "Failed to set_subindex. Request: '(\"None\", false, 1, Uint32(17))' / DoesNotExist");

  // The second of three values has the wrong type: the others are written.
  auto partly = run(database::set_subindices(
      *redis_, "Obj", {{1, std::uint8_t{1}}, {2, std::uint8_t{2}}, {4, std::uint8_t{3}}}));
  // Subindex 2 is UNSIGNED32, so Uint8(2) is the wrong type. Subindices 1 and 4 are still written,
  // as the read below shows (1 and 3).
  ASSERT_FALSE(partly);
  EXPECT_EQ(chain(partly.error()),
            "Failed to set_subindices. Requests: '(\"Obj\", false, [(1, Uint8(1)), (2, Uint8(2)), "
            "(4, Uint8(3))])' / WrongDataType");
  EXPECT_EQ(read("Obj", {1, 4}), (database::Values{std::uint8_t{1}, std::uint8_t{3}}));

  // A batch skips unknown keys; the first failing entry decides the error.
  ASSERT_TRUE(run(database::set_subindices_batch(
      *redis_, {{"None", {{1, std::uint8_t{1}}}}, {"Obj", {{1, std::uint8_t{5}}}}})));
  EXPECT_EQ(read("Obj", {1}), (database::Values{std::uint8_t{5}}));
  // Obj's entry is well typed. Var's subindex 0 holds a string, so Uint8(1) fails, and the error
  // names Var.
  auto batch = run(database::set_subindices_batch(
      *redis_, {{"Obj", {{2, std::uint32_t{3}}}}, {"Var", {{0, std::uint8_t{1}}}}}));
  ASSERT_FALSE(batch);
  EXPECT_EQ(chain(batch.error()),
            "Failed to set_subindices_batch. Key: Var. Requests: '(false, [(\"Obj\", [(2, "
            "Uint32(3))]), (\"Var\", [(0, Uint8(1))])])' / WrongDataType");
}

// JSON key "1" maps holding register 0 onto Obj from subindex 2. Key ".1" maps coils from subindex
// 1, as in the daemon fixture's map.
TEST_F(DatabaseTest, RegistersAndCoilsGiveDataOrTheExceptionToAnswer) {
  const auto create = regplan::MappingKeyRequest{"REGPLAN"};
  ASSERT_EQ(odtest::hex_of(call("MODBUS_CREATE_MAPPING", create)), "00");
  ASSERT_EQ(
      odtest::hex_of(call(
          "MODBUS_SET_JSON_MAPPINGS",
          regplan::MappingJsonRequest{
              "REGPLAN",
              R"({"1":{"key":"Obj","start":2,"count":1},".1":{"key":"Obj","start":1,"count":1}})"})),
      "00");
  ASSERT_EQ(odtest::hex_of(call("MODBUS_RELOAD_MAPPING", create)), "00");

  // The UNSIGNED32 17 spans two registers. The expected bytes put 0x0011 in register 0 and 0x0000
  // in register 1.
  auto regs = run(database::get_regs(*redis_, 0, 2, false));
  ASSERT_TRUE(regs);
  EXPECT_EQ(*regs, std::string("\x00\x11\x00\x00", 4));
  // Writing 0x002A to register 0 alone makes subindex 2 read 42, because register 1 is still 0.
  ASSERT_TRUE(run(database::set_regs(*redis_, 0, 1, std::string("\x00\x2A", 2), false)));
  EXPECT_EQ(read("Obj", {2}), (database::Values{std::uint32_t{42}}));
  // Coils 0 to 7 are the bits of subindex 1, which holds 7, so they pack into the single byte
  // 0x07.
  auto coils = run(database::get_coils(*redis_, 0, 8, false));
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils, std::string("\x07", 1));
  ASSERT_TRUE(run(database::set_coils(*redis_, 0, 1, std::string("\x00", 1), false)));

  // The module's own exception passes unchanged and is not logged; others become
  // ServerDeviceFailure with a log line.
  auto unmapped = run(database::get_regs(*redis_, 100, 1, false));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error(), modbus::ExceptionCode::IllegalDataAddress);
  // Two registers need four bytes. One byte is answered with IllegalDataValue.
  auto wrong_length = run(database::set_regs(*redis_, 0, 2, std::string("\x00", 1), false));
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error(), modbus::ExceptionCode::IllegalDataValue);

  // With the map removed, the failure is no longer a module exception, so it becomes
  // ServerDeviceFailure.
  ASSERT_EQ(odtest::hex_of(call("MODBUS_REMOVE_MAPPING", create)), "00");
  auto no_map = run(database::get_regs(*redis_, 0, 1, false));
  ASSERT_FALSE(no_map);
  EXPECT_EQ(no_map.error(), modbus::ExceptionCode::ServerDeviceFailure);
}

// ttyS1's extra sixth subindex does not stop the read. ttyS2's baud rate is UNSIGNED16 where
// UNSIGNED32 is expected.
TEST_F(DatabaseTest, SettingsObjectsAreReadAsTypedRecords) {
  add_object("Serial/ttyS1/Settings", ObjectKind::record(),
             {def(1, true), def(2, std::uint32_t{19200}), def(3, std::uint8_t{8}),
              def(4, std::uint8_t{0}), def(5, std::uint8_t{1}), def(6, std::uint16_t{5})});
  add_object("Serial/ttyS2/Settings", ObjectKind::record(),
             {def(1, true), def(2, std::uint16_t{19200}), def(3, std::uint8_t{8}),
              def(4, std::uint8_t{0}), def(5, std::uint8_t{1})});
  add_object("Modbus/TCP/eth0/Gateway Settings", ObjectKind::record(),
             {def(1, std::string("a")), def(2, std::string("b")), def(3, std::string("c"))});
  add_object("Modbus/RTU/ttyS1/Gateway Settings", ObjectKind::record(),
             {def(1, std::string("a")), def(2, std::uint8_t{1})});

  // The record holds subindices 2 to 5 (baud, data bits, parity, stop bits). Subindex 1, the
  // enabled flag, is not part of it.
  auto serial = run(read_serial_settings(*redis_, "ttyS1"));
  ASSERT_TRUE(serial);
  EXPECT_EQ(*serial, (SerialSettings{19200, 8, 0, 1}));
  auto mistyped = run(read_serial_settings(*redis_, "ttyS2"));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(chain(mistyped.error()), kUnexpectedType);
  // A missing object reports the get_all_subindices failure with its key.
  auto missing = run(read_serial_settings(*redis_, "ttyS9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()),
            "Failed to get_all_subindices of key 'Serial/ttyS9/Settings' / DoesNotExist");

  // As the keys added above show, false reads the "Modbus/TCP" object and true the "Modbus/RTU"
  // one. Routes come back in subindex order.
  auto routes = run(read_gateway_settings(*redis_, "eth0", false));
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, (std::vector<std::string>{"a", "b", "c"}));
  // A non-string route makes the whole read fail with kUnexpectedType rather than skipping that
  // route.
  auto bad_routes = run(read_gateway_settings(*redis_, "ttyS1", true));
  ASSERT_FALSE(bad_routes);
  EXPECT_EQ(chain(bad_routes.error()), kUnexpectedType);
}

// Subindex 14 is an extra beyond the thirteen settings.
TEST_F(DatabaseTest, ClientRequestSettingsNeedThirteenTypedValues) {
  std::vector<odstore::SubindexDef> values{def(1, std::string("pump")),
                                           def(2, std::string("\"COM1\"")),
                                           def(3, true),
                                           def(4, std::uint8_t{17}),
                                           def(5, std::uint8_t{3}),
                                           def(6, std::uint16_t{100}),
                                           def(7, std::uint16_t{10}),
                                           def(8, std::uint16_t{1}),
                                           def(9, std::uint16_t{2}),
                                           def(10, std::uint8_t{3}),
                                           def(11, std::uint32_t{250}),
                                           def(12, std::uint8_t{0}),
                                           def(13, true),
                                           def(14, std::uint8_t{9})};
  add_object("Modbus/Client Requests/Request 1/Settings", ObjectKind::record(), values);
  // Cutting to 12 values drops clear_on_error (subindex 13) as well as the extra, so Request 2 has
  // too few values.
  values.resize(12);
  add_object("Modbus/Client Requests/Request 2/Settings", ObjectKind::record(), values);

  // A 14th value is ignored.
  auto settings = run(ClientRequestSettings::read(*redis_, 1));
  ASSERT_TRUE(settings) << chain(settings.error());
  ClientRequestSettings expected;
  expected.text = "pump";
  // The master interface is taken as stored, quotes included.
  expected.master_interface = "\"COM1\"";
  expected.enabled = true;
  expected.unit_id = 17;
  expected.function_code = 3;
  expected.start_address = 100;
  expected.quantity = 10;
  expected.write_start_address = 1;
  expected.write_quantity = 2;
  expected.event_type = 3;
  expected.period_ms = 250;
  expected.trigger = 0;
  expected.clear_on_error = true;
  EXPECT_EQ(*settings, expected);

  auto short_settings = run(ClientRequestSettings::read(*redis_, 2));
  ASSERT_FALSE(short_settings);
  EXPECT_EQ(chain(short_settings.error()), kUnexpectedType);
  // Request 3 has no settings object, so the read fails with the key it tried.
  auto missing = run(ClientRequestSettings::read(*redis_, 3));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()),
            "Failed to get_all_subindices of key 'Modbus/Client Requests/Request 3/Settings' / "
            "DoesNotExist");
}

TEST_F(DatabaseTest, AnUnreachableServerIsAFailureOfTheOperation) {
  // With the server stopped, dictionary reads fail with an error chain, while register reads fail
  // with ServerDeviceFailure.
  server_->stop();
  auto values = run(database::get_subindices(*redis_, "Obj", {1}));
  EXPECT_FALSE(values);
  auto regs = run(database::get_regs(*redis_, 0, 1, false));
  ASSERT_FALSE(regs);
  EXPECT_EQ(regs.error(), modbus::ExceptionCode::ServerDeviceFailure);

  // The next operation connects again.
  server_->start();
  *client_ = server_->client();
  // redis_ is not replaced. Reading this new object through it below shows that it reaches the
  // restarted server on its own.
  add_object("Later", ObjectKind::var(), {def(0, std::uint8_t{3})});
  EXPECT_EQ(read("Later", {0}), (database::Values{std::uint8_t{3}}));
}

}  // namespace
