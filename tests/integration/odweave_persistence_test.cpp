// Index maps across restarts, rewrites, snapshots, DUMP and RESTORE, and a replica's full sync:
// the map keys persist empty and every map is refilled from its document when loading ends.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "odweave_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::ObjectKind;
using odtest::Command;
using odtest::def;
using odtest::Map;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;
using testsupport::wait_until;

constexpr const char* kSystemKey = "CANOPEN_SYSTEM_MAPPINGS";
const std::string kApplication = "1A00=CANopen/TPDO 1 Mapping 2000=App/Speed 2001=App/Mode";
const std::string kApplicationDocument =
    R"({"1A00":"CANopen/TPDO 1 Mapping","2000":"App/Speed","2001":"App/Mode"})";
const std::string kSystem = "5=App/Mode 2001=Sys/Control";

// Two maps over four objects, edited by every command that writes a document, and keys of other
// types beside them.
void build_maps(RedisClient& c) {
  odtest::add_object(c, "CANopen/TPDO 1 Mapping", ObjectKind::record(),
                     {def(1, std::uint32_t{0x60000108})});
  odtest::add_object(c, "App/Speed", ObjectKind::var(), {def(0, std::uint16_t{100})});
  odtest::add_object(c, "App/Mode", ObjectKind::var(), {def(0, std::uint8_t{2})});
  odtest::add_object(c, "Sys/Control", ObjectKind::var(), {def(0, std::uint32_t{1})});
  Map application{c};
  ASSERT_EQ(application.create(), "00");
  ASSERT_EQ(application.map("CANopen/TPDO 1 Mapping", 0x1A00), "00");
  ASSERT_EQ(application.map("App/Speed", 0x2000), "00");
  ASSERT_EQ(application.map("App/Mode", 0x2001), "00");
  ASSERT_EQ(application.map("Sys/Control", 0x1800), "00");
  ASSERT_EQ(application.unmap(0x1800), "00");
  Map system{c, kSystemKey};
  ASSERT_EQ(system.create(), "00");
  system.load(R"({"2001":"Sys/Control","0x5":"App/Mode"})");
  ASSERT_TRUE(c.command({"SET", "plain", "x"}).is_ok());
  ASSERT_TRUE(c.command({"JSON.SET", "other_JSON", "$", R"({"1":"App/Mode"})"}).is_ok());
  ASSERT_EQ(application.list(), kApplication);
  ASSERT_EQ(system.list(), kSystem);
}

void expect_maps(RedisClient& c) {
  Map application{c};
  Map system{c, kSystemKey};
  EXPECT_EQ(application.list(), kApplication);
  EXPECT_EQ(system.list(), kSystem);
  EXPECT_EQ(application.get(0x2000, 0), "00 06 64");  // Uint16(100)
  EXPECT_EQ(system.get(0x2001, 0), "00 07 01");       // Uint32(1)
  EXPECT_EQ(application.document(), kApplicationDocument);
}

class OdweavePersistenceTest : public odtest::OdweaveTest {
 protected:
  void restart() {
    server_->restart();
    client_ = std::make_unique<RedisClient>(server_->client());
  }
};

TEST_F(OdweavePersistenceTest, ARestartRebuildsEveryMapWithNoCommandSent) {
  build_maps(*client_);
  // A third map whose document goes away before the restart.
  Map gone = map("GONE");
  ASSERT_EQ(gone.create(), "00");
  ASSERT_EQ(gone.map("App/Mode", 1), "00");
  ASSERT_EQ(client_->command({"DEL", "GONE_JSON"}).integer, 1);

  // No rewrite: the document edits come back from the append-only file as they were made.
  restart();
  expect_maps(*client_);
  EXPECT_EQ((Map{*client_, kSystemKey}.document()), R"({"2001":"Sys/Control","0x5":"App/Mode"})");
  // The end of loading reloaded each of the three map keys once, and no key of another type.
  EXPECT_EQ(odtest::command_calls(*client_, "CANOPEN_RELOAD_MAPPING"), 3);
  Map gone_after = map("GONE");
  EXPECT_EQ(gone_after.list(), "");
  EXPECT_EQ(gone_after.reload(), "01 08");
}

TEST_F(OdweavePersistenceTest, TheRewriteHoldsOneCreationPerMap) {
  build_maps(*client_);
  odtest::rewrite_aof(*client_);
  std::vector<Command> map_commands;
  bool document = false;
  for (const auto& cmd : testsupport::parse_aof_commands(odtest::aof_base_file(*server_))) {
    if (cmd[0].starts_with("CANOPEN_")) map_commands.push_back(cmd);
    if (cmd == Command{"JSON.SET", "ODWEAVE_JSON", "$", kApplicationDocument}) document = true;
  }
  std::sort(map_commands.begin(), map_commands.end());
  EXPECT_EQ(map_commands, (std::vector<Command>{{"CANOPEN_CREATE_MAPPING", "\x07ODWEAVE"},
                                                {"CANOPEN_CREATE_MAPPING",
                                                 "\x17"
                                                 "CANOPEN_SYSTEM_MAPPINGS"}}));
  EXPECT_TRUE(document);

  restart();
  expect_maps(*client_);
}

TEST_F(OdweavePersistenceTest, SnapshotsKeepEveryMap) {
  build_maps(*client_);
  ASSERT_TRUE(client_->command({"SAVE"}).is_ok());
  odtest::background_save(*client_);
  ASSERT_TRUE(client_->command({"DEBUG", "RELOAD"}).is_ok());
  expect_maps(*client_);

  ASSERT_TRUE(client_->command({"CONFIG", "SET", "aof-use-rdb-preamble", "yes"}).is_ok());
  odtest::rewrite_aof(*client_);
  EXPECT_TRUE(odtest::aof_base_file(*server_).starts_with("REDIS"));
  restart();  // loads the preamble
  expect_maps(*client_);
}

TEST_F(OdweavePersistenceTest, ARestoredMapFollowsTheDocumentOfItsNewName) {
  build_maps(*client_);
  const Reply dump = client_->command({"DUMP", "ODWEAVE"});
  ASSERT_TRUE(dump.is_string()) << dump;
  ASSERT_TRUE(client_->command({"RESTORE", "COPY", "0", dump.str}).is_ok());

  // No loading ended: the restored map is empty, and has no document of its own yet.
  Map copy = map("COPY");
  EXPECT_EQ(copy.list(), "");
  EXPECT_EQ(copy.reload(), "01 08");
  ASSERT_TRUE(client_->command({"JSON.SET", "COPY_JSON", "$", R"({"7":"App/Mode"})"}).is_ok());
  EXPECT_EQ(copy.list(), "");
  EXPECT_EQ(copy.reload(), "00");
  EXPECT_EQ(copy.list(), "7=App/Mode");
  EXPECT_EQ(copy.map("App/Speed", 8), "00");
  EXPECT_EQ(copy.document(), R"({"7":"App/Mode","8":"App/Speed"})");
  EXPECT_EQ(Map{*client_}.document(), kApplicationDocument);

  restart();
  EXPECT_EQ(map("COPY").list(), "7=App/Mode 8=App/Speed");
  expect_maps(*client_);
}

TEST(OdweaveReplication, AReplicaRebuildsItsMapsAfterItsFullSync) {
  constexpr int kMasterPort = 16381;
  auto master_options = odtest::odweave_server_options("master", kMasterPort);
  auto replica_options = odtest::odweave_server_options("replica");
  odtest::set_up_replication(master_options, replica_options);
  RedisServer master(master_options);
  RedisServer replica(replica_options);
  master.start();
  RedisClient mc = master.client();
  build_maps(mc);

  replica.start();
  RedisClient rc = replica.client();
  Map on_replica{rc};
  EXPECT_TRUE(wait_until([&] { return on_replica.list() == kApplication; }, 10s))
      << on_replica.list();
  expect_maps(rc);

  // A write through the master's map reaches the replica's object.
  EXPECT_EQ(Map{mc}.set(0x2000, 0, std::uint16_t{321}), "00");
  EXPECT_TRUE(wait_until([&] { return on_replica.get(0x2000, 0) == "00 06 c1 02"; }, 10s))
      << on_replica.get(0x2000, 0);
  // A document edit reaches the replica's document; its map stays as its sync built it.
  EXPECT_EQ(Map{mc}.map("Sys/Control", 0x3000), "00");
  EXPECT_TRUE(
      wait_until([&] { return on_replica.document().find("\"3000\"") != std::string::npos; }, 10s))
      << on_replica.document();
  EXPECT_EQ(on_replica.list(), kApplication);
  // A map created on the master is created on the replica too.
  EXPECT_EQ((Map{mc, "LATE"}.create()), "00");
  EXPECT_TRUE(wait_until(
      [&] {
        return (Map{rc, "LATE"}.list()).empty();
      },
      10s))
      << Map{rc, "LATE"}.list();
  EXPECT_EQ((Map{rc, "LATE"}.document()), "{}");

  // A read-only replica refuses every command that writes.
  const odweave::MappingKeyRequest key{"ODWEAVE"};
  const std::vector<Reply> refused{
      odtest::call(rc, "CANOPEN_CREATE_MAPPING", odweave::MappingKeyRequest{"NEW"}),
      odtest::call(rc, "CANOPEN_REMOVE_MAPPING", key),
      odtest::call(rc, "CANOPEN_RELOAD_MAPPING", key),
      odtest::call(rc, "CANOPEN_MAP", odweave::IndexMapRequest{"ODWEAVE", "App/Mode", 1}),
      odtest::call(rc, "CANOPEN_UNMAP", odweave::IndexUnmapRequest{"ODWEAVE", 0x2000}),
      odtest::call(rc, "CANOPEN_SET",
                   odweave::IndexValueWriteRequest{"ODWEAVE", false, 0x2000, 0, std::uint16_t{1}}),
      odtest::call(rc, "CANOPEN_SET_JSON_MAPPINGS", odweave::MappingJsonRequest{"ODWEAVE", "{}"}),
  };
  for (const Reply& r : refused) EXPECT_TRUE(r.is_error("READONLY")) << r;
  EXPECT_EQ(on_replica.list(), kApplication);
  EXPECT_EQ(on_replica.document().find("\"1\""), std::string::npos);
  EXPECT_TRUE(master.alive());
  EXPECT_TRUE(replica.alive());
}

}  // namespace
