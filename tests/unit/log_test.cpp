#include "common/log/log.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using logging::field;
using logging::Level;

// A field value that records how often it was formatted.
struct Counted {
  int* calls;
};

}  // namespace

template <>
struct fmt::formatter<Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const Counted& c, Context& ctx) const {
    ++*c.calls;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string stop_capturing_stdout() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

logging::InstallOptions only(std::string directives, Level default_level = Level::Info) {
  return {.default_level = default_level, .filter_env = "", .directives = std::move(directives)};
}

struct ResolveCase {
  const char* directives;
  Level default_level;
  const char* target;
  Level expected;
};

TEST(LogFilter, ResolvesLevels) {
  const ResolveCase cases[] = {
      // Nothing given: the default.
      {"", Level::Warn, "odstore", Level::Warn},
      {" , ,", Level::Warn, "odstore", Level::Warn},
      // Level alone, case-insensitive; the last one wins.
      {"debug", Level::Info, "odstore::object", Level::Debug},
      {"TrAcE", Level::Info, "x", Level::Trace},
      {"info,error", Level::Trace, "x", Level::Error},
      {"off", Level::Info, "x", Level::Off},
      // Target prefixes only match at a "::" boundary.
      {"odstore=debug", Level::Warn, "odstore", Level::Debug},
      {"odstore=debug", Level::Warn, "odstore::object", Level::Debug},
      {"odstore=debug", Level::Warn, "odstore::object::callback", Level::Debug},
      {"odstore=debug", Level::Warn, "odstoreX::y", Level::Warn},
      {"odstore=debug", Level::Warn, "odstore:y", Level::Warn},
      {"odstore=debug", Level::Warn, "odstor", Level::Warn},
      {"odstore::object=debug", Level::Warn, "odstore", Level::Warn},
      // The longest matching target wins, whatever the order.
      {"odstore=trace,odstore::object=error", Level::Info, "odstore::object::cb", Level::Error},
      {"odstore::object=error,odstore=trace", Level::Info, "odstore::object", Level::Error},
      {"odstore::object=error,odstore=trace", Level::Info, "odstore::other", Level::Trace},
      // The same target twice: the later one.
      {"odstore=debug,odstore=error", Level::Info, "odstore", Level::Error},
      // A matching target beats a level alone; the level alone covers the rest.
      {"odstore=warn,trace", Level::Info, "odstore::object", Level::Warn},
      {"odstore=warn,trace", Level::Info, "changecast", Level::Trace},
      {"odstore=off,trace", Level::Info, "odstore::object", Level::Off},
      // Blanks around pieces, targets and levels are ignored.
      {" odstore = Debug , warn ", Level::Info, "odstore", Level::Debug},
      // Bad pieces are skipped, the good ones still apply.
      {"bogus,odstore=loud,=debug,odstore=,debug", Level::Info, "odstore", Level::Debug},
      {"odstore=loud", Level::Warn, "odstore", Level::Warn},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const Level got = logging::detail::resolve_level_with(c.directives, c.default_level, c.target);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected) << "directives \"" << c.directives << "\", target \"" << c.target
                               << '"';
  }
}

TEST(LogFilter, ReportsEachBadPieceOnStderr) {
  testing::internal::CaptureStderr();
  logging::detail::resolve_level_with(
      "warn,bogus, odstore=loud ,=debug,odstore=,a=b=c,,odstore=info", Level::Info, "odstore");
  const auto lines = lines_of(testing::internal::GetCapturedStderr());

  const std::vector<std::string> bad = {"bogus", "odstore=loud", "=debug", "odstore=", "a=b=c"};
  ASSERT_EQ(lines.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string prefix = "ignoring `" + bad[i] + "`: ";
    EXPECT_EQ(lines[i].substr(0, prefix.size()), prefix) << lines[i];
    EXPECT_GT(lines[i].size(), prefix.size()) << "no reason given: " << lines[i];
  }
}

TEST(LogInstall, ConfiguredDirectivesApplyAfterTheEnvironment) {
  unit::ScopedEnv env("LOG_TEST_FILTER", "trace,odstore=warn,changecast=info");
  const logging::InstallOptions options{.default_level = Level::Info,
                                        .filter_env = "LOG_TEST_FILTER",
                                        .directives = "error,changecast=debug"};
  ASSERT_TRUE(logging::install(options));
  // The configured level alone replaces the environment's; environment targets stay.
  EXPECT_EQ(logging::detail::resolve_level("other"), Level::Error);
  EXPECT_EQ(logging::detail::resolve_level("odstore::object"), Level::Warn);
  EXPECT_EQ(logging::detail::resolve_level("changecast"), Level::Debug);

  // Without configured directives the environment's level alone applies.
  ASSERT_TRUE(logging::install(
      {.default_level = Level::Info, .filter_env = "LOG_TEST_FILTER", .directives = ""}));
  EXPECT_EQ(logging::detail::resolve_level("other"), Level::Trace);

  // No environment variable named: it is not read.
  ASSERT_TRUE(logging::install(only("")));
  EXPECT_EQ(logging::detail::resolve_level("odstore"), Level::Info);
}

TEST(LogInstall, EnvironmentValueThatIsNotUtf8CountsAsEmpty) {
  const struct {
    const char* value;
    Level expected;
  } cases[] = {
      {"trace,odstore=debug", Level::Debug},
      {"trace,odstore=d\xc3\xa9"
       "bug",
       Level::Trace},  // UTF-8, only the bad piece is skipped
      {"trace,odstore=debug\xff", Level::Warn},
      {"trace,odstore=debug\xc3", Level::Warn},          // cut short
      {"trace,odstore=debug\xc0\xaf", Level::Warn},      // overlong
      {"trace,odstore=debug\xed\xa0\x80", Level::Warn},  // surrogate
  };
  for (const auto& c : cases) {
    unit::ScopedEnv env("LOG_TEST_FILTER", c.value);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(logging::install(
        {.default_level = Level::Warn, .filter_env = "LOG_TEST_FILTER", .directives = ""}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(logging::detail::resolve_level("odstore"), c.expected) << c.value;
  }
}

TEST(LogInstall, TargetsPickUpEveryInstall) {
  static constexpr logging::Target target("odstore::object");

  ASSERT_TRUE(logging::install(only("odstore=warn")));
  EXPECT_FALSE(target.enabled(Level::Info));
  EXPECT_TRUE(target.enabled(Level::Warn));

  ASSERT_TRUE(logging::install(only("odstore=trace")));
  EXPECT_TRUE(target.enabled(Level::Trace));

  ASSERT_TRUE(logging::install(only("odstore=off")));
  EXPECT_FALSE(target.enabled(Level::Error));
  EXPECT_FALSE(target.enabled(Level::Off));

  ASSERT_TRUE(logging::install(only("trace")));
  EXPECT_FALSE(target.enabled(Level::Off)) << "Off is not a level to log at";
}

TEST(LogTarget, DisabledEventsAreNotFormatted) {
  const logging::Target target("odstore::object");
  int calls = 0;

  ASSERT_TRUE(logging::install(only("warn")));
  testing::internal::CaptureStdout();
  target.info("quiet", field("value", Counted{&calls}));
  target.debug("quiet", field("value", Counted{&calls}));
  EXPECT_EQ(calls, 0);
  target.warn("loud", field("value", Counted{&calls}));
  EXPECT_EQ(calls, 1);

  ASSERT_TRUE(logging::install(only("odstore=off")));
  target.error("silenced", field("value", Counted{&calls}));
  EXPECT_EQ(calls, 1);

  const auto out = lines_of(stop_capturing_stdout());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("odstore::object: loud value=counted"), std::string::npos) << out[0];
}

TEST(LogFields, StringsAreQuotedAndEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"no sensor", R"("no sensor")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\0\u{1}\u{1b}\u{7f}")"},
      {"Grüße {}", R"("Grüße {}")"},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    logging::detail::append_field_value(out, c.in);
    EXPECT_EQ(out, "x=" + c.out);
  }
}

// Parses the "YYYY-MM-DDTHH:MM:SS" part of a stamp as UTC.
// The logger's clock in whole seconds: time(2) may lag it by a tick at the turn of a second.
std::time_t logger_now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::time_t parse_utc(const std::string& stamp) {
  std::tm tm{};
  if (strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  return timegm(&tm);
}

TEST(LogOutput, OneLinePerEvent) {
  // A zone far from UTC, so local time stamps would show.
  unit::ScopedEnv tz("TZ", "XST-5:30");
  tzset();
  unit::ScopedEnv no_color("NO_COLOR", "1");
  ASSERT_TRUE(logging::install(only("trace")));

  const logging::Target object("odstore::object");
  const std::string key = "Device/Device Time";
  const std::string_view path = "a\"b";

  testing::internal::CaptureStdout();
  const std::time_t before = logger_now();
  object.warn("Read callback failed", field("error", "no sensor"), field("self.key", key),
              field("subindex", 3));
  object.error("braces {} {0} stay", field("ratio", 0.5), field("delta", -7), field("ok", true),
               field("path", path));
  object.info("i");
  object.debug("d");
  object.trace("t");
  const std::time_t after = logger_now();
  const auto lines = lines_of(stop_capturing_stdout());
  tzset();

  const std::string tail[] = {
      R"( WARN odstore::object: Read callback failed error="no sensor" self.key="Device/Device Time" subindex=3)",
      R"(ERROR odstore::object: braces {} {0} stay ratio=0.5 delta=-7 ok=true path="a\"b")",
      " INFO odstore::object: i",
      "DEBUG odstore::object: d",
      "TRACE odstore::object: t",
  };
  ASSERT_EQ(lines.size(), std::size(tail));
  const std::regex stamp(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{6}Z (.*)$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[2].str(), tail[i]);
    const std::time_t t = parse_utc(m[1].str());
    EXPECT_GE(t, before) << lines[i];
    EXPECT_LE(t, after) << lines[i];
  }
}

// The daemons' layout: bracketed, second resolution, level left-aligned, on standard error only.
TEST(LogOutput, BracketedLayoutGoesToStandardError) {
  unit::ScopedEnv tz("TZ", "XST-5:30");
  tzset();
  unit::ScopedEnv no_color("NO_COLOR", "1");
  // The environment filter is off: a value there changes nothing.
  unit::ScopedEnv filter("LOG_TEST_FILTER", "off");
  ASSERT_TRUE(logging::install({.layout = logging::Layout::Bracketed,
                                .default_level = logging::Level::Info,
                                .filter_env = "",
                                .directives = ""}));

  const logging::Target main_target("nodeherald");
  const logging::Target daemon("nodeherald::daemon");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::time_t before = logger_now();
  main_target.info("Start service. nodeherald version 1.0.0-alpha.1");
  daemon.warn("w");
  daemon.error("e");
  daemon.debug("not shown");
  const std::time_t after = logger_now();
  const std::string out = stop_capturing_stdout();
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  tzset();
  EXPECT_EQ(out, "");

  const std::string tail[] = {
      "INFO  nodeherald] Start service. nodeherald version 1.0.0-alpha.1",
      "WARN  nodeherald::daemon] w",
      "ERROR nodeherald::daemon] e",
  };
  ASSERT_EQ(lines.size(), std::size(tail));
  const std::regex stamp(R"(^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})Z (.*)$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[2].str(), tail[i]);
    const std::time_t t = parse_utc(m[1].str());
    EXPECT_GE(t, before) << lines[i];
    EXPECT_LE(t, after) << lines[i];
  }
}

TEST(LogOutput, ColoursFollowNoColor) {
  const struct {
    const char* no_color;  // nullptr: unset
    bool colour_without_terminal;
    bool coloured;
  } cases[] = {
      {nullptr, true, true},
      {"", true, true},
      {"1", true, false},
      {"0", true, false},
      // Captured output is not a terminal.
      {nullptr, false, false},
      {"", false, false},
  };
  const logging::Target target("paint");
  for (const auto& c : cases) {
    unit::ScopedEnv no_color("NO_COLOR", c.no_color);
    logging::InstallOptions options = only("info");
    options.colour_without_terminal = c.colour_without_terminal;
    ASSERT_TRUE(logging::install(options));
    testing::internal::CaptureStdout();
    target.info("wet");
    const std::string out = stop_capturing_stdout();
    EXPECT_NE(out.find("paint: wet"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured)
        << (c.no_color ? c.no_color : "(unset)") << ' ' << c.colour_without_terminal << ": " << out;
  }
}

TEST(LogOutput, ConcurrentLoggingAndInstallsKeepLinesWhole) {
  unit::ScopedEnv no_color("NO_COLOR", "1");
  ASSERT_TRUE(logging::install(only("race=debug")));
  const logging::Target target("race::worker");

  testing::internal::CaptureStdout();
  // Each worker has written its first line before the installs begin: a worker that ran only
  // while lines were off would write none.
  constexpr int kWorkers = 4;
  std::latch started(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&target, &started, w] {
      for (int i = 0; i < 500; ++i) {
        target.info("tick", field("worker", w), field("i", i));
        if (i == 0) started.count_down();
      }
    });
  }
  started.wait();
  for (int i = 0; i < 100; ++i) {
    logging::install(only(i % 2 == 0 ? "race=off" : "race=debug"));
  }
  for (auto& t : workers) t.join();
  const auto lines = lines_of(stop_capturing_stdout());

  EXPECT_FALSE(lines.empty());
  const std::regex whole(R"(^\S+Z  INFO race::worker: tick worker=\d i=\d+$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// Times after an arbitrary start, in milliseconds, and what the limit says to a line at each.
struct LimitStep {
  int at_ms;
  bool admitted;
  std::uint64_t suppressed;  // of an admitted line: those held back before it
};
struct LimitCase {
  const char* name;
  unsigned burst;
  std::vector<LimitStep> steps;
};

TEST(LogRateLimit, FirstLineThenAtMostOneASecondWithTheCountHeldBack) {
  const LimitCase cases[] = {
      {"a lone line goes out", 1, {{0, true, 0}}},
      {"a burst: the first only", 1, {{0, true, 0}, {0, false, 0}, {1, false, 0}, {999, false, 0}}},
      {"the next second's line carries the count",
       1,
       {{0, true, 0},
        {10, false, 0},
        {20, false, 0},
        {1000, true, 2},
        {1001, false, 0},
        {2000, true, 1}}},
      {"the second is counted from the last line out, not from the held ones",
       1,
       {{0, true, 0}, {900, false, 0}, {1500, true, 1}, {2400, false, 0}, {2500, true, 1}}},
      {"lines a second or more apart all go out, with nothing held",
       1,
       {{0, true, 0}, {1000, true, 0}, {5000, true, 0}, {60000, true, 0}}},
      {"a quiet spell keeps the count for the next line",
       1,
       {{0, true, 0}, {1, false, 0}, {2, false, 0}, {3, false, 0}, {3600000, true, 3}}},
      {"a burst of three: three at once, then one a second",
       3,
       {{0, true, 0},
        {0, true, 0},
        {0, true, 0},
        {0, false, 0},
        {999, false, 0},
        {1000, true, 2},
        {1001, false, 0},
        {2000, true, 1}}},
      {"the burst's room comes back at one line a second",
       3,
       {{0, true, 0},
        {0, true, 0},
        {0, true, 0},
        {2500, true, 0},
        {2500, true, 0},
        {2500, false, 0},
        {2999, false, 0},
        {3000, true, 2},
        {3001, false, 0}}},
      {"after a quiet spell the whole burst is there again",
       2,
       {{0, true, 0},
        {0, true, 0},
        {0, false, 0},
        {60000, true, 1},
        {60000, true, 0},
        {60000, false, 0}}},
      {"a burst of zero acts as one", 0, {{0, true, 0}, {0, false, 0}, {1000, true, 1}}},
  };
  const auto start = logging::RateLimit::Clock::now();
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    logging::RateLimit limit(c.burst);
    for (const LimitStep& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      const auto admission = limit.admit(start + std::chrono::milliseconds(step.at_ms));
      EXPECT_EQ(static_cast<bool>(admission), step.admitted);
      EXPECT_EQ(admission.suppressed(), step.suppressed);
    }
  }
}

// Threads flooding one limit: every line is either written or counted on a line written later.
TEST(LogRateLimit, ConcurrentCallersLoseNoCount) {
  logging::RateLimit limit;
  const auto start = logging::RateLimit::Clock::now();
  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Ten seconds of flood, interleaved across the threads.
        const auto at = start + std::chrono::microseconds(i * 500);
        if (const auto admission = limit.admit(at)) {
          ++written;
          reported += admission.suppressed();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto last = limit.admit(start + std::chrono::hours(1));
  ASSERT_TRUE(last);
  EXPECT_EQ(written + reported + last.suppressed(), std::uint64_t{kThreads} * kCalls);
  // One a second at most, over ten seconds, plus the first.
  EXPECT_LE(written.load(), 11u);
}

// Kinds of one line each at once, sharing a bound of two at once: lines of several kinds one
// after the other, and what the limits say to each.
TEST(LogRateLimit, KindsUnderASharedBoundKeepTheirOwnLimitAndCountWhatEitherHeldBack) {
  struct Step {
    const char* what;
    int kind;
    int at_ms;
    bool admitted;
    std::uint64_t suppressed;
  };
  const Step steps[] = {
      {"a first line", 0, 0, true, 0},
      {"its kind's own limit holds the next back, though the shared room is not used up", 0, 10,
       false, 0},
      {"another kind goes out in the shared room, with the one held back", 1, 20, true, 1},
      {"the shared room is used up: a third kind is held back", 2, 30, false, 0},
      {"and a fourth", 3, 40, false, 0},
      {"a second on, one more goes out, with all held back since the last of any kind", 4, 1000,
       true, 2},
      {"the shared bound holds back the next, though its kind has had no line", 5, 1000, false, 0},
      {"the first kind, its own second long over, once the shared bound has room", 0, 2000, true,
       1},
  };
  const auto start = logging::RateLimit::Clock::now();
  logging::RateLimit kinds[6];
  logging::RateLimit shared(2);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto admission =
        kinds[step.kind].admit(shared, start + std::chrono::milliseconds(step.at_ms));
    EXPECT_EQ(static_cast<bool>(admission), step.admitted);
    EXPECT_EQ(admission.suppressed(), step.suppressed);
  }
}

// One sender posing as 127 nodes, each a kind of its own, floods for a minute from four threads:
// the lines written stay within the shared bound, not one a second per kind, and every line is
// either written or counted on a line written later.
TEST(LogRateLimit, AFloodOfEveryKindIsHeldToTheSharedBound) {
  constexpr int kKinds = 127;
  constexpr int kThreads = 4;
  constexpr int kSeconds = 60;
  constexpr int kPerSecond = 20;  // lines of each kind
  constexpr unsigned kSharedBurst = 8;
  std::vector<logging::RateLimit> kinds(kKinds);
  logging::RateLimit shared(kSharedBurst);
  const auto start = logging::RateLimit::Clock::now();
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int tick = 0; tick < kSeconds * kPerSecond; ++tick) {
        const auto at = start + std::chrono::milliseconds(tick * 1000 / kPerSecond);
        for (int kind = t; kind < kKinds; kind += kThreads) {
          if (const auto admission = kinds[kind].admit(shared, at)) {
            ++written;
            reported += admission.suppressed();
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto last = logging::RateLimit().admit(shared, start + std::chrono::hours(1));
  ASSERT_TRUE(last);
  EXPECT_EQ(written + reported + last.suppressed(), std::uint64_t{kKinds} * kSeconds * kPerSecond);
  // The burst, then one a second.
  EXPECT_LE(written.load(), kSharedBurst + kSeconds);
  EXPECT_GE(written.load(), std::uint64_t{kSeconds});
}

TEST(LogRateLimit, TargetAdmitsOnlyEnabledLinesAndNamesWhatWasHeldBack) {
  unit::ScopedEnv no_color("NO_COLOR", "1");
  ASSERT_TRUE(logging::install(only("flood=error")));
  const logging::Target target("flood::frames");
  logging::RateLimit limit;
  int calls = 0;

  testing::internal::CaptureStdout();
  // Below the level: nothing is admitted, and nothing is counted as held back either.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(target.admit(Level::Warn, limit));
  for (int i = 0; i < 5; ++i) {
    if (const auto admission = target.admit(Level::Error, limit))
      target.error("Bad frame", field("value", Counted{&calls}), admission);
  }
  EXPECT_EQ(calls, 1) << "held-back lines are never formatted";
  // A second later (as far as the limit knows), the next line carries the four held back.
  const auto later = limit.admit(logging::RateLimit::Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(later);
  target.error("Bad frame", field("value", Counted{&calls}), later);
  const auto out = lines_of(stop_capturing_stdout());

  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].ends_with("ERROR flood::frames: Bad frame value=counted")) << out[0];
  EXPECT_TRUE(out[1].ends_with("ERROR flood::frames: Bad frame value=counted suppressed=4"))
      << out[1];
}

// Runs in a fresh process (threadsafe death tests re-execute the binary), so nothing has been
// installed: the first event installs the defaults, INFO and above to stdout.
TEST(LogDeathTest, TargetsWorkBeforeAnyInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("SPDLOG_LEVEL");
        setenv("NO_COLOR", "1", 1);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests match what goes to stderr
        const logging::Target target("early::bird");
        target.info("before install", field("n", 1));
        std::exit(target.enabled(Level::Debug) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "Z  INFO early::bird: before install n=1");
}

}  // namespace
