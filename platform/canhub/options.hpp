// The hub's command line: `canhub --dir DIR --bus NAME [--bus NAME ...]`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace canhub {

struct Options {
  std::string dir;
  std::vector<std::string> buses;  // in --bus order: bus i has interface index i + 1
};

struct Usage {
  std::string text;  // what to print before exiting 0 (--help)
};

struct OptionsError {
  std::string message;
};

std::variant<Options, Usage, OptionsError> parse_options(const std::vector<std::string>& args);

// Why Linux would refuse `name` for an interface (and so may a socket file name in DIR), if it
// would: empty, 16 bytes or more, "." or "..", a '/', ':' or white space.
std::optional<std::string> refuse_bus_name(std::string_view name);

}  // namespace canhub
