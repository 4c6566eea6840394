// The daemon's configuration: layering of the two files, conversion and its errors, the record
// form of the start-up log, and the log level and filter taken from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.hpp"
#include "config.hpp"
#include "scoped_env.hpp"

namespace {

using logging::Level;
using regrelay::ModbusConfig;

// A private directory holding the system and the working-directory file.
class ConfigFiles {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the pattern in place, so the pattern must be a
  // writable std::string passed through data(). On failure the constructor throws, and no case
  // ever writes into the shared temporary directory itself.
  ConfigFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "regrelay-config.XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~ConfigFiles() {
    // The error_code overload of remove_all reports failure through `ignored` instead of throwing,
    // so a directory that cannot be removed never turns into an exception from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Both paths are fixed names inside the private directory, and the files need not exist. Tests
  // that build a fresh ConfigFiles per case start with neither file present.
  std::string system_path() const { return dir_ / "system.toml"; }
  std::string local_path() const { return dir_ / "local.toml"; }

  // A nullopt text leaves the file absent, which is how a case models a missing file. An empty
  // string still creates an empty file. The method never deletes an existing file, so reusing one
  // ConfigFiles across cases needs its own cleanup.
  void write(const std::string& path, const std::optional<std::string>& text) const {
    if (text) std::ofstream(path) << *text;
  }
  // The system file is always passed first and the working-directory file second. The cases below
  // show that the second file wins wherever both set the same key.
  common::Result<ModbusConfig, regrelay::Error> read(const std::optional<std::string>& system,
                                                     const std::optional<std::string>& local) {
    write(system_path(), system);
    write(local_path(), local);
    return regrelay::read_config(system_path(), local_path());
  }

 private:
  std::filesystem::path dir_;
};

// The fields fill ModbusConfig in declaration order: the general record (socket, count, level),
// then the Ethernet list, then the serial list. Both lists default to empty, as a config with no
// port tables converts.
ModbusConfig make_config(std::string socket, std::uint8_t count, std::string level,
                         std::vector<regrelay::EthernetPorts> ethernet = {},
                         std::vector<regrelay::SerialPorts> serial = {}) {
  return {{std::move(socket), count, std::move(level)}, std::move(ethernet), std::move(serial)};
}

// A complete configuration with two Ethernet ports and one serial port, used as the base layer
// that the working-directory text is merged onto.
constexpr const char* kSystem = R"(
[general]
redis_socket = "/tmp/redis.sock"
client_request_count = 4
log_level = "info"

[[ethernet_ports]]
name = "eth0"
interface = "*"

[[ethernet_ports]]
name = "eth1"
interface = "eth1"

[[serial_ports]]
name = "COM1"
path = "/dev/ttyS1"
)";

// ---- layering and conversion ------------------------------------------------------------------

TEST(ReadConfig, LayersTheTwoFiles) {
  // The expected conversion of kSystem, reused as the baseline that the override cases change one
  // part of.
  const ModbusConfig system_config = make_config(
      "/tmp/redis.sock", 4, "info", {{"eth0", "*"}, {"eth1", "eth1"}}, {{"COM1", "/dev/ttyS1"}});
  struct Case {
    const char* what;
    std::optional<std::string> system;
    std::optional<std::string> local;
    ModbusConfig expected;
  };
  // Taken together, the cases fix the merge rules. Tables merge key by key, whether written as
  // headers or inline. Arrays, including arrays of tables and empty arrays, replace the earlier
  // array whole. Keys that no record names are dropped at any depth. For example, the override
  // case keeps redis_socket and the count of 4 from the system file and takes only log_level =
  // "trace".
  const Case cases[] = {
      {"only the system file", kSystem, std::nullopt, system_config},
      {"only the working-directory file", std::nullopt, kSystem, system_config},
      {"a table overrides one key and keeps the others", kSystem,
       "[general]\nlog_level = \"trace\"\n",
       make_config("/tmp/redis.sock", 4, "trace", system_config.ethernet_ports,
                   system_config.serial_ports)},
      {"an inline table merges like any table", kSystem,
       "general = { client_request_count = 0, redis_socket = \"/run/r.sock\" }\n",
       make_config("/run/r.sock", 0, "info", system_config.ethernet_ports,
                   system_config.serial_ports)},
      {"an empty list replaces the earlier one", kSystem, "serial_ports = []\n",
       make_config("/tmp/redis.sock", 4, "info", system_config.ethernet_ports, {})},
      {"a list is replaced whole, not appended to", kSystem,
       "[[ethernet_ports]]\nname = \"eth2\"\ninterface = \"eth2\"\n",
       make_config("/tmp/redis.sock", 4, "info", {{"eth2", "eth2"}}, system_config.serial_ports)},
      {"an inline array of tables replaces the list",
       "[general]\nredis_socket = \"a\"\nclient_request_count = 1\nlog_level = \"x\"\n"
       "[[serial_ports]]\nname = \"A\"\npath = \"/dev/a\"\n",
       "serial_ports = [{ name = \"B\", path = \"/dev/b\", extra = 1 }]\n",
       make_config("a", 1, "x", {}, {{"B", "/dev/b"}})},
      {"no port lists at all", std::nullopt,
       "[general]\nredis_socket = \"\"\nclient_request_count = 255\nlog_level = \"\"\n",
       make_config("", 255, "")},
      {"keys no record names are ignored",
       "top = 1\n[general]\nredis_socket = \"s\"\nclient_request_count = 2\nlog_level = \"debug\"\n"
       "colour = \"blue\"\n[general.deeper]\nx = [1, 2]\n[other]\ny = true\n",
       "[[ethernet_ports]]\nname = \"e\"\ninterface = \"*\"\nspeed = 100\n",
       make_config("s", 2, "debug", {{"e", "*"}})},
      {"the later file wins for the same key",
       "[general]\nredis_socket = \"first\"\nclient_request_count = 1\nlog_level = \"warn\"\n",
       "[general]\nredis_socket = \"second\"\nclient_request_count = 2\nlog_level = \"error\"\n",
       make_config("second", 2, "error")},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so a file written by one case is never seen as present by the
    // next.
    ConfigFiles files;
    const auto config = files.read(c.system, c.local);
    // ASSERT stops the test at the first case that fails to convert and prints its name with the
    // error message, since dereferencing the result would be invalid.
    ASSERT_TRUE(config.ok()) << c.what << ": " << config.error().message;
    // Comparing the record-form text prints the whole configuration on mismatch, not just a failed
    // equality.
    EXPECT_EQ(regrelay::debug_text(*config), regrelay::debug_text(c.expected)) << c.what;
  }
}

TEST(ReadConfig, ReportsWhatIsWrongAndWhere) {
  const std::string general =
      "[general]\nredis_socket = \"s\"\nclient_request_count = 1\nlog_level = \"info\"\n";
  struct Case {
    std::optional<std::string> system;
    std::optional<std::string> local;
    const char* message;
  };
  // Key paths in the messages join table names with dots and index arrays from zero; the second
  // Ethernet table is `ethernet_ports[1]`. A wrong kind of value is "invalid type", while a
  // well-typed integer outside 0..255 is "invalid value". A missing file, an empty file and a file
  // with only unknown tables all report the same missing `general`.
  const Case cases[] = {
      // Missing required keys.
      {std::nullopt, std::nullopt, "missing field `general`"},
      {std::nullopt, "", "missing field `general`"},
      {"[other]\n", "ethernet_ports = []\n", "missing field `general`"},
      {std::nullopt, "[general]\nclient_request_count = 1\nlog_level = \"info\"\n",
       "missing field `redis_socket` for key `general`"},
      {std::nullopt, "[general]\nredis_socket = \"s\"\nlog_level = \"info\"\n",
       "missing field `client_request_count` for key `general`"},
      {"[general]\nredis_socket = \"s\"\nclient_request_count = 1\n", std::nullopt,
       "missing field `log_level` for key `general`"},
      {general,
       "[[ethernet_ports]]\nname = \"a\"\ninterface = \"*\"\n[[ethernet_ports]]\nname = \"b\"\n",
       "missing field `interface` for key `ethernet_ports[1]`"},
      {general, "[[serial_ports]]\npath = \"/dev/x\"\n",
       "missing field `name` for key `serial_ports[0]`"},
      // Records of the wrong kind.
      {std::nullopt, "general = 5\n",
       "invalid type: integer `5`, expected struct General for key `general`"},
      {general, "general = [1]\n",
       "invalid type: array, expected struct General for key `general`"},
      {general, "ethernet_ports = [1]\n",
       "invalid type: integer `1`, expected struct EthernetPorts for key `ethernet_ports[0]`"},
      {general, "serial_ports = [\"COM1\"]\n",
       "invalid type: string \"COM1\", expected struct SerialPorts for key `serial_ports[0]`"},
      {general, "[ethernet_ports]\nname = \"e\"\n",
       "invalid type: table, expected an array for key `ethernet_ports`"},
      // Values of the wrong kind.
      {std::nullopt, "[general]\nredis_socket = 7\n",
       "invalid type: integer `7`, expected a string for key `general.redis_socket`"},
      {general, "[general]\nlog_level = true\n",
       "invalid type: boolean `true`, expected a string for key `general.log_level`"},
      {general, "[[serial_ports]]\nname = \"a\"\npath = 1979-05-27\n",
       "invalid type: date `1979-05-27`, expected a string for key `serial_ports[0].path`"},
      {general, "[general]\nclient_request_count = \"4\"\n",
       "invalid type: string \"4\", expected an unsigned 8 bit integer for key "
       "`general.client_request_count`"},
      {general, "[general]\nclient_request_count = 4.5\n",
       "invalid type: floating point `4.5`, expected an unsigned 8 bit integer for key "
       "`general.client_request_count`"},
      // Out of range.
      {general, "[general]\nclient_request_count = 256\n",
       "invalid value: integer `256`, expected an unsigned 8 bit integer for key "
       "`general.client_request_count`"},
      {std::nullopt, "[general]\nredis_socket = \"s\"\nclient_request_count = -1\n",
       "invalid value: integer `-1`, expected an unsigned 8 bit integer for key "
       "`general.client_request_count`"},
      {"[general]\nredis_socket = \"s\"\nclient_request_count = 9223372036854775807\n",
       "[general]\nlog_level = \"info\"\n",
       "invalid value: integer `9223372036854775807`, expected an unsigned 8 bit integer for key "
       "`general.client_request_count`"},
  };
  // Each case gets new files, so a nullopt side really is absent, not left over from an earlier
  // case.
  for (const auto& c : cases) {
    ConfigFiles files;
    const auto config = files.read(c.system, c.local);
    ASSERT_FALSE(config.ok()) << c.message;
    EXPECT_EQ(config.error().message, c.message);
    // Conversion errors carry no cause. Read and parse failures, tested next, do.
    EXPECT_EQ(config.error().cause, nullptr) << c.message;
  }
}

TEST(ReadConfig, FilesThatCannotBeReadOrParsedAreNamed) {
  // One directory serves every case here, so each case must clear both paths itself before
  // writing.
  ConfigFiles files;
  const std::string good =
      "[general]\nredis_socket = \"s\"\nclient_request_count = 1\nlog_level = \"info\"\n";
  struct Case {
    const char* what;
    std::string system;  // "/" makes a directory
    std::string local;
    std::string path;     // the file the error names
    const char* failure;  // "read" or "parse"
    const char* cause_part;
  };
  // A directory at the file's path fails the read. Bad syntax, a duplicated key and a non-UTF-8
  // byte fail the parse. In every case the message names which of the two files failed, and the
  // cause carries the underlying detail, such as the line.
  const Case cases[] = {
      {"a directory", good, "/", files.local_path(), "read", "Is a directory"},
      {"bad syntax in the system file", "[general\nx = 1\n", good, files.system_path(), "parse",
       "line 1"},
      {"a key given twice", good, "a = 1\na = 2\n", files.local_path(), "parse", "line 2"},
      {"not UTF-8", "name = \"\xff\"\n", good, files.system_path(), "parse", "line 1"},
  };
  for (const auto& c : cases) {
    for (const auto& [path, text] :
         {std::pair{files.system_path(), c.system}, std::pair{files.local_path(), c.local}}) {
      // Clears whatever the previous case left at this path, file or directory. Without it, the
      // directory made by the first case would remain at the local path and later writes there
      // would fail.
      std::filesystem::remove_all(path);
      // "/" is the case's marker for a directory, per the field comment.
      if (text == "/") {
        std::filesystem::create_directory(path);
      } else {
        files.write(path, text);
      }
    }
    // read_config is called directly because files.read would write both files and could not put a
    // directory in place.
    const auto config = regrelay::read_config(files.system_path(), files.local_path());
    ASSERT_FALSE(config.ok()) << c.what;
    EXPECT_EQ(config.error().message,
              std::string("Unable to ") + c.failure + " configuration file `" + c.path + "`")
        << c.what;
    ASSERT_NE(config.error().cause, nullptr) << c.what;
    // Only a part of the cause text is checked, and the full text is printed on failure.
    EXPECT_NE(config.error().cause->message.find(c.cause_part), std::string::npos)
        << c.what << ": " << config.error().cause->message;
  }
}

TEST(ReadConfig, PathsThatDoNotExistAreSkipped) {
  ConfigFiles files;
  const std::string good =
      "[general]\nredis_socket = \"s\"\nclient_request_count = 1\nlog_level = \"info\"\n";
  files.write(files.local_path(), good);
  // A missing directory, and a path through a regular file.
  for (const std::string& missing : {files.system_path() + ".d/modbus_config.toml",
                                     files.local_path() + "/modbus_config.toml"}) {
    // The local file alone is complete, so skipping the missing system path must still succeed.
    EXPECT_TRUE(regrelay::read_config(missing, files.local_path()).ok()) << missing;
  }
  // With both paths missing, nothing is merged, and conversion of the empty table reports the
  // missing `general` record.
  const auto none = regrelay::read_config(files.system_path() + ".d/a", files.local_path() + "/b");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "missing field `general`");
}

// ---- record form ------------------------------------------------------------------------------

TEST(DebugText, PrintsTheIndentedRecordForm) {
  struct Case {
    ModbusConfig config;
    const char* text;
  };
  // Each nesting level indents by four spaces, every field and list element ends with a comma, and
  // an empty list prints as `[]` on one line.
  const Case cases[] = {
      {make_config("", 0, ""), R"(ModbusConfig {
    general: General {
        redis_socket: "",
        client_request_count: 0,
        log_level: "",
    },
    ethernet_ports: [],
    serial_ports: [],
})"},
      {make_config("/tmp/redis.sock", 255, "info", {{"eth0", "*"}, {"lan", "eth1"}},
                   {{"COM1", "/dev/ttyS1"}}),
       R"(ModbusConfig {
    general: General {
        redis_socket: "/tmp/redis.sock",
        client_request_count: 255,
        log_level: "info",
    },
    ethernet_ports: [
        EthernetPorts {
            name: "eth0",
            interface: "*",
        },
        EthernetPorts {
            name: "lan",
            interface: "eth1",
        },
    ],
    serial_ports: [
        SerialPorts {
            name: "COM1",
            path: "/dev/ttyS1",
        },
    ],
})"},
      // Strings keep their UTF-8 and escape quotes, backslashes and control characters.
      {make_config("a\"b\\c", 7, "t\ta\nb\r\x1b\x7f", {}, {{"Größe", std::string("x\0y", 3)}}),
       R"(ModbusConfig {
    general: General {
        redis_socket: "a\"b\\c",
        client_request_count: 7,
        log_level: "t\ta\nb\r\u{1b}\u{7f}",
    },
    ethernet_ports: [],
    serial_ports: [
        SerialPorts {
            name: "Größe",
            path: "x\0y",
        },
    ],
})"},
  };
  for (const auto& c : cases) EXPECT_EQ(regrelay::debug_text(c.config), c.text);
}

// ---- log level and filter ---------------------------------------------------------------------

TEST(LogLevel, ComesFromTheConfiguredText) {
  // Numbers 1 to 5 map to Error through Trace and may carry one leading '+' and any number of
  // leading zeros. The 29-digit "…04" still gives Debug, so zeros do not count toward overflow.
  // Names match case-insensitively but exactly, with no trimming. 18446744073709551621 is 2^64 +
  // 5; it gives Info rather than wrapping to 5 and Trace.
  const std::pair<const char*, Level> cases[] = {
      {"1", Level::Error},
      {"2", Level::Warn},
      {"3", Level::Info},
      {"4", Level::Debug},
      {"5", Level::Trace},
      {"+5", Level::Trace},
      {"005", Level::Trace},
      {"+0002", Level::Warn},
      {"00000000000000000000000000004", Level::Debug},
      {"error", Level::Error},
      {"WARN", Level::Warn},
      {"Warn", Level::Warn},
      {"info", Level::Info},
      {"dEbUg", Level::Debug},
      {"TRACE", Level::Trace},
      // Everything else is INFO.
      {"verbose", Level::Info},
      {"", Level::Info},
      {"0", Level::Info},
      {"6", Level::Info},
      {"18446744073709551621", Level::Info},
      {" warn", Level::Info},
      {"warn ", Level::Info},
      {"warning", Level::Info},
      {"off", Level::Info},
      {"+", Level::Info},
      {"++1", Level::Info},
      {"-1", Level::Info},
      {"-0", Level::Info},
      {"1.0", Level::Info},
      {"２", Level::Info},
  };
  for (const auto& [text, expected] : cases) {
    // The text is printed in quotes so that cases differing only by whitespace are told apart.
    EXPECT_EQ(regrelay::default_log_level(text), expected) << '"' << text << '"';
  }
}

TEST(LogSetup, ConfiguredLevelRefinedByTheEnvironment) {
  struct Case {
    const char* log_level;
    const char* env;  // SPDLOG_LEVEL, nullptr: unset
    const char* target;
    Level expected;
    const char* reported;  // on standard error
  };
  // A bare level from SPDLOG_LEVEL loses to the configured one; a target directive wins for that
  // target and the targets nested under it. For example, with "debug,regrelay=error", daemon_model
  // takes Error from regrelay, not Debug. A piece that fails to parse is reported once on standard
  // error and skipped, and the rest still apply.
  const Case cases[] = {
      {"warn", nullptr, "regrelay", Level::Warn, ""},
      {"4", "", "regrelay::daemon_model", Level::Debug, ""},
      {"verbose", nullptr, "regrelay", Level::Info, ""},
      // A level alone from the environment gives way to the configured one.
      {"warn", "debug", "regrelay", Level::Warn, ""},
      {"warn", "trace,error", "regrelay::workers", Level::Warn, ""},
      // Directives for a target keep their level; other targets get the configured one.
      {"warn", "regrelay::workers=trace", "regrelay::workers::modbus_client", Level::Trace, ""},
      {"warn", "regrelay::workers=trace", "regrelay", Level::Warn, ""},
      {"warn", "debug,regrelay=error", "regrelay::daemon_model", Level::Error, ""},
      // Pieces that do not parse are reported and skipped.
      {"trace", "bogus,,regrelay=debug", "regrelay", Level::Debug,
       "ignoring `bogus`: unknown level\n"},
      {"error", "regrelay=loud", "regrelay", Level::Error,
       "ignoring `regrelay=loud`: unknown level\n"},
  };
  for (const auto& c : cases) {
    // Sets SPDLOG_LEVEL to the case's value, or unsets it when that is nullptr, before the install
    // options are built.
    unit::ScopedEnv env("SPDLOG_LEVEL", c.env);
    const regrelay::General general{"/tmp/redis.sock", 1, c.log_level};
    // Capture covers only the install call, because that is where the unparsed pieces of
    // SPDLOG_LEVEL are reported.
    testing::internal::CaptureStderr();
    const bool installed = logging::install(regrelay::log_install_options(general));
    const std::string reported = testing::internal::GetCapturedStderr();
    // Even with pieces skipped, install must succeed.
    ASSERT_TRUE(installed);
    EXPECT_EQ(logging::detail::resolve_level(c.target), c.expected)
        << c.log_level << " with " << (c.env ? c.env : "(unset)") << " for " << c.target;
    EXPECT_EQ(reported, c.reported) << c.env;
  }
}

}  // namespace
