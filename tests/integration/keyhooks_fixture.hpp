// A real server with libodstore and libkeyhooks on a platform tree of its own, and the objects
// whose subindices libkeyhooks makes live, with the types the module expects.
//
// The server runs with PLATFORM_ROOT at the tree, the networkctl stand-in first on its PATH and,
// when asked, the clock shim preloaded (its calls recorded in tree().clock_log()). The module
// detects the board once, when the server has finished loading, so a test that needs other board
// files changes them in build_tree() (before the server starts) or restarts the server.
// Needs ODSTORE_MODULE_PATH, KEYHOOKS_MODULE_PATH, NETWORKCTL_DIR and CLOCKSHIM_PATH
// (add_keyhooks_test in CMakeLists.txt defines them).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "odstore_fixture.hpp"
#include "support/platform_tree.hpp"

namespace keyhooks_test {

using odstore::Access;
using odstore::DataType;
using odstore::ObjectKind;
using odstore::SubindexDef;
using odstore::SubindexValue;
using testsupport::PlatformTree;
using testsupport::RedisClient;
using testsupport::RedisServer;
using testsupport::Reply;

struct ServerSetup {
  std::string name = "keyhooks";
  // The networkctl stand-in first on PATH; false leaves PATH without any networkctl, so the
  // module cannot start it.
  bool networkctl = true;
  // The clock shim preloaded: clock_settime calls are recorded, never made.
  bool clock_shim = false;
  // With the shim: the errno its clock_settime answers ("" succeeds), e.g. "EPERM".
  std::string clock_errno{};
};

inline RedisServer::Options keyhooks_server_options(const PlatformTree& tree,
                                                    const ServerSetup& setup = {}) {
  RedisServer::Options options;
  options.name = setup.name;
  options.modules.push_back({ODSTORE_MODULE_PATH, {}});
  options.modules.push_back({KEYHOOKS_MODULE_PATH, {}});
  options.platform_root = tree.root();
  const char* path = std::getenv("PATH");
  options.environment.emplace_back(
      "PATH", setup.networkctl ? std::string(NETWORKCTL_DIR) + ":" + (path ? path : "/usr/bin:/bin")
                               : std::string("/nonexistent"));
  if (setup.clock_shim) {
    options.environment.emplace_back("LD_PRELOAD", CLOCKSHIM_PATH);
    options.environment.emplace_back("CLOCKSHIM_LOG", tree.clock_log());
    if (!setup.clock_errno.empty())
      options.environment.emplace_back("CLOCKSHIM_ERRNO", setup.clock_errno);
  }
  return options;
}

// An object to create: its key, kind and subindices.
struct ObjectDefinition {
  std::string key;
  ObjectKind kind;
  std::vector<SubindexDef> defs;
};

inline SubindexDef entry(std::uint8_t s, SubindexValue value, Access access = Access::ReadOnly,
                         odstore::Retention retention = odstore::kVolatile) {
  return odtest::def(s, std::move(value), access, retention, "entry " + std::to_string(s));
}

// Subindices first..last holding `value`.
inline std::vector<SubindexDef> entries(std::uint8_t first, std::uint8_t last,
                                        const SubindexValue& value,
                                        Access access = Access::ReadOnly,
                                        odstore::Retention retention = odstore::kVolatile) {
  std::vector<SubindexDef> defs;
  for (unsigned s = first; s <= last; ++s)
    defs.push_back(entry(static_cast<std::uint8_t>(s), value, access, retention));
  return defs;
}

inline std::string module_key(unsigned n, std::string_view object) {
  return "Modules/" + std::to_string(n) + "/" + std::string(object);
}

// Every object libkeyhooks serves. Subindices that get no callback (Device Time 9 and 10,
// Description 5) are there, holding stored values. `modules` chooses the I/O modules.
inline std::vector<ObjectDefinition> keyhooks_objects(std::initializer_list<unsigned> modules = {
                                                          1, 2, 3, 4, 5, 6, 7, 8}) {
  constexpr Access rw = Access::ReadWrite;
  constexpr odstore::Retention kept = 2;
  std::vector<ObjectDefinition> objects;
  objects.push_back(
      {"Device/Device Time",
       ObjectKind::record(),
       {entry(1, std::int64_t{0}, rw), entry(2, std::uint16_t{0}), entry(3, std::uint8_t{0}),
        entry(4, std::uint8_t{0}), entry(5, std::uint8_t{0}), entry(6, std::uint8_t{0}),
        entry(7, std::uint8_t{0}), entry(8, std::uint8_t{0}),
        entry(9, std::string("UTC"), rw, kept), entry(10, false, rw, kept),
        entry(11, std::uint32_t{0}), entry(12, std::int64_t{0}, rw)}});
  objects.push_back({"Device/Description",
                     ObjectKind::record(),
                     {entry(1, std::string()), entry(2, std::uint32_t{0}),
                      entry(3, std::uint32_t{0}), entry(4, std::uint32_t{0}),
                      entry(5, std::string("stored"), rw, kept), entry(6, std::uint32_t{0})}});
  objects.push_back({"Device/Module List", ObjectKind::record(), {entry(1, std::uint16_t{0})}});
  objects.push_back(
      {"Device/Device Status",
       ObjectKind::record(),
       {entry(1, std::uint16_t{0}), entry(3, std::uint32_t{0}), entry(4, std::uint8_t{0}),
        entry(6, 0.0f), entry(14, std::uint8_t{0}), entry(15, std::uint32_t{0}),
        entry(16, std::uint32_t{0}), entry(17, std::uint64_t{0}), entry(18, std::uint64_t{0})}});
  for (const char* key : {"Ethernet/Device/Ethernet 1 Status", "Ethernet/Device/Ethernet 2 Status",
                          "Ethernet/USB/Ethernet 1 Status"})
    objects.push_back({key, ObjectKind::record(), entries(1, 4, std::uint64_t{0})});
  for (const char* key :
       {"Ethernet/Device/Ethernet 1 Settings", "Ethernet/Device/Ethernet 2 Settings"}) {
    auto defs = entries(2, 6, std::uint32_t{0}, rw, kept);
    defs.insert(defs.begin(), entry(1, std::uint8_t{0}, rw, kept));
    objects.push_back({key, ObjectKind::record(), std::move(defs)});
  }
  const auto real32s = ObjectKind::array(DataType::Real32);
  const auto bools = ObjectKind::array(DataType::Boolean);
  for (unsigned n : modules) {
    objects.push_back({module_key(n, "AI Read Float"), real32s, entries(1, 8, 0.0f)});
    objects.push_back({module_key(n, "AI Deadband"), real32s, entries(1, 8, 0.0f, rw, kept)});
    objects.push_back({module_key(n, "AI Deadband Ref"), real32s, entries(1, 8, 0.0f, rw, kept)});
    objects.push_back({module_key(n, "AI Float Mag"), real32s, entries(1, 8, 0.0f)});
    objects.push_back(
        {module_key(n, "DI Read Word"), ObjectKind::record(), {entry(1, std::uint16_t{0}, rw)}});
    objects.push_back({module_key(n, "DI Mask"), bools, entries(1, 10, false, rw, kept)});
    objects.push_back({module_key(n, "DI Read Bit"), bools, entries(1, 10, false)});
    objects.push_back(
        {module_key(n, "DI Mag"), ObjectKind::record(), {entry(1, std::uint16_t{0})}});
    objects.push_back({module_key(n, "DO Write Word"),
                       ObjectKind::record(),
                       {entry(1, std::uint16_t{0}, rw, kept)}});
    objects.push_back({module_key(n, "DO Write Bit"), bools, entries(1, 10, false, rw)});
  }
  return objects;
}

inline void add_objects(RedisClient& client, const std::vector<ObjectDefinition>& objects) {
  for (const ObjectDefinition& object : objects)
    ASSERT_NO_FATAL_FAILURE(odtest::add_object(client, object.key, object.kind, object.defs))
        << object.key;
}

// The server on a default platform tree under /tmp/platform; no objects yet.
class KeyhooksTest : public odtest::OdstoreTest {
 protected:
  virtual ServerSetup setup() { return {}; }
  // Changes the default tree before the server starts.
  virtual void build_tree(PlatformTree&) {}

  RedisServer::Options server_options() override {
    return keyhooks_server_options(*tree_, setup());
  }
  void SetUp() override {
    tree_ = std::make_unique<PlatformTree>("/tmp/platform");
    build_tree(*tree_);
    odtest::OdstoreTest::SetUp();
  }

  PlatformTree& tree() { return *tree_; }

  // The objects (see keyhooks_objects), then RELOAD_CALLBACKS.
  void add_keyhooks_objects(std::initializer_list<unsigned> modules = {1, 2, 3, 4, 5, 6, 7, 8}) {
    ASSERT_NO_FATAL_FAILURE(add_objects(*client_, keyhooks_objects(modules)));
    ASSERT_EQ(reload(), "OK");
  }
  // RELOAD_CALLBACKS's reply as text ("OK").
  std::string reload() {
    const Reply r = client_->command({"RELOAD_CALLBACKS"});
    return r.is_status() ? r.str : r.to_string();
  }
  // key/s as its debug text ("Uint16(4660)"), or the failed reply's hex.
  std::string value(std::string_view key, std::uint8_t s) {
    return odtest::value_text(*client_, key, s);
  }
  // SET_SUBINDEX without the access check; the reply's hex ("00" = success).
  std::string set(std::string_view key, std::uint8_t s, SubindexValue v) {
    return odtest::hex_of(call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, v}));
  }
  // The clock shim's records ("0 1 500000000 ok").
  std::vector<std::string> clock_calls() const { return tree_->clock_calls(); }
  // Stops and starts the server on the same directory and tree (the append-only file replays,
  // the module detects the board again).
  void restart_server() {
    server_->restart();
    client_ = std::make_unique<RedisClient>(server_->client());
  }

  std::unique_ptr<PlatformTree> tree_;
};

}  // namespace keyhooks_test
