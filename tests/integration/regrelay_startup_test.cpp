// Start-up of the regrelay program: the two configuration files, the report and exit status of a
// start-up that fails, and the configuration it logs before it builds the daemon model.
//
// Runs under tests/support/isolated.sh, which makes /etc a private overlay: the test writes
// /etc/regrelay/modbus_config.toml there and never touches the host's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "regrelay_fixture.hpp"

#ifndef REGRELAY_PATH
#error "REGRELAY_PATH must name the regrelay binary"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSystemDir = "/etc/regrelay";
const fs::path kSystemFile = kSystemDir / "modbus_config.toml";
// Stands for a directory where a file is expected.
const std::string kDirectory = "<a directory>";

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether /etc is the overlay isolated.sh puts over the real one.
bool etc_is_private() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountpoint;
    fields >> id >> parent >> device >> root >> mountpoint;
    if (mountpoint != "/etc") continue;
    const auto dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 8, "overlay ") == 0) return true;
  }
  return false;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::optional<std::string>& text) {
  fs::remove_all(path);
  if (!text) return;
  if (*text == kDirectory) {
    fs::create_directories(path);
    return;
  }
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << *text;
}

std::string strip_ansi(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

class RegrelayStartup : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etc_is_private()) << "run under tests/support/isolated.sh: /etc is not private";
    std::string pattern = "/tmp/regrelay-startup.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(workdir());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
    fs::remove_all(kSystemDir, ignored);
  }

  fs::path workdir() const { return dir_ / "work"; }

  // Writes (or, for nullopt, removes) the system and the working-directory file.
  void configure(const std::optional<std::string>& system,
                 const std::optional<std::string>& local) const {
    put(kSystemFile, system);
    put(workdir() / "modbus_config.toml", local);
  }

  // Starts regrelay in the working directory with exactly `env` as its environment, its output
  // going to files.
  pid_t start(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::vector<std::string> argv_text = {REGRELAY_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = workdir();

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
          ::chdir(cwd.c_str()) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return child;
  }

  // Runs regrelay to its end (30 s at the most).
  Outcome run(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    const pid_t child = start(env, args);
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(child, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &wstatus, 0);
        ADD_FAILURE() << "regrelay did not end within 30 s";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, stdout_text(),
            read_all(dir_ / "stderr")};
  }

  std::string stdout_text() const { return read_all(dir_ / "stdout"); }

 private:
  fs::path dir_;
};

const std::string kGeneral =
    "[general]\nredis_socket = \"/tmp/redis.sock\"\nclient_request_count = 2\n"
    "log_level = \"info\"\n";

TEST_F(RegrelayStartup, ConfigurationErrorsEndItBeforeAnythingIsLogged) {
  struct Case {
    std::optional<std::string> system;
    std::optional<std::string> local;
    std::string err;
    std::vector<std::string> args = {};
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Error: missing field `general`\n"},
      // The command line is not read.
      {std::nullopt, std::nullopt, "Error: missing field `general`\n", {"--config", "x.toml"}},
      {"[general]\nclient_request_count = 2\nlog_level = \"info\"\n", std::nullopt,
       "Error: missing field `redis_socket` for key `general`\n"},
      {std::nullopt, "[general]\nredis_socket = \"/tmp/redis.sock\"\nlog_level = \"info\"\n",
       "Error: missing field `client_request_count` for key `general`\n"},
      // The working-directory file completes and overrides the system file key by key.
      {"[general]\nredis_socket = \"/tmp/redis.sock\"\nlog_level = \"info\"\n",
       "[general]\nclient_request_count = 256\n",
       "Error: invalid value: integer `256`, expected an unsigned 8 bit integer for key "
       "`general.client_request_count`\n"},
      {kGeneral, "[general]\nclient_request_count = -1\n",
       "Error: invalid value: integer `-1`, expected an unsigned 8 bit integer for key "
       "`general.client_request_count`\n"},
      {kGeneral, "general = \"info\"\n",
       "Error: invalid type: string \"info\", expected struct General for key `general`\n"},
      {kGeneral + "[[ethernet_ports]]\nname = \"eth0\"\ninterface = \"*\"\n",
       "ethernet_ports = [\"eth1\"]\n",
       "Error: invalid type: string \"eth1\", expected struct EthernetPorts for key "
       "`ethernet_ports[0]`\n"},
      {kGeneral, "serial_ports = [[]]\n",
       "Error: invalid type: array, expected struct SerialPorts for key `serial_ports[0]`\n"},
      {kGeneral, "[[serial_ports]]\nname = \"COM1\"\n",
       "Error: missing field `path` for key `serial_ports[0]`\n"},
      // Files that cannot be read or parsed are named, the reason follows as the cause.
      {"[general\n", kGeneral,
       "Error: Unable to parse configuration file `/etc/regrelay/modbus_config.toml`\n\n"
       "Caused by:\n"
       "    Error while parsing table header: expected ']', saw '\\n' at line 1, column 9\n"},
      {kGeneral, "log_level = \"info\"\nlog_level = \"debug\"\n",
       "Error: Unable to parse configuration file `modbus_config.toml`\n\n"
       "Caused by:\n"
       "    Error while parsing key-value pair: cannot redefine existing string 'log_level' at "
       "line 2, column 13\n"},
      {kGeneral, kDirectory,
       "Error: Unable to read configuration file `modbus_config.toml`\n\n"
       "Caused by:\n"
       "    Is a directory\n"},
  };
  for (const auto& c : cases) {
    configure(c.system, c.local);
    const Outcome outcome = run({"NO_COLOR=1", "SPDLOG_LEVEL=trace"}, c.args);
    EXPECT_EQ(outcome.status, 1) << c.err;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "") << c.err;
  }
}

// With a usable configuration start-up goes on to the daemon model, which fails here since no
// Redis server listens on the socket; what happened before shows on standard output.
TEST_F(RegrelayStartup, LogsTheConfigurationItRunsWith) {
  const std::string system =
      "[general]\nredis_socket = \"/tmp/no-redis-here.sock\"\nclient_request_count = 3\n"
      "log_level = \"error\"\n"
      "[[ethernet_ports]]\nname = \"eth0\"\ninterface = \"*\"\n"
      "[[serial_ports]]\nname = \"COM1\"\npath = \"/dev/ttyS1\"\n"
      "[[serial_ports]]\nname = \"COM2\"\npath = \"/dev/ttyS2\"\n";
  const std::string logged =
      "regrelay: \n"
      "ModbusConfig {\n"
      "    general: General {\n"
      "        redis_socket: \"/tmp/no-redis-here.sock\",\n"
      "        client_request_count: 3,\n"
      "        log_level: \"%s\",\n"
      "    },\n"
      "    ethernet_ports: [\n"
      "        EthernetPorts {\n"
      "            name: \"eth0\",\n"
      "            interface: \"*\",\n"
      "        },\n"
      "    ],\n"
      "    serial_ports: [],\n"
      "}\n";
  struct Case {
    const char* log_level;
    std::vector<std::string> env;
    bool logged;
    bool coloured;
    std::string reported = "";  // on standard error, before the final report
  };
  const Case cases[] = {
      {"info", {"NO_COLOR=1"}, true, false},
      {"Warn", {"NO_COLOR=1"}, false, false},
      {"2", {"NO_COLOR=1", "SPDLOG_LEVEL=regrelay=info"}, true, false},
      {"info", {"NO_COLOR=1", "SPDLOG_LEVEL=error"}, true, false},
      {"+4", {"NO_COLOR=1", "SPDLOG_LEVEL=regrelay::workers=trace"}, true, false},
      {"info",
       {"NO_COLOR=1", "SPDLOG_LEVEL=bogus,,regrelay=loud"},
       true,
       false,
       "ignoring `bogus`: unknown level\nignoring `regrelay=loud`: unknown level\n"},
      // Colours unless NO_COLOR is set to something, even though the output is a file.
      {"info", {"NO_COLOR="}, true, true},
      {"info", {}, true, true},
  };
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+Z +INFO )");
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.log_level) + " with " + (c.env.empty() ? "" : c.env.back());
    // The working-directory file overrides the level and replaces the serial port list.
    configure(system,
              "serial_ports = []\n[general]\nlog_level = \"" + std::string(c.log_level) + "\"\n");
    const Outcome outcome = run(c.env);
    EXPECT_EQ(outcome.status, 1) << what;
    EXPECT_EQ(outcome.err.substr(0, c.reported.size()), c.reported) << what;
    EXPECT_EQ(outcome.err.substr(c.reported.size()).rfind("Error: Couldn't connect to redis", 0),
              0u)
        << what << ": " << outcome.err;

    const std::string out = strip_ansi(outcome.out);
    EXPECT_EQ(outcome.out != out, c.coloured) << what << ": " << outcome.out;
    std::string expected = logged;
    expected.replace(expected.find("%s"), 2, c.log_level);
    const auto at = out.find(expected);
    if (!c.logged) {
      EXPECT_EQ(out.find("ModbusConfig"), std::string::npos) << what << ": " << out;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << what << ": " << out;
    // The event comes first: an INFO event of the regrelay target.
    EXPECT_TRUE(std::regex_match(out.substr(0, at), stamp)) << what << ": " << out;
  }
}

}  // namespace

// With the server and its modules running, a configuration without ports starts the daemon:
// it connects, subscribes and keeps running until it is stopped.
TEST_F(RegrelayStartup, RunsWithoutPortsAgainstARealServer) {
  testsupport::RedisServer server(regtest::daemon_server_options("daemon"));
  server.start();
  configure(std::nullopt, "[general]\nredis_socket = \"" + server.socket_path() +
                              "\"\nclient_request_count = 0\nlog_level = \"info\"\n");
  const pid_t child = start({"NO_COLOR=1"});
  testsupport::RedisClient client = server.client();
  // Its connection shows in the server's client list, and the change server has its socket
  // (generous: only a daemon that never connects waits this long).
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return client.command({"CLIENT", "LIST"}).str.find("cmd=") != std::string::npos &&
               count_lines(client.command({"CLIENT", "LIST"}).str) >= 2;
      },
      30s));
  // Connected, it keeps running.
  std::this_thread::sleep_for(1500ms);
  int wstatus = 0;
  EXPECT_EQ(::waitpid(child, &wstatus, WNOHANG), 0) << "regrelay ended early";
  ::kill(child, SIGTERM);
  ::waitpid(child, &wstatus, 0);
  EXPECT_NE(stdout_text().find("INFO regrelay: \nModbusConfig {"), std::string::npos)
      << stdout_text();
  EXPECT_EQ(stdout_text().find("ERROR"), std::string::npos) << stdout_text();
}
