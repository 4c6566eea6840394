/*
 * Implements the logging front end. A filter of level directives, read from an environment
 * variable and then from explicit directives, picks the level per target. One spdlog logger writes
 * to stdout in the plain layout or to stderr in the bracketed one. Filter, logger and layout sit
 * in a never-destroyed state under a mutex. install replaces them and bumps a generation counter
 * so cached levels can be seen as stale, and the first use before any install sets up the
 * defaults. Public entries swallow exceptions rather than throw.
 */
#include "common/log/log.hpp"
#include "common/log/quoted.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace logging {
namespace {

// ---- filter -------------------------------------------------------------------------------

struct TargetDirective {
  std::string target;
  Level level;
};

struct Filter {
  Level base = Level::Info;  // the last level-only directive, else the default level
  std::vector<TargetDirective> targets;

  // A directive matches a target equal to it or followed by "::": "net" matches "net" and
  // "net::tcp" but not "network".
  Level resolve(std::string_view target) const noexcept {
    const TargetDirective* best = nullptr;
    for (const auto& d : targets) {
      const bool matches =
          target.starts_with(d.target) &&
          (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
      // Longest target wins; among equal targets the later directive wins.
      if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    return best != nullptr ? best->level : base;
  }
};

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  // A string of blanks alone gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only the first argument is lowered; the second must already be lower case, as every entry of
    // the level table is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Matching ignores case, so "WARN" and "Warn" both give Level::Warn.
std::optional<Level> parse_level(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", Level::Off},
  };
  for (const auto& [n, level] : names) {
    if (equals_ignore_case(name, n)) return level;
  }
  return std::nullopt;
}

void report_ignored(std::string_view piece, std::string_view reason) noexcept {
  try {
    // Printed straight to stderr rather than through the logger, which may not exist yet while the
    // filter is built.
    fmt::print(stderr, "ignoring `{}`: {}\n", piece, reason);
  } catch (...) {
  }
}

// Adds the comma-separated directives to `filter`; pieces that do not parse are reported and
// skipped, empty pieces are skipped silently.
void parse_into(Filter& filter, std::string_view directives) {
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view raw = directives.substr(0, comma);
    // With no comma left, the rest is the last piece and the loop ends after it.
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);

    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;

    const auto eq = piece.find('=');
    // A piece without '=' sets the base level, and a later one overrides an earlier one, so
    // "info,debug" leaves debug.
    if (eq == std::string_view::npos) {
      if (const auto level = parse_level(piece)) {
        filter.base = *level;
      } else {
        report_ignored(piece, "unknown level");
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    const std::string_view level_name = trim(piece.substr(eq + 1));
    if (target.empty()) {
      report_ignored(piece, "missing target");
    } else if (level_name.empty()) {
      report_ignored(piece, "missing level");
    } else if (const auto level = parse_level(level_name)) {
      // Target directives accumulate in order, which lets resolve prefer the later of two equal
      // targets.
      filter.targets.push_back({std::string(target), *level});
    } else {
      report_ignored(piece, "unknown level");
    }
  }
}

// ---- output -------------------------------------------------------------------------------

// The level column: upper case, five characters, right-aligned in the plain layout and
// left-aligned in the bracketed one.
class LevelColumn final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelColumn(bool left_aligned) : left_aligned_(left_aligned) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::err:
        text = "ERROR";
        break;
      case spdlog::level::warn:
        // Four-letter names are padded to five to keep the column width: " WARN" in the plain
        // layout, "WARN " in the bracketed one.
        text = left_aligned_ ? "WARN " : " WARN";
        break;
      case spdlog::level::info:
        text = left_aligned_ ? "INFO " : " INFO";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::trace:
        text = "TRACE";
        break;
      default:
        text = "  ???";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelColumn>(left_aligned_);
  }

 private:
  bool left_aligned_;
};

std::optional<spdlog::level::level_enum> to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    // Off has no spdlog level, so write drops such lines.
    case Level::Off:
      break;
  }
  return std::nullopt;
}

std::shared_ptr<spdlog::logger> make_logger(const InstallOptions& options) {
  const char* no_color = std::getenv("NO_COLOR");
  // A non-empty NO_COLOR disables colour outright. Otherwise colour is forced when asked for, or
  // else left to whether the stream is a terminal.
  const auto mode = no_color != nullptr && no_color[0] != '\0' ? spdlog::color_mode::never
                    : options.colour_without_terminal          ? spdlog::color_mode::always
                                                               : spdlog::color_mode::automatic;
  const bool bracketed = options.layout == Layout::Bracketed;
  spdlog::sink_ptr sink;
  if (bracketed) {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  }

  // The message part already holds the target and its separator (see detail::write).
  spdlog::pattern_formatter::custom_flags flags;
  flags['*'] = std::make_unique<LevelColumn>(bracketed);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      bracketed ? "[%Y-%m-%dT%H:%M:%SZ %^%*%$ %v" : "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v",
      spdlog::pattern_time_type::utc, "\n", std::move(flags)));

  // Deliberately not registered anywhere: each module keeps its own logger.
  auto logger = std::make_shared<spdlog::logger>("logging", std::move(sink));
  logger->set_level(spdlog::level::trace);  // filtering happens in Target
  logger->flush_on(spdlog::level::info);    // stdout may be a pipe
  return logger;
}

// ---- installed state ----------------------------------------------------------------------

struct State {
  std::mutex mutex;
  std::shared_ptr<const Filter> filter;
  std::shared_ptr<spdlog::logger> logger;
  Layout layout = Layout::Plain;
};

// Never destroyed, so targets keep working from static destructors.
State& state() {
  static State* const s = new State();
  return *s;
}

std::atomic<std::uint32_t> g_generation{1};

void bump_generation() noexcept {
  // Increments with a wraparound that skips 0. The release ordering pairs with the acquire load in
  // generation().
  std::uint32_t current = g_generation.load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    next = current + 1 == 0 ? 1 : current + 1;  // 0 is what a fresh Target has cached
  } while (!g_generation.compare_exchange_weak(current, next, std::memory_order_release,
                                               std::memory_order_relaxed));
}

bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t code;
    char32_t min;
    // A lead byte of 0xc2..0xdf, 0xe0..0xef or 0xf0..0xf4 needs 1, 2 or 3 continuation bytes. Any
    // other byte of 0x80 or above is rejected as a lead.
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1, code = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2, code = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3, code = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Fails when fewer than extra bytes follow the lead, for example a lead of 0xe0 with only one
    // byte after it.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < min || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += extra + 1;
  }
  return true;
}

std::shared_ptr<const Filter> build_filter(const InstallOptions& options) {
  auto filter = std::make_shared<Filter>();
  filter->base = options.default_level;
  if (!options.filter_env.empty()) {
    // A value that is not UTF-8 counts as empty.
    const char* env = std::getenv(options.filter_env.c_str());
    // Environment directives are parsed first and explicit ones after, so the explicit ones
    // override them.
    if (env != nullptr && is_utf8(env)) parse_into(*filter, env);
  }
  parse_into(*filter, options.directives);
  return filter;
}

// Returns the installed filter and logger, installing the defaults when nothing has been
// installed yet. Either may be null if even that failed.
struct Installed {
  std::shared_ptr<const Filter> filter;
  std::shared_ptr<spdlog::logger> logger;
  Layout layout = Layout::Plain;
};

Installed current() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A null logger means nothing is installed yet. The defaults are installed under the same lock,
  // and a failure leaves both pointers null so the next call tries again.
  if (!s.logger) {
    try {
      const InstallOptions defaults;
      auto filter = build_filter(defaults);
      auto logger = make_logger(defaults);
      s.filter = std::move(filter);
      s.logger = std::move(logger);
      bump_generation();
    } catch (...) {
    }
  }
  // Returns copies of the shared pointers, so callers can keep logging after the unlock even if
  // install replaces them.
  return {s.filter, s.logger, s.layout};
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      return "OFF";
  }
  return "UNKNOWN";
}

bool install(const InstallOptions& options) noexcept {
  try {
    // Both are built before the lock, so a build that throws leaves the old state in place.
    auto filter = build_filter(options);
    auto logger = make_logger(options);
    State& s = state();
    {
      std::lock_guard lock(s.mutex);
      s.filter = std::move(filter);
      s.logger = std::move(logger);
      s.layout = options.layout;
    }
    // Bumped only after the new state is stored, so a reader that sees the new generation finds
    // the new filter.
    bump_generation();
    return true;
  } catch (...) {
    return false;
  }
}

std::string current_exception_text() noexcept {
  try {
    try {
      // Must run inside a catch block: with no exception being handled, this rethrow calls
      // std::terminate.
      throw;
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    return {};  // no memory even for the text
  }
}

namespace detail {

Level resolve_level(std::string_view target) noexcept {
  try {
    const auto filter = current().filter;
    // With no filter, because the defaults failed to install, the level falls back to Info.
    return filter ? filter->resolve(target) : Level::Info;
  } catch (...) {
    return Level::Info;
  }
}

std::uint32_t generation() noexcept {
  return g_generation.load(std::memory_order_acquire);
}

void write(Level level, std::string_view target, std::string_view line) noexcept {
  try {
    const auto spd_level = to_spdlog(level);
    // Level::Off maps to nothing, so such a line is dropped here.
    if (!spd_level) return;
    const auto installed = current();
    const auto& logger = installed.logger;
    if (!logger) return;
    fmt::memory_buffer buf;
    if (installed.layout == Layout::Bracketed) {
      // The target is written into the message text, as "net: up" in the plain layout or "net] up"
      // after the pattern's "[" timestamp in the bracketed one.
      fmt::format_to(std::back_inserter(buf), "{}] {}", target, line);
    } else {
      fmt::format_to(std::back_inserter(buf), "{}: {}", target, line);
    }
    // The filter is not consulted here; the logger itself accepts every level from trace up.
    logger->log(spdlog::source_loc{}, *spd_level, spdlog::string_view_t(buf.data(), buf.size()));
  } catch (...) {
  }
}

Level resolve_level_with(std::string_view directives, Level default_level,
                         std::string_view target) noexcept {
  try {
    // A throwaway filter that ignores both the installed state and the environment.
    Filter filter;
    filter.base = default_level;
    parse_into(filter, directives);
    return filter.resolve(target);
  } catch (...) {
    return default_level;
  }
}

void append_field_value(std::string& out, std::string_view value) {
  append_quoted(out, value);
}

}  // namespace detail
}  // namespace logging
