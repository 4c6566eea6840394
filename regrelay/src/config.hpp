// The daemon's configuration: two optional TOML files, "/etc/regrelay/modbus_config.toml" and
// "modbus_config.toml" in the working directory, merged key by key (the second wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.hpp"
#include "common/result.hpp"
#include "error.hpp"

namespace regrelay {

struct General {
  std::string redis_socket;
  std::uint8_t client_request_count = 0;
  std::string log_level;
};

struct EthernetPorts {
  std::string name;
  std::string interface;  // "*" for no binding
};

struct SerialPorts {
  std::string name;
  std::string path;
};

struct ModbusConfig {
  General general;
  std::vector<EthernetPorts> ethernet_ports;
  std::vector<SerialPorts> serial_ports;
};

inline constexpr const char* kSystemConfigPath = "/etc/regrelay/modbus_config.toml";
inline constexpr const char* kLocalConfigPath = "modbus_config.toml";

// Reads and merges the two files (either may be missing).
common::Result<ModbusConfig, Error> read_config(const std::string& system_path = kSystemConfigPath,
                                                const std::string& local_path = kLocalConfigPath);

// The indented multi-line record form the start-up log prints.
std::string debug_text(const ModbusConfig& config);

// The default log level named by `log_level`: "1" to "5" (a leading "+" and zeros allowed) or
// "error", "warn", "info", "debug", "trace" in any letter case; anything else is INFO.
logging::Level default_log_level(std::string_view log_level);

// The log set-up: the directives of the environment's filter variable, then the configured
// level as a level-only directive, which replaces a level-only one from the environment. Lines
// are coloured unless NO_COLOR is set to a non-empty value, whatever standard output is.
logging::InstallOptions log_install_options(const General& general);

}  // namespace regrelay
