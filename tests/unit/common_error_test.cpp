// The report a daemon prints when its start-up fails: the message, then its causes, one alone
// indented, several numbered and aligned, continuation lines kept under their first line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "common/error/report.hpp"

namespace {

using common::Error;

// An error whose causes are `messages` after the first, outermost first.
Error chain_of(const std::vector<std::string>& messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) error = Error(*it, error);
  return error;
}

TEST(ErrorReport, MessageThenCauses) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  const std::vector<Case> cases{
      {{"Failed to read config"}, "Error: Failed to read config\n"},
      {{"Failed to read config", "No such file or directory (os error 2)"},
       "Error: Failed to read config\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"outer", "first line\nsecond line"},
       "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {{"outer", "a", "b\nb2", "c"},
       "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       b2\n    2: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::report(chain_of(c.chain)), c.report);

  // Numbers stay right-aligned once they take two digits.
  std::vector<std::string> eleven{"outer"};
  for (int i = 0; i < 11; ++i) eleven.push_back("cause");
  const std::string report = common::report(chain_of(eleven));
  EXPECT_NE(report.find("\n    9: cause\n   10: cause\n"), std::string::npos) << report;
  EXPECT_EQ(chain_of({"outer", "a", "b"}).chain(), "outer: a: b");
}

}  // namespace
