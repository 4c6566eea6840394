/*
 * Reads the relay's configuration from a system and a local TOML file and merges the local one
 * over the system one. The merged table is then converted into ModbusConfig, General and port
 * records, with errors naming the key path, such as `ethernet_ports[1].name`. A missing file
 * counts as an empty table, and read or parse failures wrap their cause in a nested Error.
 * DebugWriter prints a config as indented record text. The last two functions map
 * General::log_level to a logging level and to install options.
 */
#include "config.hpp"

#include "common/log/quoted.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace regrelay {
namespace {

using common::fail;
using common::Result;

// ---- reading and merging -------------------------------------------------------------------

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>, Error> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file or missing directory means the file is absent, not an error; any other open
    // failure is reported.
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return fail(Error(fmt::format("Unable to read configuration file `{}`", path),
                      Error(std::strerror(err))));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(Error(fmt::format("Unable to read configuration file `{}`", path),
                        Error(std::strerror(err))));
    }
  }
  ::close(fd);
  // An existing empty file gives an empty string rather than nullopt, so load still parses it.
  return std::optional<std::string>(std::move(text));
}

// The file's table, or an empty one when the file does not exist.
Result<toml::table, Error> load(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text).error());
  // An absent file gives an empty table, which leaves the merge base unchanged.
  if (!text.value()) return toml::table{};
  try {
    return toml::parse(**text, path);
  } catch (const toml::parse_error& e) {
    // Line and column come from where the parse error begins.
    const auto& at = e.source().begin;
    return fail(
        Error(fmt::format("Unable to parse configuration file `{}`", path),
              Error(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column))));
  }
}

// Tables merge key by key; any other value of `over` replaces the one in `base` whole.
void merge_into(toml::table& base, const toml::table& over) {
  // Recursion happens only when both sides hold a table; otherwise over's value replaces base's
  // whole. For example, a base serial_ports of [a, b] under an over of [c] becomes [c].
  for (auto&& [key, value] : over) {
    if (const toml::table* over_table = value.as_table()) {
      if (toml::table* base_table = base[key.str()].as_table()) {
        merge_into(*base_table, *over_table);
        continue;
      }
    }
    base.insert_or_assign(key, value);
  }
}

// ---- conversion ----------------------------------------------------------------------------

template <class T>
std::string stream(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// What a value is, for "invalid type" messages: `integer `5``, `string "x"`, `table`.
std::string describe(const toml::node& node) {
  std::string out;
  switch (node.type()) {
    case toml::node_type::string:
      out = "string ";
      // The string's text goes through append_quoted, so it appears quoted in the message.
      logging::append_quoted(out, node.as_string()->get());
      return out;
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return fmt::format("date `{}`", stream(*node.as_date()));
    case toml::node_type::time:
      return fmt::format("time `{}`", stream(*node.as_time()));
    case toml::node_type::date_time:
      return fmt::format("date-time `{}`", stream(*node.as_date_time()));
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// The root record has an empty key, so its messages get no " for key" suffix.
std::string for_key(std::string_view key) {
  return key.empty() ? std::string() : fmt::format(" for key `{}`", key);
}

Error invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return Error(
      fmt::format("invalid type: {}, expected {}{}", describe(node), expected, for_key(key)));
}

// For example, "general" and "log_level" give "general.log_level", and an empty parent gives just
// the name.
std::string child_key(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

// One record being converted: its table and where it sits in the file.
class Record {
 public:
  static Result<Record, Error> of(const toml::node& node, std::string_view type, std::string key) {
    const toml::table* table = node.as_table();
    // A non-table gives, for example, "invalid type: array, expected struct General for key
    // `general`".
    if (table == nullptr) return fail(invalid_type(node, fmt::format("struct {}", type), key));
    return Record(*table, std::move(key));
  }

  // The field's value, or nullptr when the key is absent.
  const toml::node* find(std::string_view name) const { return table_->get(name); }

  Result<const toml::node*, Error> require(std::string_view name) const {
    const toml::node* node = find(name);
    if (node == nullptr) {
      // A missing field names the record's key, not the field's own key path.
      return fail(Error(fmt::format("missing field `{}`{}", name, for_key(key_))));
    }
    return node;
  }

  std::string key_of(std::string_view name) const { return child_key(key_, name); }

  Result<std::string, Error> string(std::string_view name) const {
    auto node = require(name);
    if (!node) return fail(std::move(node).error());
    if (const auto* text = (*node)->as_string()) return text->get();
    return fail(invalid_type(**node, "a string", key_of(name)));
  }

  Result<std::uint8_t, Error> u8(std::string_view name) const {
    static constexpr std::string_view kExpected = "an unsigned 8 bit integer";
    auto node = require(name);
    if (!node) return fail(std::move(node).error());
    const auto* number = (*node)->as_integer();
    if (number == nullptr) return fail(invalid_type(**node, kExpected, key_of(name)));
    const std::int64_t value = number->get();
    // The range is checked on the 64-bit value before narrowing; 300 gives "invalid value: integer
    // `300`, expected an unsigned 8 bit integer for key `general.client_request_count`". A float
    // fails earlier as an invalid type.
    if (value < 0 || value > 255) {
      return fail(Error(fmt::format("invalid value: integer `{}`, expected {}{}", value, kExpected,
                                    for_key(key_of(name)))));
    }
    return static_cast<std::uint8_t>(value);
  }

  // An optional list of records; an absent key gives an empty list.
  template <class T, class Convert>
  Result<std::vector<T>, Error> list(std::string_view name, Convert convert) const {
    std::vector<T> items;
    const toml::node* node = find(name);
    if (node == nullptr) return items;
    const toml::array* array = node->as_array();
    if (array == nullptr) return fail(invalid_type(*node, "an array", key_of(name)));
    for (std::size_t i = 0; i < array->size(); ++i) {
      // Elements are keyed by index, like "serial_ports[0]", and the first failing element aborts
      // the whole list.
      auto item = convert((*array)[i], fmt::format("{}[{}]", key_of(name), i));
      if (!item) return fail(std::move(item).error());
      items.push_back(std::move(item).value());
    }
    return items;
  }

 private:
  Record(const toml::table& table, std::string key) : table_(&table), key_(std::move(key)) {}

  // The table is borrowed, so a Record must not outlive the table it was made from.
  const toml::table* table_;
  std::string key_;
};

// Moves a field's value into `target`, or hands back its error.
template <class T>
std::optional<Error> assign(T& target, Result<T, Error> result) {
  // On error the target is left untouched.
  if (!result) return std::move(result).error();
  target = std::move(result).value();
  return std::nullopt;
}

Result<General, Error> to_general(const toml::node& node, std::string key) {
  auto record = Record::of(node, "General", std::move(key));
  if (!record) return fail(std::move(record).error());
  General general;
  // Fields are converted in order, and the first error is returned.
  if (auto e = assign(general.redis_socket, record->string("redis_socket"))) return fail(*e);
  if (auto e = assign(general.client_request_count, record->u8("client_request_count"))) {
    return fail(*e);
  }
  if (auto e = assign(general.log_level, record->string("log_level"))) return fail(*e);
  return general;
}

Result<EthernetPorts, Error> to_ethernet_port(const toml::node& node, std::string key) {
  auto record = Record::of(node, "EthernetPorts", std::move(key));
  if (!record) return fail(std::move(record).error());
  EthernetPorts port;
  if (auto e = assign(port.name, record->string("name"))) return fail(*e);
  if (auto e = assign(port.interface, record->string("interface"))) return fail(*e);
  return port;
}

Result<SerialPorts, Error> to_serial_port(const toml::node& node, std::string key) {
  auto record = Record::of(node, "SerialPorts", std::move(key));
  if (!record) return fail(std::move(record).error());
  SerialPorts port;
  if (auto e = assign(port.name, record->string("name"))) return fail(*e);
  if (auto e = assign(port.path, record->string("path"))) return fail(*e);
  return port;
}

Result<ModbusConfig, Error> to_config(const toml::node& root) {
  // The root has an empty key; general is required, while both port lists may be absent.
  auto record = Record::of(root, "ModbusConfig", "");
  if (!record) return fail(std::move(record).error());
  auto general = record->require("general");
  if (!general) return fail(std::move(general).error());
  ModbusConfig config;
  if (auto e = assign(config.general, to_general(**general, "general"))) return fail(*e);
  if (auto e = assign(config.ethernet_ports,
                      record->list<EthernetPorts>("ethernet_ports", to_ethernet_port))) {
    return fail(*e);
  }
  if (auto e =
          assign(config.serial_ports, record->list<SerialPorts>("serial_ports", to_serial_port))) {
    return fail(*e);
  }
  return config;
}

// ---- record form ---------------------------------------------------------------------------

class DebugWriter {
 public:
  std::string take() { return std::move(out_); }

  void write(const ModbusConfig& config) {
    begin("ModbusConfig");
    field("general", config.general);
    field("ethernet_ports", config.ethernet_ports);
    field("serial_ports", config.serial_ports);
    end();
  }
  void write(const General& general) {
    begin("General");
    field("redis_socket", general.redis_socket);
    field("client_request_count", general.client_request_count);
    field("log_level", general.log_level);
    end();
  }
  void write(const EthernetPorts& port) {
    begin("EthernetPorts");
    field("name", port.name);
    field("interface", port.interface);
    end();
  }
  void write(const SerialPorts& port) {
    begin("SerialPorts");
    field("name", port.name);
    field("path", port.path);
    end();
  }
  void write(const std::string& text) { logging::append_quoted(out_, text); }
  // The byte is printed as a decimal number, not as a character.
  void write(std::uint8_t number) { fmt::format_to(std::back_inserter(out_), "{}", number); }
  template <class T>
  void write(const std::vector<T>& items) {
    // A non-empty list puts each item on its own line one level deeper, each ending in ",\n", with
    // the closing bracket at the outer depth.
    if (items.empty()) {
      out_.append("[]");
      return;
    }
    out_.append("[\n");
    ++depth_;
    for (const auto& item : items) {
      indent();
      write(item);
      out_.append(",\n");
    }
    --depth_;
    indent();
    out_.push_back(']');
  }

 private:
  // begin and end must pair up: depth is one higher between the braces.
  void begin(std::string_view type) {
    out_.append(type);
    out_.append(" {\n");
    ++depth_;
  }
  void end() {
    --depth_;
    indent();
    out_.push_back('}');
  }
  template <class T>
  void field(std::string_view name, const T& value) {
    indent();
    out_.append(name);
    out_.append(": ");
    write(value);
    out_.append(",\n");
  }
  // Four spaces per level.
  void indent() { out_.append(4 * depth_, ' '); }

  std::string out_;
  std::size_t depth_ = 0;
};

}  // namespace

common::Result<ModbusConfig, Error> read_config(const std::string& system_path,
                                                const std::string& local_path) {
  toml::table merged;
  // The system file is loaded first, so the local file's values win; a failure in either aborts.
  // With both files missing, the merged table is empty and to_config fails on the missing general
  // field.
  for (const std::string* path : {&system_path, &local_path}) {
    auto table = load(*path);
    if (!table) return fail(std::move(table).error());
    merge_into(merged, *table);
  }
  return to_config(merged);
}

std::string debug_text(const ModbusConfig& config) {
  DebugWriter writer;
  writer.write(config);
  return writer.take();
}

logging::Level default_log_level(std::string_view log_level) {
  using logging::Level;
  // A decimal number, as an unsigned integer parse reads it.
  std::string_view digits = log_level;
  // An optional '+' and then only digits count as a number; leading zeros are stripped, so "+003"
  // gives Info and "0004" gives Debug. "0" strips to empty and, like "9", falls back to Info.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    static constexpr std::pair<std::string_view, Level> numbers[] = {
        {"1", Level::Error}, {"2", Level::Warn},  {"3", Level::Info},
        {"4", Level::Debug}, {"5", Level::Trace},
    };
    for (const auto& [number, level] : numbers) {
      if (digits == number) return level;
    }
    return Level::Info;
  }
  static constexpr std::pair<std::string_view, Level> words[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [word, level] : words) {
    if (log_level.size() == word.size() &&
        std::equal(word.begin(), word.end(), log_level.begin(), [](char a, char b) {
          // Only the input is lowered, because the table's words are already lower case; "WARN"
          // matches warn.
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return level;
    }
  }
  return Level::Info;
}

logging::InstallOptions log_install_options(const General& general) {
  // The level's name in lower case, as a level-only directive.
  std::string level(logging::level_name(default_log_level(general.log_level)));
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The default level is always Info, whatever the directive says; the chosen level reaches the
  // logger only as the directive, alongside the environment variable name SPDLOG_LEVEL.
  return {.default_level = logging::Level::Info,
          .filter_env = "SPDLOG_LEVEL",
          .directives = std::move(level),
          .colour_without_terminal = true};
}

}  // namespace regrelay
