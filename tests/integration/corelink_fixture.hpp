// A real server with the coprocessor link under a platform root, and the simulator playing the
// coprocessor in that root.
//
// Module load order (the same in scripts/run.sh): libodstore, the JSON module, libodweave,
// libkeyhooks when it is built, then libcorelink. The server runs its modules' loading-ended
// handlers in load order, and each one needs the one before: libodweave refills
// CANOPEN_SYSTEM_MAPPINGS from its document (the map key itself persists empty), libkeyhooks
// installs the read and write callbacks in the objects (the link's mains value and snapshot are
// read through them), and libcorelink then binds its controller to the refilled map. A map made
// after the server started is bound by the next loading end: restart() the server.
//
// The server runs with PLATFORM_ROOT = kPlatformRoot, NO_COLOR set and without CAP_SYS_TIME; the
// tree there is laid out afresh for every test (tree_options()), the simulator started on it
// before the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odweave_fixture.hpp"
#include "support/m4sim.hpp"

namespace odtest {

inline constexpr const char* kPlatformRoot = "/tmp/platform";
inline constexpr const char* kSystemMapKey = "CANOPEN_SYSTEM_MAPPINGS";
inline constexpr const char* kStatusKey = "Device/Device Status";    // mapped at 0x2001
inline constexpr const char* kControlKey = "Device/Device Control";  // mapped at 0x2002

// The modules in their load order, libcorelink with `corelink_args` ("start" starts the link when
// loading ends).
inline std::vector<testsupport::ModuleLoad> corelink_modules(
    std::vector<std::string> corelink_args = {}) {
  std::vector<testsupport::ModuleLoad> modules{
      {ODSTORE_MODULE_PATH, {}}, {JSONMODULE_PATH, {}}, {ODWEAVE_MODULE_PATH, {}}};
#ifdef KEYHOOKS_MODULE_PATH
  modules.push_back({KEYHOOKS_MODULE_PATH, {}});
#endif
  modules.push_back({CORELINK_MODULE_PATH, std::move(corelink_args)});
  return modules;
}

// A server loading the modules above, under `platform_root`, with `environment` added to the
// test's (BENCHMARK, TIMER_MS, ...).
inline RedisServer::Options corelink_server_options(
    std::string name = "corelink", std::vector<std::string> corelink_args = {},
    std::vector<std::pair<std::string, std::string>> environment = {},
    std::string platform_root = kPlatformRoot) {
  RedisServer::Options options;
  options.name = std::move(name);
  options.modules = corelink_modules(std::move(corelink_args));
  options.config = {{"enable-debug-command", "yes"}};
  options.environment = std::move(environment);
  options.environment.emplace_back("NO_COLOR", "1");
  options.platform_root = std::move(platform_root);
  options.drop_sys_time = true;
  return options;
}

// The value bytes of a frame, little-endian.
inline std::string le_bytes(std::uint64_t value, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// A device-control frame (0x2002:1, Uint32 `value`) as the link writes it.
inline std::string device_control_frame(std::uint32_t value) {
  return testsupport::encode_m4_frame(0x2002, 1, le_bytes(value, 4));
}

class CorelinkTest : public OdstoreTest {
 protected:
  // Overridden by tests that load libcorelink with arguments or run it with other variables.
  virtual std::vector<std::string> corelink_args() { return {}; }
  virtual std::vector<std::pair<std::string, std::string>> environment() { return {}; }
  virtual testsupport::PlatformTreeOptions tree_options() { return {}; }

  RedisServer::Options server_options() override {
    return corelink_server_options("corelink", corelink_args(), environment());
  }

  void SetUp() override {
    paths_ = testsupport::lay_out_platform_tree(kPlatformRoot, tree_options());
    sim_ = std::make_unique<testsupport::M4Sim>(testsupport::M4Sim::Options{.root = kPlatformRoot});
    OdstoreTest::SetUp();
  }
  void TearDown() override {
    OdstoreTest::TearDown();
    // The server first: its link must not find the device gone under it.
    server_.reset();
    sim_.reset();
  }

  // Restarts the server (the append-only file is replayed, so loading ends again and the link
  // binds to the map as it is now) and reconnects the test's client.
  void restart() {
    server_->restart();
    client_ = std::make_unique<RedisClient>(server_->client());
  }

  Map system_map() { return Map{*client_, kSystemMapKey}; }

  // The link's own objects, mapped in CANOPEN_SYSTEM_MAPPINGS (created when missing): the status
  // record at 0x2001 whose Uint8 subindex 4 is the mains value (volatile, as on the device), and
  // the control record at 0x2002 with its Uint32 subindex 1.
  void add_link_objects(std::uint8_t mains = 1) {
    add_object(kStatusKey, odstore::ObjectKind::record(),
               {def(4, mains, odstore::Access::ReadOnly, 0, "Supply Good")});
    add_object(kControlKey, odstore::ObjectKind::record(),
               {def(1, std::uint32_t{0}, odstore::Access::ReadWrite, 0, "Control")});
    map_system_object(kStatusKey, 0x2001);
    map_system_object(kControlKey, 0x2002);
  }
  // Maps `key` at `index` in CANOPEN_SYSTEM_MAPPINGS, creating the map when it does not exist.
  void map_system_object(std::string_view key, std::uint16_t index) {
    Map map = system_map();
    if (client_->command({"EXISTS", kSystemMapKey}).integer == 0) {
      ASSERT_EQ(map.create(), "00");
    }
    ASSERT_EQ(map.map(key, index), "00") << key;
  }

  // A control command of the link, e.g. "START_M4": its reply.
  Reply link_command(std::string_view command) { return client_->command({command}); }

  testsupport::PlatformPaths paths_;
  std::unique_ptr<testsupport::M4Sim> sim_;
};

}  // namespace odtest
