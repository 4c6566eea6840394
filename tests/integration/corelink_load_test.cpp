// The coprocessor link's servers: the modules in their documented order bind the link to the
// system map as libodweave refills it when loading ends, under the platform root the simulator
// plays in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "corelink_fixture.hpp"

namespace {

using odtest::Reply;
using ::testing::Contains;
using testsupport::M4Entry;

// The modules in the order the server loaded them, from its log.
std::vector<std::string> loaded_modules(const odtest::RedisServer& server) {
  std::vector<std::string> names;
  std::istringstream log(server.log_text());
  for (std::string line; std::getline(log, line);) {
    const auto start = line.find("Module '");
    const auto end = line.find("' loaded from ");
    if (start != std::string::npos && end != std::string::npos && end > start + 8) {
      names.push_back(line.substr(start + 8, end - start - 8));
    }
  }
  return names;
}

class CorelinkLoadTest : public odtest::CorelinkTest {};

TEST_F(CorelinkLoadTest, TheLinkBindsToTheSystemMapWhenLoadingEndsAfterARestart) {
  // libodweave before libcorelink: the map's type exists when the link looks for it.
  const auto names = loaded_modules(*server_);
  const auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  ASSERT_THAT(names, Contains("Corelink"));
  EXPECT_LT(position("Odweave"), position("Corelink")) << testing::PrintToString(names);
  if (std::find(names.begin(), names.end(), "Keyhooks") != names.end()) {
    EXPECT_LT(position("Odweave"), position("Keyhooks"));
    EXPECT_LT(position("Keyhooks"), position("Corelink"));
  }

  // No map when loading ended: no controller.
  EXPECT_EQ(link_command("STATUS_M4"), Reply::error("Corelink failed to initialize"));
  add_link_objects();
  add_object("App/Speed", odstore::ObjectKind::record(), {odtest::def(2, std::uint16_t{0x1234})});
  map_system_object("App/Speed", 0x6000);

  // The map key persists empty; libodweave refills it before libcorelink binds to it.
  restart();
  EXPECT_EQ(link_command("STATUS_M4"),
            Reply::bulk("M4 is not running. A7 is not communicating with M4"));
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_EQ(link_command("STATUS_M4"), Reply::bulk("M4 is running. A7 is communicating with M4"));
  // The firmware started under the platform root, and the snapshot of the refilled map reached
  // it, ended by the start's device-control value.
  EXPECT_EQ(sim_->state()["starts"], "1");
  const auto frames = sim_->wait_frames(4);
  EXPECT_THAT(frames, Contains(M4Entry{testsupport::from_hex("020000000060023412")}));
  EXPECT_THAT(frames, Contains(M4Entry{odtest::device_control_frame(0x00080000)}));
  EXPECT_EQ(sim_->state()["bad"], "0");
}

}  // namespace
