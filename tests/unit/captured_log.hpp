// Captures what the log facade writes to standard output while it lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.hpp"

namespace unit {

// Captures the log lines written while it lives, as "LEVEL target: message" without the time.
class CapturedLog {
 public:
  explicit CapturedLog(std::string directives = "regrelay=debug") {
    testing::internal::CaptureStdout();
    // Installed after stdout is redirected, so the sink sees no terminal and writes no colours.
    logging::install(
        {.default_level = logging::Level::Info, .filter_env = "", .directives = directives});
  }
  ~CapturedLog() { lines(); }

  const std::vector<std::string>& lines() {
    if (capturing_) {
      capturing_ = false;
      std::fflush(stdout);
      std::istringstream in(testing::internal::GetCapturedStdout());
      for (std::string line; std::getline(in, line);) {
        const auto stamp_end = line.find("Z ");
        std::string rest = stamp_end == std::string::npos ? line : line.substr(stamp_end + 2);
        rest.erase(0, rest.find_first_not_of(' '));
        lines_.push_back(std::move(rest));
      }
    }
    return lines_;
  }
  // The lines of one target only.
  std::vector<std::string> lines_of(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(fmt::format(" {}: ", target)) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  bool capturing_ = true;
  std::vector<std::string> lines_;
};

}  // namespace unit
