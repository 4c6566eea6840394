// libcyclehost in a real server: the seven commands in each program status, the program's
// lifecycle with the sample program, its writes reaching the append-only file, the start at the
// end of loading, the exported functions, the IDE port, the load failures and a load after a
// refused one. A stop while the program writes retained values every millisecond, and snapshots
// taken meanwhile, complete.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cyclehost_fixture.hpp"
#include "support/ide_client.hpp"
#include "support/thread_names.hpp"

namespace {

using namespace cyclehosttest;
using testsupport::wait_until;

// Helpers for expected replies: OK and the status texts are simple-string replies, while refusals
// are error replies carrying the given text.
Reply ok() {
  return Reply::status("OK");
}
Reply error(const char* text) {
  return Reply::error(text);
}
Reply status(const char* text) {
  return Reply::status(text);
}

// Pairs one command's arguments with the reply expected for it.
struct Step {
  std::vector<std::string> command;
  Reply reply;
};

// Sends the steps in order on one client, so each step sees the state the earlier ones left.
// EXPECT rather than ASSERT lets a wrong reply report and the remaining steps still run; the
// command name is streamed to identify the failing step.
void run_steps(RedisClient& client, const std::vector<Step>& steps) {
  for (const Step& step : steps)
    EXPECT_EQ(client.command(step.command), step.reply) << step.command.front();
}

// Walks the status from Empty through Started to Stopped. Extra arguments change no reply: STATUS
// with "ignored" still answers Empty, and RESTART with "x", "y" gives the same error as without
// them. Subindex 1 of the status object reads 0 before any program is installed.
TEST_F(CyclehostTest, CommandsInEachStatus) {
  // No program yet.
  run_steps(*client_, {{{"STATUS_USERAPP"}, status("Empty")},
                       {{"START_USERAPP"}, error("Could not start userapp")},
                       {{"STOP_USERAPP"}, error("Could not stop userapp")},
                       {{"RESTART_USERAPP"}, error("Could not stop userapp")},
                       {{"STATUS_USERAPP", "ignored"}, status("Empty")}});
  EXPECT_EQ(odtest::value_text(*client_, "User Application/Status", 1), "Uint8(0)");

  // Installs the sample program so that START_USERAPP has something to run.
  install("sample_plc");
  run_steps(*client_, {{{"START_USERAPP"}, ok()},
                       {{"STATUS_USERAPP"}, status("Started")},
                       {{"START_USERAPP"}, error("Userapp is already started")},
                       {{"RESTART_USERAPP"}, ok()},
                       {{"STATUS_USERAPP"}, status("Started")},
                       {{"STOP_USERAPP"}, ok()},
                       {{"STATUS_USERAPP"}, status("Stopped")},
                       {{"STOP_USERAPP"}, error("Userapp is already stopped")},
                       {{"RESTART_USERAPP"}, error("Userapp is already stopped")},
                       {{"STATUS_USERAPP"}, status("Stopped")},
                       {{"RESTART_USERAPP", "x", "y"}, error("Userapp is already stopped")}});
  // After STOP the status object holds 1, and the description object holds the program's text.
  EXPECT_EQ(odtest::value_text(*client_, "User Application/Status", 1), "Uint8(1)");
  EXPECT_EQ(odtest::value_text(*client_, "User Application/Description", 1),
            "String(\"Sample PLC\")");
}

// For each of the seven commands, checks that COMMAND INFO lists the readonly flag. It also checks
// that the first key, last key and step all equal the given position: 0 for the commands without a
// key, 1 for the two log-reading commands.
TEST_F(CyclehostTest, CommandFlagsAndKeyPositions) {
  const std::pair<const char*, long long> commands[] = {
      {"START_USERAPP", 0},    {"RESTART_USERAPP", 0}, {"STOP_USERAPP", 0},
      {"STATUS_USERAPP", 0},   {"GET_LOG_USERAPP", 1}, {"GET_LOG_CNT_USERAPP", 1},
      {"RESET_LOG_USERAPP", 0}};
  for (const auto& [name, key] : commands) {
    const Reply info = run({"COMMAND", "INFO", name});
    // COMMAND INFO answers with one entry per name, and fields 2 to 5 are flags, first key, last
    // key and step. At least six fields must exist before they are indexed.
    ASSERT_TRUE(info.is_array() && info.size() == 1 && info[0].size() >= 6) << name << info;
    const Reply& c = info[0];
    EXPECT_NE(std::find(c[2].elements.begin(), c[2].elements.end(), Reply::status("readonly")),
              c[2].elements.end())
        << name << c[2];
    EXPECT_EQ(std::tuple(c[3].integer, c[4].integer, c[5].integer), std::tuple(key, key, key))
        << name;
  }
}

// A program whose start fails leaves the status Broken, and starting again fails the same way.
// STOP still succeeds and moves the status to Stopped.
TEST_F(CyclehostTest, BrokenAndStubbornPrograms) {
  install_program(workdir(), "sample_plc_start_fails");
  run_steps(*client_, {{{"START_USERAPP"}, error("Could not start userapp")},
                       {{"STATUS_USERAPP"}, status("Broken")},
                       {{"START_USERAPP"}, error("Could not start userapp")},
                       {{"STOP_USERAPP"}, ok()},
                       {{"STATUS_USERAPP"}, status("Stopped")}});
}

// With a program that has no stop, STOP fails and the status stays Started. RESTART fails with the
// same text as STOP. The output keeps changing afterwards, so the cycle still runs.
TEST_F(CyclehostTest, ProgramWithoutStopKeepsRunning) {
  install("sample_plc_no_stop");
  run_steps(*client_, {{{"START_USERAPP"}, ok()},
                       {{"STOP_USERAPP"}, error("Could not stop userapp")},
                       {{"STATUS_USERAPP"}, status("Started")},
                       {{"RESTART_USERAPP"}, error("Could not stop userapp")}});
  // Captured after the failed stop; wait_until then polls for up to five seconds for a different
  // value.
  const std::string before = odtest::value_text(*client_, "Modules/2/AO Value", 1);
  EXPECT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) != before; }, 5s));
}

// Argument checks with no program installed. The level must be an integer in 0..4: "4" gets the
// range error, while "x", "256" and "" get the integer error. The message_id must be non-negative
// and below 4294967296. Non-UTF-8 bytes in either argument are rejected with their own text.
// GET_LOG_CNT_USERAPP takes exactly one argument and GET_LOG_USERAPP exactly two.
TEST_F(CyclehostTest, LogCommands) {
  run_steps(*client_,
            {{{"GET_LOG_USERAPP", "0", "0"}, error("No log is present")},
             {{"GET_LOG_CNT_USERAPP", "0"}, status("0")},
             {{"GET_LOG_USERAPP", "0"},
              error("ERR wrong number of arguments for 'GET_LOG_USERAPP' command")},
             {{"GET_LOG_CNT_USERAPP", "0", "1"},
              error("ERR wrong number of arguments for 'GET_LOG_CNT_USERAPP' command")},
             {{"GET_LOG_USERAPP", "4", "0"}, error("ERR invalid level, must be in 0..4")},
             {{"GET_LOG_USERAPP", "x", "7"}, error("ERR invalid level, must be integer")},
             {{"GET_LOG_USERAPP", "256", "7"}, error("ERR invalid level, must be integer")},
             {{"GET_LOG_USERAPP", "", "7"}, error("ERR invalid level, must be integer")},
             {{"GET_LOG_USERAPP", "0", "-1"}, error("ERR invalid message_id, must be an integer")},
             {{"GET_LOG_USERAPP", "0", "4294967296"},
              error("ERR invalid message_id, must be an integer")},
             {{"GET_LOG_USERAPP", "\xff", "7"}, error("Couldn't parse as UTF-8 string")},
             {{"GET_LOG_USERAPP", "0", "\xff"}, error("Couldn't parse as UTF-8 string")},
             {{"GET_LOG_CNT_USERAPP", "9"}, error("ERR invalid level, must be in 0..4")},
             {{"RESET_LOG_USERAPP"}, ok()}});

  // With the sample program started, levels 0, 1 and 2 each have a message at id 0, and level 3
  // has none ("Error reading log message"). A level written with a leading "+" is accepted.
  // Timestamps keep only the needed fraction digits, down to nine. After RESET the level 2 count
  // reads 0.
  install("sample_plc");
  run_steps(
      *client_,
      {{{"START_USERAPP"}, ok()},
       {{"GET_LOG_CNT_USERAPP", "+0"}, status("1")},
       {{"GET_LOG_USERAPP", "0", "0"}, status("2024-03-05T07:08:09.25Z Sample PLC started")},
       // Line breaks of the program's text never reach the reply as such.
       {{"GET_LOG_USERAPP", "1", "0"}, status("1970-01-01T00:00:01Z first line  second line")},
       {{"GET_LOG_USERAPP", "2", "0"},
        status(("1970-01-01T00:00:00.000000005Z " + std::string(1023, 'x')).c_str())},
       {{"GET_LOG_USERAPP", "3", "0"}, error("Error reading log message")},
       {{"GET_LOG_USERAPP", "+3", "7"}, error("No log is present")},
       {{"RESET_LOG_USERAPP"}, ok()},
       {{"GET_LOG_CNT_USERAPP", "2"}, status("0")},
       {{"STOP_USERAPP"}, ok()}});
}

// The SET_SUBINDEX and SET_SUBINDICES in `commands` that name `key`.
int writes_of(const std::vector<odtest::Command>& commands, std::string_view key) {
  // Counts only commands with exactly two arguments that are SET_SUBINDEX or SET_SUBINDICES. A
  // command counts when the first string decoded from its payload equals key; a payload whose
  // first string fails to decode is skipped.
  int count = 0;
  for (const auto& c : commands) {
    if (c.size() != 2 || (c[0] != "SET_SUBINDEX" && c[0] != "SET_SUBINDICES")) continue;
    odstore::Decoder d(c[1]);
    std::string_view written;
    if (d.string_view(written) && written == key) ++count;
  }
  return count;
}

// After the output has changed at least once, STOP is issued. The commands returned by
// replicated() must then include at least two writes of the output and at least one of the
// description.
TEST_F(CyclehostTest, ProgramWritesReachTheAppendOnlyFile) {
  install("sample_plc");
  ASSERT_EQ(run({"START_USERAPP"}), ok());
  ASSERT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) != "Uint16(0)"; }, 5s));
  // The value is read only after the stop, so no later cycle can change it before the comparison
  // following the restart.
  ASSERT_EQ(run({"STOP_USERAPP"}), ok());
  const std::string last = odtest::value_text(*client_, "Modules/2/AO Value", 1);
  const auto commands = replicated();
  EXPECT_GE(writes_of(commands, "Modules/2/AO Value"), 2);
  // The description is retained; the status is not.
  EXPECT_GE(writes_of(commands, "User Application/Description"), 1);
  // The status object is never written to the append-only file; this is why it reads Empty after
  // the restart below.
  EXPECT_EQ(writes_of(commands, "User Application/Status"), 0);

  // A restart replays the program's last values.
  server_->restart();
  *client_ = server_->client();
  // The restart replays subindex 1 with the last value, while subindex 2 reads 0 and no program is
  // running.
  EXPECT_EQ(odtest::value_text(*client_, "Modules/2/AO Value", 1), last);
  EXPECT_EQ(odtest::value_text(*client_, "Modules/2/AO Value", 2), "Uint16(0)");
  EXPECT_EQ(run({"STATUS_USERAPP"}), status("Empty"));
}

// The commands are read-only, so they still run while clients are paused for writes: what the
// host and the program write meanwhile reaches the append-only file once the pause ends.
TEST_F(CyclehostTest, CommandsWhileClientsArePaused) {
  // Pauses write clients for 10000 ms, then starts and stops the program inside the pause. Counts
  // are summed over every poll, so writes seen on any call to replicated() count toward the
  // totals.
  install("sample_plc");
  ASSERT_EQ(run({"CLIENT", "PAUSE", "10000", "WRITE"}), ok());
  ASSERT_EQ(run({"START_USERAPP"}), ok());
  ASSERT_EQ(run({"STOP_USERAPP"}), ok());
  ASSERT_EQ(run({"CLIENT", "UNPAUSE"}), ok());
  int description = 0;
  int output = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto commands = replicated();
        description += writes_of(commands, "User Application/Description");
        output += writes_of(commands, "Modules/2/AO Value");
        return description >= 1 && output >= 1;
      },
      5s))
      << description << " " << output;
}

// The by-name variant of the program must drive the output as the sample does and leave subindex 2
// at 1. It must also stop without taking the server down.
TEST_F(CyclehostTest, ProgramFindsTheFunctionsByName) {
  install("sample_plc_by_name");
  ASSERT_EQ(run({"START_USERAPP"}), ok());
  EXPECT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) != "Uint16(0)"; }, 5s));
  EXPECT_EQ(odtest::value_text(*client_, "Modules/2/AO Value", 2), "Uint16(1)");
  EXPECT_EQ(run({"STOP_USERAPP"}), ok());
  EXPECT_TRUE(server_->alive());
}

// ---- 1 ms cycles under stops and snapshots
// -------------------------------------------------------

class FastCycleTest : public CyclehostTest {
 protected:
  // Runs the sample program with a 1000 µs period through the SAMPLE_PLC_PERIOD_US and
  // SAMPLE_PLC_CALLS environment values.
  RedisServer::Options server_options() override {
    auto options = cyclehost_options();
    options.environment = {{"SAMPLE_PLC_PERIOD_US", "1000"}, {"SAMPLE_PLC_CALLS", "50"}};
    return options;
  }
};

// Twenty start/stop rounds, with stops coming 0 to 4 ms after the start (round % 5). The 5 s
// command timeout makes a stop that never returns fail its round instead of hanging. The value
// read after the last stop must survive a restart.
TEST_F(FastCycleTest, StopsWhileRetainedWritesGoOn) {
  install("sample_plc");
  client_->set_command_timeout(5s);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(run({"START_USERAPP"}), ok()) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    ASSERT_EQ(run({"STOP_USERAPP"}), ok()) << round;
  }
  EXPECT_EQ(run({"RESTART_USERAPP"}), error("Userapp is already stopped"));
  // The last value written is what the append-only file ends with.
  const std::string last = odtest::value_text(*client_, "Modules/2/AO Value", 1);
  replicated();
  server_->restart();
  *client_ = server_->client();
  EXPECT_EQ(odtest::value_text(*client_, "Modules/2/AO Value", 1), last);
}

// Takes five background snapshots and then an append-only rewrite while the program cycles every
// millisecond. Each snapshot must finish with status ok, and STOP must still succeed afterwards.
TEST_F(FastCycleTest, SnapshotsWhileTheProgramRuns) {
  install("sample_plc");
  ASSERT_EQ(run({"START_USERAPP"}), ok());
  client_->set_command_timeout(10s);
  for (int round = 0; round < 5; ++round) {
    const Reply started = run({"BGSAVE"});
    // BGSAVE answers with a status reply once the background save has begun.
    ASSERT_TRUE(started.is_status()) << started;
    ASSERT_TRUE(wait_until(
        [&] {
          return run({"INFO", "persistence"}).str.find("rdb_bgsave_in_progress:0") !=
                 std::string::npos;
        },
        10s))
        << round;
    EXPECT_NE(run({"INFO", "persistence"}).str.find("rdb_last_bgsave_status:ok"),
              std::string::npos);
  }
  // The rewrite is awaited through aof_rewrite_in_progress:0 before the program is stopped.
  EXPECT_EQ(run({"BGREWRITEAOF"}).type, Reply::kStatus);
  ASSERT_TRUE(wait_until(
      [&] {
        return run({"INFO", "persistence"}).str.find("aof_rewrite_in_progress:0") !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(run({"STOP_USERAPP"}), ok());
  // Subindex 2 reads 0 once the program is stopped.
  EXPECT_EQ(odtest::value_text(*client_, "Modules/2/AO Value", 2), "Uint16(0)");
}

// The program's threads still run while the server exits: nothing they reach is freed.
TEST_F(FastCycleTest, ShutdownWhileTheProgramRuns) {
  // Three times, stops the server while the program cycles and requires a clean exit status 0.
  // Each time it then starts the server again and starts the program on the new client.
  install("sample_plc");
  ASSERT_EQ(run({"START_USERAPP"}), ok());
  // The cycle runs: it has written its count.
  ASSERT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) != "Uint16(0)"; }, 5s));
  for (int round = 0; round < 3; ++round) {
    server_->stop();
    EXPECT_EQ(server_->exit_description(), "exited with status 0") << round;
    server_->start();
    *client_ = server_->client();
    ASSERT_EQ(run({"START_USERAPP"}), ok());
  }
}

// ---- the end of loading
// ----------------------------------------------------------------------------

class LoadingTest : public CyclehostTest {
 protected:
  // Enables the DEBUG command so the test can run DEBUG RELOAD.
  RedisServer::Options server_options() override {
    auto options = cyclehost_options();
    options.config.push_back({"enable-debug-command", "yes"});
    return options;
  }
  // A restart replaces the server process, so the client is replaced too.
  void restart() {
    server_->restart();
    *client_ = server_->client();
  }
  // Writes subindex 1 of the control object. A reply made of a single zero byte is the accepted
  // answer.
  void set_control(odstore::SubindexValue value) {
    const Reply r = call("SET_SUBINDEX",
                         odstore::SetSubindexRequest{"User Application/Control", false, 1, value});
    ASSERT_EQ(r.str, std::string(1, '\0'));
  }
};

// With control 0 a restart leaves the status Empty. With control 2 the program starts at the end
// of loading, and the status object already shows 2 before STATUS is asked. Setting subindex 2 to
// 5 before DEBUG RELOAD checks that the reload does not start the program a second time.
TEST_F(LoadingTest, ControlDecidesTheStart) {
  install("sample_plc");
  restart();  // control 0
  EXPECT_EQ(run({"STATUS_USERAPP"}), status("Empty"));

  set_control(std::uint8_t{2});
  restart();
  // The status object shows the start before anyone asks for the status.
  EXPECT_EQ(odtest::value_text(*client_, "User Application/Status", 1), "Uint8(2)");
  EXPECT_EQ(run({"STATUS_USERAPP"}), status("Started"));

  // Loading ends again after DEBUG RELOAD: the running program is left as it is (startPLC would
  // mark subindex 2 again).
  ASSERT_EQ(call("SET_SUBINDEX",
                 odstore::SetSubindexRequest{"Modules/2/AO Value", false, 2, std::uint16_t{5}})
                .str,
            std::string(1, '\0'));
  ASSERT_EQ(run({"DEBUG", "RELOAD"}), ok());
  EXPECT_EQ(odtest::value_text(*client_, "Modules/2/AO Value", 2), "Uint16(5)");
  EXPECT_EQ(run({"STATUS_USERAPP"}), status("Started"));
  EXPECT_EQ(run({"STOP_USERAPP"}), ok());
  EXPECT_EQ(odtest::value_text(*client_, "User Application/Status", 1), "Uint8(1)");
}

// Gives the control object a 16-bit value, and then removes it entirely. After each restart the
// server output must name the problem, and the program is not started.
TEST_F(LoadingTest, UnusableControlIsLogged) {
  // Another type than UNSIGNED8.
  odstore::ChangeSubindexRequest change;
  change.key = "User Application/Control";
  change.subindex = 1;
  change.value = odstore::SubindexValue(std::uint16_t{1});
  // Only the first byte of the CHANGE_SUBINDEX reply is compared.
  ASSERT_EQ(call("CHANGE_SUBINDEX", change).str.substr(0, 1), std::string(1, '\0'));
  restart();
  EXPECT_TRUE(wait_until(
      [&] {
        return server_->output_text().find("Wrong data type for control command") !=
               std::string::npos;
      },
      5s));
  ASSERT_EQ(call("REMOVE_INDEX", odstore::ObjectKeyRequest{"User Application/Control"}).str,
            std::string(1, '\0'));
  restart();
  EXPECT_TRUE(wait_until(
      [&] {
        return server_->output_text().find("Failed to get control command: 100859905") !=
               std::string::npos;
      },
      5s));
  EXPECT_EQ(run({"STATUS_USERAPP"}), status("Empty"));
}

// ---- load, arguments and the IDE port
// ----------------------------------------------------------------

int connect_port(int port) {
  // Opens a TCP connection to the loopback address on port. It returns the socket, or closes it
  // and returns -1 when connect fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Passes the port as "+16195", which loads. Three times, sends an empty frame and expects the
// server to close the connection, so recv returns 0. The 5 s receive timeout makes recv return
// instead of blocking if the connection stays open.
TEST(CyclehostLoad, IdePortEndsAConnectionOnAnEmptyFrame) {
  // "+" before the port is accepted.
  RedisServer server(cyclehost_options("plusport", {"/tmp/plusport/plc", "+16195"}));
  server.start();
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_port(16195);
    ASSERT_GE(fd, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A frame without a body: size 0, body CRC 0xEF4A, header CRC of those two.
    const unsigned char empty[6] = {0xC6, 0xF0, 0x00, 0x00, 0x4A, 0xEF};
    ASSERT_EQ(::send(fd, empty, sizeof empty, MSG_NOSIGNAL), 6);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the server
    ::close(fd);
  }
  EXPECT_TRUE(server.alive());
}

// The module exports its entry points and the database functions, and nothing else.
TEST(CyclehostLoad, ExportsOnlyEntryPointsAndDatabaseFunctions) {
  // Lists the module's defined dynamic symbols through nm.
  FILE* nm = ::popen("nm -D --defined-only " CYCLEHOST_MODULE_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string text(line);
    const auto space = text.find_last_of(' ');
    // Takes the name after the last space and drops the newline. For "0000 T foo\n", space is 6
    // and the last non-newline is 9, so substr(7, 3) yields "foo".
    exported.insert(text.substr(space + 1, text.find_last_not_of("\n") - space));
  }
  // A pclose result of 0 means nm itself exited successfully.
  ASSERT_EQ(::pclose(nm), 0);
  std::set<std::string> expected{"RedisModule_OnLoad",     "RedisModule_OnUnload",
                                 "get_db_entry_functions", "_getDBEntries",
                                 "_setDBEntries",          "_setExecTime"};
  // Each of the 16 type names adds a getter and a setter, so 38 names are expected in all.
  for (const char* type : {"BOOL", "SINT", "USINT", "INT", "UINT", "DINT", "UDINT", "LINT", "ULINT",
                           "REAL", "LREAL", "BYTE", "WORD", "DWORD", "LWORD", "STRING"}) {
    expected.insert(std::string("_getDBEntry") + type);
    expected.insert(std::string("_setDBEntry") + type);
  }
  EXPECT_EQ(exported, expected);
}

// Two refusals: a server whose first module is erased must fail to start and log why. A second
// server started while the first holds the IDE port must fail to start with the transport error.
TEST(CyclehostLoad, RefusedLoads) {
  {
    // Without the dictionary store.
    auto options = cyclehost_options("nostore");
    options.modules.erase(options.modules.begin());
    RedisServer server(options);
    EXPECT_THROW(server.start(), std::runtime_error);
    EXPECT_NE(
        server.output_text().find("Failed to access CANOPEN_KEYS: Shared API is not registered"),
        std::string::npos)
        << server.output_text();
  }
  {
    // The IDE port taken.
    RedisServer first(cyclehost_options("first"));
    first.start();
    RedisServer second(cyclehost_options("second"));
    EXPECT_THROW(second.start(), std::runtime_error);
    EXPECT_NE(second.output_text().find("Failed to create transport: "), std::string::npos)
        << second.output_text();
  }
}

// A load refused because the IDE port is taken leaves nothing behind: once the port is free, the
// same server loads the module and its IDE service answers.
TEST(CyclehostLoad, LoadsAfterALoadRefusedForItsPort) {
  // The last module is dropped, so the server starts without the module under test and MODULE LOAD
  // brings it in later.
  constexpr int kPort = 16197;
  auto options = cyclehost_options("reload");
  options.modules.pop_back();  // the dictionary store only
  RedisServer server(options);
  server.start();
  RedisClient client = server.client();
  add_plc_objects(client);
  const std::string workdir = server.dir() + "/plc";
  const std::string port = std::to_string(kPort);

  // The zeroed address binds the port on every interface. Listening keeps it taken until the
  // socket is closed.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // Two refused loads in a row must both fail cleanly. Neither may leave the commands registered
  // or a "plc-ide" thread running.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Reply refused = client.command({"MODULE", "LOAD", CYCLEHOST_MODULE_PATH, workdir, port});
    EXPECT_TRUE(refused.is_error()) << refused.to_string();
  }
  EXPECT_TRUE(client.command({"STATUS_USERAPP"}).is_error("ERR unknown command"));
  EXPECT_THAT(testsupport::thread_names(server.pid()), testing::Not(testing::Contains("plc-ide")));
  ::close(taken);

  // Once the port is free, the same server loads the module. The PLC_SERVICE error must not appear
  // in the output, and the IDE thread must appear.
  const Reply loaded = client.command({"MODULE", "LOAD", CYCLEHOST_MODULE_PATH, workdir, port});
  ASSERT_TRUE(loaded.is_ok()) << loaded.to_string() << server.output_text();
  EXPECT_EQ(server.output_text().find("Failed to set PLC_SERVICE"), std::string::npos);
  EXPECT_TRUE(wait_until(
      [&] {
        // testing::Value applies the matcher to the current thread names and returns whether it
        // matches.
        return testing::Value(testsupport::thread_names(server.pid()),
                              testing::Contains("plc-ide"));
      },
      5s));
  idetest::IdeClient ide(kPort);
  const auto answer = ide.get_plc_status();
  ASSERT_TRUE(answer);
  // Through the IDE port, status 0 is the same Empty that STATUS_USERAPP reports.
  EXPECT_EQ(answer->status, 0);  // Empty
  EXPECT_EQ(client.command({"STATUS_USERAPP"}), status("Empty"));
  EXPECT_TRUE(server.alive());
}

}  // namespace
