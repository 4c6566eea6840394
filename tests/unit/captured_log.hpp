// Captures what the log facade writes to standard output while it lives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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
  // Waits until a line holding `text` has been written, while still capturing (the capture is a
  // file that standard output names meanwhile, and every line is flushed); false on timeout.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    if (!capturing_) {
      for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::ifstream captured("/proc/self/fd/1");
      std::ostringstream written;
      written << captured.rdbuf();
      if (written.str().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
