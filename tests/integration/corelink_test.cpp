// The coprocessor link against a real server and the simulator: the commands in each state of the
// controller, the snapshot and the mirror (also with a thread writing while the link starts),
// writes while the link is stopped, frames both ways byte for byte, stops during a stream and on
// a stalled device, a device that hangs up, the sender's queue cap, a start that owes the
// firmware its snapshot, a reloaded map and the benchmark modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corelink_fixture.hpp"
#include "persistence_steps.hpp"
#include "support/thread_names.hpp"

namespace {

using namespace std::chrono_literals;
using odstore::SubindexValue;
using odtest::def;
using odtest::device_control_frame;
using odtest::le_bytes;
using odtest::Reply;
using testsupport::encode_m4_frame;
using testsupport::from_hex;
using testsupport::M4Entry;
using testsupport::to_hex;
using testsupport::wait_until;

constexpr const char* kValues = "App/Values";  // mapped at 0x6000

std::string frame_hex(std::uint16_t index, std::uint8_t s, std::string_view value) {
  return to_hex(encode_m4_frame(index, s, value));
}
std::string control_hex(std::uint32_t value) {
  return to_hex(device_control_frame(value));
}

class CorelinkLinkTest : public odtest::CorelinkTest {
 protected:
  odtest::RedisServer::Options server_options() override {
    auto options = CorelinkTest::server_options();
    // The probe writes objects from threads of its own and forwards writes in callbacks.
    options.modules.insert(options.modules.begin() + 1, {WRITER_PROBE_PATH, {}});
    return options;
  }

  // The status and control objects, and App/Values at 0x6000: 1 Bool true, 2 Uint16 0x1234,
  // 3 Real32 1.0, 4 String "hi", 5 Uint32 7 (all retained); then a restart, so the link binds.
  void set_up_link() {
    add_link_objects();
    add_object(kValues, odstore::ObjectKind::record(),
               {def(1, true), def(2, std::uint16_t{0x1234}), def(3, 1.0f),
                def(4, std::string("hi")), def(5, std::uint32_t{7})});
    map_system_object(kValues, 0x6000);
    restart();
  }

  // The snapshot of set_up_link's objects, in map order, ended by the start's value.
  std::vector<std::string> snapshot() const {
    return {frame_hex(0x2001, 4, "\x01"),
            frame_hex(0x2002, 1, le_bytes(0, 4)),
            frame_hex(0x6000, 1, "\x01"),
            frame_hex(0x6000, 2, le_bytes(0x1234, 2)),
            frame_hex(0x6000, 3, from_hex("0000803f")),
            frame_hex(0x6000, 4, "hi"),
            frame_hex(0x6000, 5, le_bytes(7, 4)),
            control_hex(0x00080000)};
  }

  std::vector<std::string> frames(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (const M4Entry& e : sim_->frames(from)) out.push_back((e.bad ? "bad " : "") + e.hex());
    return out;
  }
  // The record once it holds `count` entries.
  std::vector<std::string> wait_frames(std::size_t count, std::chrono::milliseconds t = 5s) const {
    std::vector<std::string> out;
    for (const M4Entry& e : sim_->wait_frames(count, t))
      out.push_back((e.bad ? "bad " : "") + e.hex());
    return out;
  }

  bool wait_last_frame(const std::string& hex, std::chrono::milliseconds t = 5s) const {
    return wait_until(
        [&] {
          const auto all = sim_->frames();
          return !all.empty() && all.back().hex() == hex;
        },
        t);
  }

  Reply set(std::string_view key, std::uint8_t s, SubindexValue value) {
    return call("SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, std::move(value)});
  }
  std::string value(std::string_view key, std::uint8_t s) {
    return odtest::value_text(*client_, key, s);
  }
  bool wait_value(std::string_view key, std::uint8_t s, const std::string& expected) {
    return wait_until([&] { return value(key, s) == expected; }, 5s);
  }
  bool wait_log(std::string_view text, std::chrono::milliseconds t = 5s) {
    return wait_until([&] { return server_->output_text().find(text) != std::string::npos; }, t);
  }
  std::size_t log_count(std::string_view text) {
    const std::string out = server_->output_text();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string status() {
    const Reply r = link_command("STATUS_M4");
    return r.is_string() ? r.str : r.to_string();
  }
  // The SET_SUBINDEX requests propagated since the last look, as "key/s=value".
  std::vector<std::string> replicated_writes() {
    std::vector<std::string> out;
    for (const auto& cmd : replicated()) {
      if (cmd.size() != 2 || cmd[0] != "SET_SUBINDEX") continue;
      auto request = odstore::decode_from<odstore::SetSubindexRequest>(cmd[1]);
      if (request)
        out.push_back(std::string(request->key) + "/" + std::to_string(request->subindex) + "=" +
                      odstore::debug_string(request->value));
    }
    return out;
  }
};

TEST_F(CorelinkLinkTest, CommandsInEachStateOfTheController) {
  // No system map when loading ended: no controller.
  for (const char* command : {"START_M4", "RESTART_M4", "STOP_M4", "STOP_M4_COMMS", "STATUS_M4"})
    EXPECT_EQ(link_command(command), Reply::error("Corelink failed to initialize")) << command;
  set_up_link();

  // Idle, firmware offline: a stop writes nothing to remoteproc.
  EXPECT_EQ(status(), "M4 is not running. A7 is not communicating with M4");
  EXPECT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  EXPECT_EQ(link_command("STOP_M4_COMMS"), Reply::status("OK"));
  EXPECT_TRUE(sim_->events().empty()) << testing::PrintToString(sim_->events());

  // The mains value decides before anything else.
  odtest::Map map = system_map();
  const struct {
    std::function<void()> arrange;
    const char* reply;
  } mains[] = {
      {[&] { ASSERT_EQ(map.set(0x2001, 4, std::uint8_t{0}), "00"); }, "No mains detected"},
      {[&] {
         add_object("Other/Status", odstore::ObjectKind::record(), {def(4, std::uint16_t{1})});
         ASSERT_EQ(map.map("Other/Status", 0x2001), "00");
       },
       "Invalid data type mains"},
      {[&] { ASSERT_EQ(map.unmap(0x2001), "00"); }, "Failed to read mains"},
  };
  for (const auto& c : mains) {
    c.arrange();
    EXPECT_EQ(link_command("START_M4"), Reply::error(c.reply));
    EXPECT_EQ(link_command("RESTART_M4"), Reply::error(c.reply));
  }
  EXPECT_EQ(sim_->state()["starts"], "0");
  ASSERT_EQ(map.map(odtest::kStatusKey, 0x2001), "00");
  ASSERT_EQ(map.set(0x2001, 4, std::uint8_t{1}), "00");

  // Communicating, through two named threads.
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_EQ(status(), "M4 is running. A7 is communicating with M4");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto names = testsupport::thread_names(server_->pid());
        return testing::Value(names, testing::IsSupersetOf({"corelink-tx", "corelink-rx"}));
      },
      5s));
  EXPECT_EQ(link_command("START_M4"),
            Reply::error("Communication is already started, nothing to do"));
  ASSERT_EQ(map.set(0x2001, 4, std::uint8_t{0}), "00");
  EXPECT_EQ(link_command("START_M4"), Reply::error("No mains detected"));  // the mains first
  ASSERT_EQ(map.set(0x2001, 4, std::uint8_t{1}), "00");
  // Sent before the stop: a value the link had not sent by then would go out at the next start.
  // The snapshot carried mains 1 as well, so it is the 1 that follows the 0 written above.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto f = frames();
        const auto off = std::find(f.rbegin(), f.rend(), frame_hex(0x2001, 4, std::string(1, 0)));
        return off != f.rend() && std::find(f.rbegin(), off, frame_hex(0x2001, 4, "\x01")) != off;
      },
      5s));

  // Link stopped, firmware left running: the next start reopens the device, no snapshot.
  EXPECT_EQ(link_command("STOP_M4_COMMS"), Reply::status("OK"));
  EXPECT_EQ(status(), "M4 is running. A7 is not communicating with M4");
  EXPECT_TRUE(wait_last_frame(control_hex(0x00100000)));  // the link's last frame
  EXPECT_THAT(testsupport::thread_names(server_->pid()),
              testing::AllOf(testing::Not(testing::Contains("corelink-tx")),
                             testing::Not(testing::Contains("corelink-rx"))));
  sim_->clear();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_THAT(wait_frames(1), testing::ElementsAre(control_hex(0x00090000)));
  EXPECT_EQ(sim_->state()["starts"], "1");

  // A restart stops and starts the firmware: a new snapshot.
  sim_->clear();
  ASSERT_EQ(link_command("RESTART_M4"), Reply::status("OK"));
  EXPECT_EQ(sim_->state()["starts"], "2");
  auto expected = snapshot();
  expected.insert(expected.begin(), control_hex(0x00100000));  // the stop's last frame
  expected.push_back(control_hex(0x00090000));
  EXPECT_EQ(wait_frames(expected.size()), expected);

  ASSERT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  EXPECT_EQ(status(), "M4 is not running. A7 is not communicating with M4");

  // The firmware's files: an unknown state, a missing firmware file.
  { std::ofstream(paths_.state_file()) << "crashed\n"; }
  ASSERT_TRUE(wait_until(
      [&] {
        return !sim_->events().empty() &&
               sim_->events().back().find("crashed") != std::string::npos;
      },
      5s));
  EXPECT_EQ(link_command("STATUS_M4"), Reply::error("Unexpected firmware state 'crashed'"));
  EXPECT_EQ(link_command("START_M4"), Reply::error("Unexpected firmware state 'crashed'"));
  { std::ofstream(paths_.state_file()) << "offline"; }
  ASSERT_TRUE(wait_until(
      [&] { return status() == "M4 is not running. A7 is not communicating with M4"; }, 5s));
  std::filesystem::remove(paths_.firmware_file());
  EXPECT_EQ(link_command("START_M4"),
            Reply::error("Firmware /lib/firmware/firmware.elf does not exist or isn't a file"));
}

TEST_F(CorelinkLinkTest, SnapshotThenMirroredWritesAsExactFrames) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_TRUE(wait_log("8 values will be sent to M4"));
  auto expected = snapshot();
  expected.push_back(control_hex(0x00090000));
  ASSERT_EQ(wait_frames(expected.size()), expected);

  // Writes of mapped objects, through the store's and the map's commands.
  ASSERT_EQ(set(kValues, 2, std::uint16_t{0x0102}).str, std::string(1, '\0'));
  ASSERT_EQ(set(kValues, 4, std::string(300, 'a')).str, std::string(1, '\0'));
  ASSERT_EQ(set(kValues, 4, std::string()).str, std::string(1, '\0'));
  ASSERT_EQ(set(kValues, 2, std::uint16_t{0x0102}).str, std::string(1, '\0'));  // unchanged
  ASSERT_EQ(system_map().set(0x6000, 1, false), "00");
  const std::vector<std::string> writes = {
      frame_hex(0x6000, 2, le_bytes(0x0102, 2)), frame_hex(0x6000, 4, std::string(255, 'a')),
      frame_hex(0x6000, 4, ""), frame_hex(0x6000, 1, std::string(1, '\0'))};
  EXPECT_EQ(wait_frames(expected.size() + writes.size()), [&] {
    auto all = expected;
    all.insert(all.end(), writes.begin(), writes.end());
    return all;
  }());

  // An object mapped after the start is not mirrored until the next start.
  add_object("App/Late", odstore::ObjectKind::var(), {def(0, std::uint8_t{1})});
  map_system_object("App/Late", 0x6001);
  ASSERT_EQ(set("App/Late", 0, std::uint8_t{2}).str, std::string(1, '\0'));
  ASSERT_EQ(set(kValues, 5, std::uint32_t{8}).str, std::string(1, '\0'));
  EXPECT_EQ(wait_frames(expected.size() + writes.size() + 1).back(),
            frame_hex(0x6000, 5, le_bytes(8, 4)));
  ASSERT_EQ(link_command("STOP_M4_COMMS"), Reply::status("OK"));
  sim_->clear();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  ASSERT_EQ(set("App/Late", 0, std::uint8_t{3}).str, std::string(1, '\0'));
  EXPECT_THAT(wait_frames(2),
              testing::UnorderedElementsAre(control_hex(0x00090000), frame_hex(0x6001, 0, "\x03")));
  EXPECT_EQ(sim_->state()["bad"], "0");
}

// While the link is stopped and the firmware runs on, writes still count: the next start sends
// the latest value of each subindex written meanwhile, without the firmware's start value. After
// the firmware itself restarted, the snapshot alone carries the values.
TEST_F(CorelinkLinkTest, ValuesWrittenWhileTheLinkIsStoppedReachTheFirmware) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  auto expected = snapshot();
  expected.push_back(control_hex(0x00090000));
  ASSERT_EQ(wait_frames(expected.size()), expected);

  ASSERT_EQ(link_command("STOP_M4_COMMS"), Reply::status("OK"));
  ASSERT_TRUE(wait_last_frame(control_hex(0x00100000)));
  sim_->clear();
  ASSERT_EQ(set(kValues, 5, std::uint32_t{8}).str, std::string(1, '\0'));
  ASSERT_EQ(set(kValues, 2, std::uint16_t{0x0102}).str, std::string(1, '\0'));
  ASSERT_EQ(set(kValues, 5, std::uint32_t{9}).str, std::string(1, '\0'));
  ASSERT_EQ(system_map().set(0x6000, 4, std::string("paused")), "00");
  ASSERT_EQ(set(odtest::kControlKey, 1, std::uint32_t{3}).str, std::string(1, '\0'));
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  // In the order first written, ahead of the receiver's value; then a write after the start.
  std::vector<std::string> resumed = {
      frame_hex(0x6000, 5, le_bytes(9, 4)), frame_hex(0x6000, 2, le_bytes(0x0102, 2)),
      frame_hex(0x6000, 4, "paused"), control_hex(3), control_hex(0x00090000)};
  EXPECT_EQ(wait_frames(resumed.size()), resumed);
  ASSERT_EQ(set(kValues, 2, std::uint16_t{0x0304}).str, std::string(1, '\0'));
  resumed.push_back(frame_hex(0x6000, 2, le_bytes(0x0304, 2)));
  EXPECT_EQ(wait_frames(resumed.size()), resumed);
  EXPECT_EQ(sim_->state()["starts"], "1");
  EXPECT_EQ(log_count("values will be sent to M4"), 1u);  // the first start's

  // The firmware stops and starts again: its snapshot, and nothing written while it was off
  // beside it.
  ASSERT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  ASSERT_TRUE(wait_last_frame(control_hex(0x00100000)));
  sim_->clear();
  ASSERT_EQ(set(kValues, 5, std::uint32_t{10}).str, std::string(1, '\0'));
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_EQ(sim_->state()["starts"], "2");
  const std::vector<std::string> restarted = {frame_hex(0x2001, 4, "\x01"),
                                              control_hex(3),
                                              frame_hex(0x6000, 1, "\x01"),
                                              frame_hex(0x6000, 2, le_bytes(0x0304, 2)),
                                              frame_hex(0x6000, 3, from_hex("0000803f")),
                                              frame_hex(0x6000, 4, "paused"),
                                              frame_hex(0x6000, 5, le_bytes(10, 4)),
                                              control_hex(0x00080000),
                                              control_hex(0x00090000)};
  EXPECT_EQ(wait_frames(restarted.size()), restarted);
  EXPECT_EQ(sim_->state()["bad"], "0");
}

TEST_F(CorelinkLinkTest, AThreadWritingWhileTheLinkStartsLosesNoValue) {
  set_up_link();
  // A thread of the probe writes 1000, 1001, ... from before the start until it is stopped after
  // it, so the start collects and mirrors while it writes.
  constexpr std::uint32_t kFirst = 1000;
  ASSERT_TRUE(client_
                  ->command({"WPROBE.START", "w", kValues, "5", std::to_string(kFirst),
                             std::to_string(odtest::kContinuous), "1"})
                  .is_ok());
  ASSERT_TRUE(wait_until([&] { return value(kValues, 5) != "Uint32(7)"; }, 5s))
      << "the thread never wrote";
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  ASSERT_TRUE(client_->command({"WPROBE.STOP", "w"}).is_ok());
  const Reply done = client_->command({"WPROBE.WAIT", "w"});
  ASSERT_TRUE(done.is_array() && done.size() == 5) << done.to_string();
  EXPECT_EQ(done[1].integer, 0) << done[2].str;
  ASSERT_LT(done[0].integer, odtest::kContinuous) << "the thread ended before it was stopped";
  // Whatever the firmware saw of subindex 5, its last frame of it carries the last value (the
  // receiver's start may come after it).
  const auto last_value = static_cast<std::uint32_t>(kFirst + done[0].integer - 1);
  EXPECT_EQ(value(kValues, 5), "Uint32(" + std::to_string(last_value) + ")");
  const std::string last = frame_hex(0x6000, 5, le_bytes(last_value, 4));
  std::string last_seen;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& f : frames())
          if (f.substr(8, 6) == "006005") last_seen = f;  // after the length: 6000, 5
        return last_seen == last;
      },
      10s))
      << last_seen;
  EXPECT_EQ(sim_->state()["bad"], "0");
}

TEST_F(CorelinkLinkTest, FramesFromTheFirmwareWriteTheirObjects) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  const std::size_t sent = snapshot().size() + 1;
  wait_frames(sent);
  replicated_writes();  // from here on

  // 01 00 00 00 01 20 04 05: the mains value (volatile) becomes 5, not replicated.
  sim_->send(
      from_hex("01000000012004"
               "05"));
  EXPECT_TRUE(wait_value(odtest::kStatusKey, 4, "Uint8(5)"));
  const struct {
    std::string frame;
    std::uint8_t subindex;
    std::string value;
  } cases[] = {
      {encode_m4_frame(0x6000, 1, std::string(1, '\0')), 1, "Bool(false)"},
      {encode_m4_frame(0x6000, 1, "\x80"), 1, "Bool(true)"},
      {encode_m4_frame(0x6000, 2, le_bytes(0xBEEF, 2)), 2, "Uint16(48879)"},
      {encode_m4_frame(0x6000, 3, from_hex("0000c03f")), 3, "Real32(1.5)"},
      {encode_m4_frame(0x6000, 4, from_hex("c328")), 4, "String(\"\xEF\xBF\xBD(\")"},
      {encode_m4_frame(0x6000, 4, ""), 4, "String(\"\")"},
  };
  // The main thread replicates what a subindex holds when it gets to it, so each step waits for
  // its replication before the next write could merge with it.
  std::vector<std::string> writes;
  const auto replicated_step = [&] {
    const std::size_t before = writes.size();
    return wait_until(
        [&] {
          for (std::string& w : replicated_writes()) writes.push_back(std::move(w));
          return writes.size() > before;
        },
        5s);
  };
  for (const auto& c : cases) {
    sim_->send(c.frame);
    EXPECT_TRUE(wait_value(kValues, c.subindex, c.value)) << value(kValues, c.subindex);
    EXPECT_TRUE(replicated_step()) << c.value;
  }
  // Refused frames are logged, and the next frame is read normally.
  sim_->send(encode_m4_frame(0x7000, 1, "\x01") +
             encode_m4_frame(0x2001, 4, std::string("\x01\x00", 2)) +
             encode_m4_frame(0x6000, 5, le_bytes(9, 4)));
  EXPECT_TRUE(wait_value(kValues, 5, "Uint32(9)"));
  EXPECT_TRUE(replicated_step());
  EXPECT_TRUE(wait_log("Failed to set 7000:1 err=\"IndexDoesNotExist\""));
  EXPECT_TRUE(wait_log("Failed to set 2001:4 err=\"WrongDataType\""));
  EXPECT_TRUE(wait_log("header=\"[2, 0, 0, 0, 1, 32, 4]\" data=\"[1, 0]\""));
  // A value equal to the stored one changes nothing.
  sim_->send(encode_m4_frame(0x6000, 5, le_bytes(9, 4)) +
             encode_m4_frame(0x6000, 2, le_bytes(1, 2)));
  EXPECT_TRUE(wait_value(kValues, 2, "Uint16(1)"));
  EXPECT_TRUE(replicated_step());

  // Retained values replicate as SET_SUBINDEX, once per change; none goes back to the firmware.
  for (std::string& w : replicated_writes()) writes.push_back(std::move(w));
  EXPECT_THAT(
      writes,
      testing::ElementsAre("App/Values/1=Bool(false)", "App/Values/1=Bool(true)",
                           "App/Values/2=Uint16(48879)", "App/Values/3=Real32(1.5)",
                           "App/Values/4=String(\"\xEF\xBF\xBD(\")", "App/Values/4=String(\"\")",
                           "App/Values/5=Uint32(9)", "App/Values/2=Uint16(1)"));
  EXPECT_EQ(sim_->state()["frames"], std::to_string(sent));

  // A data length of 256: the input is drained, the firmware told so, and receiving resumes.
  sim_->send(
      from_hex("00010000"
               "deadbeef"));
  EXPECT_TRUE(wait_log("Data length (256) is too much"));
  EXPECT_TRUE(
      wait_log("data_len_bytes=\"[0, 1, 0, 0]\" rest_of_the_buffer=\"[222, 173, 190, 239]\""));
  EXPECT_THAT(wait_frames(sent + 2),
              testing::ElementsAre(testing::_, testing::_, testing::_, testing::_, testing::_,
                                   testing::_, testing::_, testing::_, testing::_,
                                   control_hex(0x00100000), control_hex(0x00090000)));
  sim_->send(encode_m4_frame(0x6000, 5, le_bytes(10, 4)));
  EXPECT_TRUE(wait_value(kValues, 5, "Uint32(10)"));
  EXPECT_EQ(status(), "M4 is running. A7 is communicating with M4");
}

TEST_F(CorelinkLinkTest, NestedCallbackWritesOfTheReceiverReplicate) {
  set_up_link();
  add_object("App/Out", odstore::ObjectKind::var(), {def(0, std::uint32_t{0})});
  ASSERT_TRUE(
      client_->command({"WPROBE.WRITECB", kValues, "5", "1", "FORWARD", "App/Out", "0"}).is_ok());
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  wait_frames(snapshot().size() + 1);
  replicated_writes();
  sim_->send(encode_m4_frame(0x6000, 5, le_bytes(77, 4)));
  EXPECT_TRUE(wait_value("App/Out", 0, "Uint32(77)"));
  // The receiver's write (taken by the callback, so not itself replicated) and the callback's
  // write into App/Out, which the main thread replicates for the receiver's thread.
  std::vector<std::string> written;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto more = replicated_writes();
        written.insert(written.end(), more.begin(), more.end());
        return !written.empty();
      },
      5s));
  EXPECT_THAT(written, testing::ElementsAre("App/Out/0=Uint32(77)"));
}

TEST_F(CorelinkLinkTest, StopsPromptlyWhileRetainedValuesStreamIn) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  wait_frames(snapshot().size() + 1);
  // 20,000 changing retained values, sent 50 times over: the receiver keeps queueing replication.
  std::string stream;
  for (std::uint32_t i = 0; i < 20000; ++i) stream += encode_m4_frame(0x6000, 5, le_bytes(i, 4));
  sim_->send(stream, 50);
  ASSERT_TRUE(wait_until([&] { return value(kValues, 5) != "Uint32(7)"; }, 5s));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  // The 500 ms pause after the firmware's stop, and tasks that end at once: 505 ms at most under
  // a full build on every core.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(status(), "M4 is not running. A7 is not communicating with M4");
  // The append-only file follows the dictionary: the last value replicated is the value held.
  const std::string held = value(kValues, 5);
  std::string last;
  for (const auto& w : replicated_writes())
    if (w.rfind("App/Values/5=", 0) == 0) last = w.substr(13);
  EXPECT_EQ(last, held);
  EXPECT_TRUE(server_->alive());
}

TEST_F(CorelinkLinkTest, StopsWithinASecondOnAStalledDeviceAndNeverTearsAFrame) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  wait_frames(snapshot().size() + 1);
  sim_->stall();
  for (std::uint32_t i = 0; i < 20000; ++i)
    client_->append({"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                         kValues, false, 5, std::uint32_t{i}})});
  for (std::uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(client_->get_reply().is_string());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(link_command("STOP_M4_COMMS"), Reply::status("OK"));
  const auto took = std::chrono::steady_clock::now() - before;
  // The second the sender gives its last frame: 1.01 s at most under a full build on every core.
  EXPECT_LT(took, 2500ms);
  sim_->resume();
  // What reached the device is whole frames only, read out once nothing waits in it any more.
  ASSERT_TRUE(sim_->wait_state("unread", "0"));
  EXPECT_EQ(sim_->state()["bad"], "0");
  // Without the link's last frame, the device stayed full and the link tried for a second before
  // it gave up. (A sender that had not taken the writes yet when the stop came still had room.)
  if (frames().back() != control_hex(0x00100000)) {
    EXPECT_GT(took, 900ms);
  }
  sim_->clear();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  ASSERT_EQ(set(kValues, 5, std::uint32_t{5}).str, std::string(1, '\0'));
  const std::string written = frame_hex(0x6000, 5, le_bytes(5, 4));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto f = frames();
        return std::find(f.begin(), f.end(), written) != f.end();
      },
      5s))
      << testing::PrintToString(frames());
  EXPECT_EQ(sim_->state()["bad"], "0");
}

TEST_F(CorelinkLinkTest, AHungUpDeviceStopsTheLink) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  wait_frames(snapshot().size() + 1);
  sim_->send(encode_m4_frame(0x6000, 5, le_bytes(11, 4)));
  ASSERT_TRUE(wait_value(kValues, 5, "Uint32(11)"));
  sim_->hangup();
  ASSERT_TRUE(
      wait_until([&] { return status() == "M4 is running. A7 is not communicating with M4"; }, 5s))
      << status();
  EXPECT_TRUE(wait_log("Receiver is broken, stopping communication..."));
  EXPECT_TRUE(wait_log("err=\"early eof\""));
  // One restore after the frames it had read, then it gave up instead of looping on the end.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_count("Attempting to restore communication with M4"), 1u);
  EXPECT_EQ(log_count("Receiver is broken"), 1u);
  ASSERT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  sim_->clear();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_EQ(wait_frames(snapshot().size() + 1).size(), snapshot().size() + 1);
}

TEST_F(CorelinkLinkTest, AStalledFirmwareMergesQueuedValuesAboveTheCap) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  wait_frames(snapshot().size() + 1);
  sim_->clear();
  sim_->stall();
  constexpr std::uint32_t kWrites = 150000;
  for (std::uint32_t i = 0; i < kWrites; ++i) {
    client_->append({"SET_SUBINDEX", odstore::encode_to_string(odstore::SetSubindexRequest{
                                         kValues, false, static_cast<std::uint8_t>(i % 2 ? 5 : 2),
                                         i % 2 ? SubindexValue(std::uint32_t{i})
                                               : SubindexValue(static_cast<std::uint16_t>(i))})});
    if (i % 1000 == 999) {
      for (int k = 0; k < 1000; ++k) ASSERT_TRUE(client_->get_reply().is_string());
    }
  }
  ASSERT_TRUE(wait_log("The firmware does not keep up"));
  sim_->resume();
  const std::string last5 = frame_hex(0x6000, 5, le_bytes(kWrites - 1, 4));
  const std::string last2 = frame_hex(0x6000, 2, le_bytes((kWrites - 2) & 0xFFFF, 2));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto f = frames();
        return f.size() >= 2 && std::find(f.end() - 2, f.end(), last5) != f.end() &&
               std::find(f.end() - 2, f.end(), last2) != f.end();
      },
      15s));
  EXPECT_LT(frames().size(), kWrites);
  EXPECT_EQ(log_count("The firmware does not keep up"), 1u);
  EXPECT_EQ(sim_->state()["bad"], "0");
}

// The control object's values, the link's own and its mirrored writes, go out at the index the
// object is mapped at (the last one when it is mapped twice); while it is not mapped they are
// skipped with a warning. The link's last value always goes to 0x2002.
TEST_F(CorelinkLinkTest, DeviceControlValuesFollowTheControlObjectsIndex) {
  set_up_link();
  map_system_object(odtest::kControlKey, 0x2005);
  restart();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_TRUE(wait_log("9 values will be sent to M4"));
  const auto at_2005 = [](std::uint32_t value) { return frame_hex(0x2005, 1, le_bytes(value, 4)); };
  std::vector<std::string> expected = snapshot();
  expected.erase(expected.begin() + 1);
  expected.back() = at_2005(0x00080000);
  expected.insert(expected.begin() + 1, {at_2005(0), at_2005(0)});  // from 0x2002 and 0x2005
  expected.push_back(at_2005(0x00090000));
  ASSERT_EQ(wait_frames(expected.size()), expected);
  ASSERT_EQ(set(odtest::kControlKey, 1, std::uint32_t{5}).str, std::string(1, '\0'));
  expected.push_back(at_2005(5));
  ASSERT_EQ(wait_frames(expected.size()), expected);

  ASSERT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  expected.push_back(control_hex(0x00100000));
  EXPECT_EQ(wait_frames(expected.size()), expected);
  sim_->clear();
  ASSERT_EQ(system_map().unmap(0x2002), "00");
  ASSERT_EQ(system_map().unmap(0x2005), "00");
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  // The start's value and the receiver's are skipped.
  const std::string skipped = "Key 'Device/Device Control' is not in the hashmap, skipping";
  EXPECT_TRUE(wait_until([&] { return log_count(skipped) == 2; }, 5s));
  ASSERT_EQ(set(kValues, 5, std::uint32_t{8}).str, std::string(1, '\0'));
  std::vector<std::string> unmapped = snapshot();
  unmapped.erase(unmapped.begin() + 1);
  unmapped.back() = frame_hex(0x6000, 5, le_bytes(8, 4));
  ASSERT_EQ(wait_frames(unmapped.size()), unmapped);
  ASSERT_EQ(link_command("STOP_M4_COMMS"), Reply::status("OK"));
  unmapped.push_back(control_hex(0x00100000));
  EXPECT_EQ(wait_frames(unmapped.size()), unmapped);
  EXPECT_EQ(log_count(skipped), 2u);
}

TEST_F(CorelinkLinkTest, AStartThatBroughtNoLinkOwesTheFirmwareItsSnapshot) {
  set_up_link();
  sim_->device(false);
  EXPECT_EQ(link_command("START_M4"), Reply::error("VUART failed to initialize"));
  EXPECT_EQ(status(), "M4 is running. A7 is not communicating with M4");
  // The device shows up late: the next start sends the snapshot the firmware never had.
  const std::string pty = sim_->state()["device"];
  ASSERT_NE(pty, "-");
  std::filesystem::create_symlink(pty, paths_.device());
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  auto expected = snapshot();
  expected.push_back(control_hex(0x00090000));
  EXPECT_EQ(wait_frames(expected.size()), expected);
  EXPECT_EQ(sim_->state()["starts"], "1");
}

TEST_F(CorelinkLinkTest, AReloadBindsTheControllerToTheNewMap) {
  set_up_link();
  ASSERT_TRUE(client_->command({"DEBUG", "RELOAD"}).is_ok());
  EXPECT_TRUE(wait_log("takes the reloaded system map"));
  // The old map's objects went with the reload; the new map's serve the start.
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_GE(wait_frames(snapshot().size()).size(), snapshot().size());
  ASSERT_EQ(link_command("STOP_M4"), Reply::status("OK"));
  ASSERT_TRUE(client_->command({"DEL", odtest::kSystemMapKey}).integer == 1);
  ASSERT_TRUE(client_->command({"DEBUG", "RELOAD"}).is_ok());
  EXPECT_TRUE(wait_log("The system map is gone after loading; the coprocessor link keeps its map"));
}

class CorelinkTimerBenchmarkTest : public CorelinkLinkTest {
 protected:
  std::vector<std::pair<std::string, std::string>> environment() override {
    return {{"BENCHMARK", ""}, {"TIMER_BASED_BENCHMARK", "1"}, {"COUNT_BASED_BENCHMARK", "1"}};
  }
};

TEST_F(CorelinkTimerBenchmarkTest, ReportsFramesPerIntervalAndSentBatches) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  EXPECT_TRUE(wait_log(" messages, elapsed time: "));
  for (std::uint32_t i = 0; i < 3; ++i) {
    sim_->send(encode_m4_frame(0x6000, 5, le_bytes(100 + i, 4)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(wait_log(" in 4 ms"));
  EXPECT_EQ(log_count("median_time"), 0u);  // the timer-based mode wins
}

class CorelinkCountBenchmarkTest : public CorelinkLinkTest {
 protected:
  std::vector<std::pair<std::string, std::string>> environment() override {
    return {{"BENCHMARK", "1"}, {"COUNT_BASED_BENCHMARK", "1"}, {"BENCH_MAX_MSG_COUNT", "+3"}};
  }
};

TEST_F(CorelinkCountBenchmarkTest, ReportsStatisticsEveryWindow) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  for (std::uint32_t i = 0; i < 6; ++i)
    sim_->send(encode_m4_frame(0x6000, 5, le_bytes(100 + i, 4)));
  EXPECT_TRUE(wait_until([&] { return log_count("median_time=") == 2; }, 5s));
  EXPECT_EQ(log_count(" in 4 ms"), 0u);
}

class CorelinkQuietTest : public CorelinkLinkTest {
 protected:
  std::vector<std::pair<std::string, std::string>> environment() override {
    return {{"TIMER_BASED_BENCHMARK", "1"}, {"COUNT_BASED_BENCHMARK", "1"}, {"TIMER_MS", "0"}};
  }
};

TEST_F(CorelinkQuietTest, WithoutTheMasterSwitchNothingIsMeasured) {
  set_up_link();
  ASSERT_EQ(link_command("START_M4"), Reply::status("OK"));
  for (std::uint32_t i = 0; i < 5; ++i)
    sim_->send(encode_m4_frame(0x6000, 5, le_bytes(100 + i, 4)));
  EXPECT_TRUE(wait_value(kValues, 5, "Uint32(104)"));
  EXPECT_EQ(log_count(" in 0 ms"), 0u);
  EXPECT_EQ(log_count("Sent "), 0u);
}

}  // namespace
