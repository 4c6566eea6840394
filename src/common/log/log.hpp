// The project's log facade: structured events with a level, a target (the source module path,
// such as "odstore::object"), a message and named fields, written as one line each to standard
// output, or in a bracketed layout to standard error (ANSI colours unless NO_COLOR is set to a
// non-empty value).
//
// Each module (and each daemon) links its own copy and installs its own output with
// logging::install(); nothing here touches spdlog's default logger or its global registry.
// Events below a target's level cost one relaxed load and a compare: nothing is formatted.
// A line that outside input can cause over and over goes through a RateLimit of its own kind (and,
// where outside input picks among many kinds, also through one RateLimit that they share).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace logging {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4, Off = 255 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// Where lines go and how they look. Plain: "2026-01-02T03:04:05.123456Z  INFO target: message"
// on standard output. Bracketed: "[2026-01-02T03:04:05Z INFO  target] message" on standard error.
enum class Layout : std::uint8_t { Plain, Bracketed };

struct InstallOptions {
  Layout layout = Layout::Plain;
  Level default_level = Level::Info;
  // Name of the environment variable holding filter directives ("debug",
  // "odstore::object=trace,changecast=warn"); empty: no environment filter. A value that is not
  // UTF-8 counts as empty.
  std::string filter_env = "SPDLOG_LEVEL";
  // Extra directives applied after the environment ones (a daemon's configured level).
  std::string directives;
  // Whether lines carry ANSI colours when standard output is not a terminal. Never while
  // NO_COLOR is set to a non-empty value.
  bool colour_without_terminal = false;
};

// Installs the output of this module or program. Returns false when the output could not be
// set up. Calling it again replaces the filter (targets pick the change up).
bool install(const InstallOptions& options = {}) noexcept;

// Inside a catch block: the text of the exception being handled (its what(), or "unknown
// exception"), so that one catch-all clause both stops the exception and reports it.
std::string current_exception_text() noexcept;

// A named field of an event: rendered as name=value. Anything convertible to std::string_view is
// written quoted, with backslash escapes for quotes, backslashes and control characters; other
// values go through fmt as they are.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

// Holds back a kind of line that outside input can cause over and over (a flood of bad frames
// must not fill the log): the first goes out at once, then at most one a second, carrying the
// number of lines of its kind held back since the last one went out. A limit made with a burst
// of n lets n lines out at once before that, and earns the room back at one line a second. A
// held-back line costs a clock read and two relaxed atomic operations; its text is never built.
// Where a sender chooses the kind (one limit per sending node, say), the kinds share a second
// limit that bounds their lines together. Safe from any thread.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // Whether a line may go out, and how many of its kind were held back before it.
  class Admission {
   public:
    constexpr Admission() noexcept = default;
    constexpr Admission(bool admitted, std::uint64_t suppressed) noexcept
        : admitted_(admitted), suppressed_(suppressed) {}
    explicit operator bool() const noexcept { return admitted_; }
    std::uint64_t suppressed() const noexcept { return suppressed_; }

   private:
    bool admitted_ = false;
    std::uint64_t suppressed_ = 0;
  };

  constexpr RateLimit() noexcept = default;
  constexpr explicit RateLimit(unsigned burst) noexcept
      : room_(kInterval.count() * (burst > 0 ? burst - 1 : 0)) {}
  // A copy starts from the state of the original (so that an owner can be moved while it is set
  // up); the two count apart from then on.
  RateLimit(const RateLimit& other) noexcept
      : room_(other.room_),
        due_(other.due_.load(std::memory_order_relaxed)),
        suppressed_(other.suppressed_.load(std::memory_order_relaxed)) {}
  RateLimit& operator=(const RateLimit& other) noexcept {
    room_ = other.room_;
    due_.store(other.due_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    suppressed_.store(other.suppressed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  Admission admit() noexcept { return admit(Clock::now()); }
  // The same at a given time (for tests).
  Admission admit(Clock::time_point now) noexcept {
    if (take(now)) return Admission(true, suppressed_.exchange(0, std::memory_order_relaxed));
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  // Whether a line of this kind may go out when the lines of all kinds that share `shared` are
  // bounded together as well: both limits must let it out. Held-back lines of every kind are
  // counted in `shared`, so a line that goes out carries all those held back since the last
  // line of any of the kinds. A line that `shared` holds back has still used its own kind's turn.
  Admission admit(RateLimit& shared) noexcept { return admit(shared, Clock::now()); }
  Admission admit(RateLimit& shared, Clock::time_point now) noexcept {
    if (take(now) && shared.take(now))
      return Admission(true, shared.suppressed_.exchange(0, std::memory_order_relaxed));
    shared.suppressed_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 private:
  // Whether a line may go out at `now`; when it may, the limit counts it.
  bool take(Clock::time_point now) noexcept {
    // Each line moves `due_` a second on from when it went out (or from when the one before
    // was due, if later); a line may go out while `due_` is less than the burst's room ahead.
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep due = due_.load(std::memory_order_relaxed);
    while (at + room_ >= due) {
      const Clock::rep next = (due > at ? due : at) + kInterval.count();
      if (due_.compare_exchange_weak(due, next, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  Clock::rep room_ = 0;                       // how far ahead of now `due_` may be
  std::atomic<Clock::rep> due_{0};            // when a line is due at the steady one a second
  std::atomic<std::uint64_t> suppressed_{0};  // held back since the last line
};

namespace detail {
// Level resolution for a target under the installed filter (installing the defaults first when
// nothing has been installed yet).
Level resolve_level(std::string_view target) noexcept;
// Never 0, and changes on every install(), so targets re-resolve their cached level.
std::uint32_t generation() noexcept;
void write(Level level, std::string_view target, std::string_view line) noexcept;
void append_field_value(std::string& out, std::string_view value);
// Parses `directives` the way install() does (reporting bad pieces on standard error) and
// resolves the level of `target` under them, without touching the installed filter.
Level resolve_level_with(std::string_view directives, Level default_level,
                         std::string_view target) noexcept;
}  // namespace detail

class Target {
 public:
  explicit constexpr Target(std::string_view name) noexcept : name_(name) {}

  std::string_view name() const noexcept { return name_; }
  bool enabled(Level level) const noexcept {
    const std::uint32_t gen = detail::generation();
    if (cached_generation_.load(std::memory_order_relaxed) != gen) refresh(gen);
    const Level max = level_.load(std::memory_order_relaxed);
    return max != Level::Off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max);
  }

  // Whether a line of `limit`'s kind at `level` goes out now. Pass the admission to the line as
  // a field: it adds "suppressed=N" when lines were held back before it.
  RateLimit::Admission admit(Level level, RateLimit& limit) const noexcept {
    if (!enabled(level)) return {};
    return limit.admit();
  }
  // The same for a line of `limit`'s kind whose kinds together are bounded by `shared`.
  RateLimit::Admission admit(Level level, RateLimit& limit, RateLimit& shared) const noexcept {
    if (!enabled(level)) return {};
    return limit.admit(shared);
  }

  template <class... F>
  void log(Level level, std::string_view message, const F&... fields) const noexcept {
    if (!enabled(level)) return;
    try {
      std::string line;
      line.reserve(message.size() + 64);
      line.append(message);
      (append(line, fields), ...);
      detail::write(level, name_, line);
    } catch (...) {
      // A log line is never worth an exception leaving a module.
    }
  }
  template <class... F>
  void error(std::string_view message, const F&... fields) const noexcept {
    log(Level::Error, message, fields...);
  }
  template <class... F>
  void warn(std::string_view message, const F&... fields) const noexcept {
    log(Level::Warn, message, fields...);
  }
  template <class... F>
  void info(std::string_view message, const F&... fields) const noexcept {
    log(Level::Info, message, fields...);
  }
  template <class... F>
  void debug(std::string_view message, const F&... fields) const noexcept {
    log(Level::Debug, message, fields...);
  }
  template <class... F>
  void trace(std::string_view message, const F&... fields) const noexcept {
    log(Level::Trace, message, fields...);
  }

 private:
  void refresh(std::uint32_t gen) const noexcept {
    level_.store(detail::resolve_level(name_), std::memory_order_relaxed);
    cached_generation_.store(gen, std::memory_order_relaxed);
  }
  template <class T>
  static void append(std::string& line, const Field<T>& f) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      detail::append_field_value(line, std::string_view(f.value));
    } else {
      fmt::format_to(std::back_inserter(line), "{}", f.value);
    }
  }

  static void append(std::string& line, const RateLimit::Admission& admission) {
    if (admission.suppressed() == 0) return;
    fmt::format_to(std::back_inserter(line), " suppressed={}", admission.suppressed());
  }

  std::string_view name_;
  mutable std::atomic<std::uint32_t> cached_generation_{0};
  mutable std::atomic<Level> level_{Level::Info};
};

}  // namespace logging
