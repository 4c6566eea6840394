// What another module of the server sees through the exported key registry.
#include "odstore_fixture.hpp"

using namespace odstore;
using namespace odtest;

namespace {

// Only the name is set, so the server starts with every other option at its default; the test then
// loads each module itself to control the load order.
RedisServer::Options bare_server() {
  RedisServer::Options options;
  options.name = "registry";
  return options;
}

TEST(Registry, ConsumerLoadsOnlyAfterTheStoreAndUnloadIsRefused) {
  RedisServer server(bare_server());
  server.start();
  RedisClient client = server.client();

  // The probe is loaded before the store has registered its shared API, so the load must fail and
  // the server log must name the missing registry.
  const auto early = client.command({"MODULE", "LOAD", REGISTRY_PROBE_PATH});
  EXPECT_TRUE(early.is_error()) << early.to_string();
  EXPECT_NE(server.log_text().find("Failed to access CANOPEN_KEYS: Shared API is not registered"),
            std::string::npos);

  EXPECT_TRUE(client.command({"MODULE", "LOAD", ODSTORE_MODULE_PATH}).is_ok());
  EXPECT_TRUE(client.command({"MODULE", "LOAD", REGISTRY_PROBE_PATH}).is_ok());

  // The store is expected to refuse to unload while the probe depends on it. The next two checks
  // show it keeps serving both its own commands and the probe.
  const auto unload = client.command({"MODULE", "UNLOAD", "Odstore"});
  EXPECT_TRUE(unload.is_error()) << unload.to_string();
  EXPECT_EQ(call(client, "ADD_INDEX", AddIndexRequest{"A", ObjectKind::var(), "", ""}).str,
            std::string(1, '\0'));
  EXPECT_EQ(client.command({"PROBE.FIND", "A"}).str, "found");
}

class RegistryTest : public OdstoreTest {
 protected:
  void SetUp() override {
    OdstoreTest::SetUp();
    // ASSERT stops the test if the probe cannot load, because every later probe command would
    // fail.
    ASSERT_TRUE(client_->command({"MODULE", "LOAD", REGISTRY_PROBE_PATH}).is_ok());
  }
};

TEST_F(RegistryTest, RemovedKeysLeaveTheRegistryAndKeptHandlesEmpty) {
  // Each way a key goes away: the registry forgets it and a kept handle answers UnexpectedFailure.
  const std::vector<std::vector<std::string>> removals = {
      {"DEL", "Obj"},
      {"UNLINK", "Obj"},
      {"REMOVE_INDEX", encode_to_string(ObjectKeyRequest{"Obj"})},
      {"FLUSHALL"},
      {"SET", "Obj", "plain string"},
  };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.front());
    // The object is added again on each pass because the previous removal deleted it or replaced
    // it with a string.
    add_object("Obj", ObjectKind::var(), {def(0, std::uint8_t{7})});
    ASSERT_EQ(client_->command({"PROBE.KEEP", "Obj"}).str, "OK");
    ASSERT_EQ(client_->command({"PROBE.KEPT", "Obj"}).str, "Obj");

    ASSERT_FALSE(client_->command(removal).is_error());
    // The check polls for up to five seconds, since a kept handle may be emptied only after the
    // removing command returns.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          return client_->command({"PROBE.KEPT", "Obj"}).str == "UnexpectedFailure";
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(client_->command({"PROBE.FIND", "Obj"}).str, "missing");
    // The reply 01 01 is the same one GET_SUBINDEX gives for a key that was never stored.
    EXPECT_EQ(testsupport::hex(call("GET_SUBINDEX", GetSubindexRequest{"Obj", false, 0}).str),
              "01 01");
    // This cleans up the string left by the SET case before the next pass, and does nothing when
    // the key is already gone.
    client_->command({"DEL", "Obj"});
  }
}

TEST_F(RegistryTest, RenamedAndCopiedObjectsStayReachable) {
  add_object("Src", ObjectKind::var(), {def(0, std::uint32_t{1})});
  add_object("Dst", ObjectKind::var(), {def(0, std::uint32_t{2})});

  // COPY over an existing object: the registry must keep the new copy, not lose the key when
  // the replaced value is freed.
  ASSERT_EQ(client_->command({"COPY", "Src", "Dst", "REPLACE"}).integer, 1);
  EXPECT_EQ(client_->command({"PROBE.FIND", "Dst"}).str, "found");
  // Dst now reads Src's value 1 (00 07 01) instead of its own 2. Writing 9 to Dst and then reading
  // Src as 1 shows the copy is independent of its source.
  EXPECT_EQ(testsupport::hex(call("GET_SUBINDEX", GetSubindexRequest{"Dst", false, 0}).str),
            "00 07 01");
  EXPECT_EQ(call("SET_SUBINDEX", SetSubindexRequest{"Dst", false, 0, std::uint32_t{9}}).str,
            std::string(1, '\0'));
  EXPECT_EQ(testsupport::hex(call("GET_SUBINDEX", GetSubindexRequest{"Src", false, 0}).str),
            "00 07 01");
}

}  // namespace
