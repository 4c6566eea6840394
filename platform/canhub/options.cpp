/*
 * Turns the command line into Options and refuses bus names that could not serve as both interface
 * and socket file names. parse_options accepts "--name value" and "--name=value" for --dir and
 * --bus. It keeps the last --dir and every --bus in order, then checks each bus with
 * refuse_bus_name, against the hub's own socket names and against the other buses. A help flag
 * returns the usage text as soon as the scan reaches it.
 */
#include "options.hpp"

#include <net/if.h>

#include <algorithm>
#include <cctype>

namespace canhub {

namespace {

constexpr std::string_view kUsage =
    "usage: canhub --dir DIR --bus NAME [--bus NAME ...]\n"
    "  Serves the CAN buses NAME in DIR: DIR/NAME for the device's sockets, DIR/NAME.peer for\n"
    "  the other nodes on the wire, DIR/netlink for link requests, DIR/admin for control.\n";

}  // namespace

std::optional<std::string> refuse_bus_name(std::string_view name) {
  if (name.empty()) return "bus name is empty";
  // IFNAMSIZ counts the terminating zero byte, so the longest name accepted is IFNAMSIZ - 1 bytes.
  if (name.size() >= IFNAMSIZ) {
    return "bus name '" + std::string(name) + "' is " + std::to_string(name.size()) +
           " bytes long (at most " + std::to_string(IFNAMSIZ - 1) + ")";
  }
  if (name == "." || name == "..") return "bus name '" + std::string(name) + "' is not allowed";
  const bool bad = std::any_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0;
  });
  if (bad) return "bus name '" + std::string(name) + "' contains '/', ':' or white space";
  return std::nullopt;
}

std::variant<Options, Usage, OptionsError> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool have_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return Usage{std::string(kUsage)};
    std::string name = arg;
    std::optional<std::string> value;
    // Only arguments that start with "--" are split at '=', so "-d=x" stays whole and is unknown.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--dir" && name != "--bus") {
      return OptionsError{"unknown argument '" + arg + "'\n" + std::string(kUsage)};
    }
    if (!value) {
      if (i + 1 == args.size()) return OptionsError{name + " needs a value"};
      // The next argument is taken as the value even if it starts with "--": "--bus --dir" names a
      // bus "--dir".
      value = args[++i];
    }
    if (name == "--dir") {
      // An empty --bus is left to refuse_bus_name below.
      if (value->empty()) return OptionsError{"--dir is empty"};
      // A repeated --dir replaces the earlier one.
      options.dir = *value;
      have_dir = true;
    } else {
      options.buses.push_back(*value);
    }
  }
  if (!have_dir) return OptionsError{"--dir is missing\n" + std::string(kUsage)};
  if (options.buses.empty()) return OptionsError{"no --bus given\n" + std::string(kUsage)};

  for (const auto& bus : options.buses) {
    if (auto why = refuse_bus_name(bus)) return OptionsError{*why};
    // The bus's socket files must not meet the hub's other files.
    if (bus == "netlink" || bus == "admin") {
      return OptionsError{"bus name '" + bus + "' is the name of the hub's own socket"};
    }
    for (const auto& other : options.buses) {
      // Comparing addresses keeps a name from matching itself, yet two equal names still clash;
      // "a" and "a.peer" clash because bus a's peer socket is DIR/a.peer.
      if (&other != &bus && (other == bus || other + ".peer" == bus)) {
        return OptionsError{"bus name '" + bus + "' meets the sockets of bus '" + other + "'"};
      }
    }
  }
  return options;
}

}  // namespace canhub
