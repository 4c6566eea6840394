// A child program run to completion for its standard output: started with posix_spawnp and a
// fixed argument vector (never through a shell), standard input from /dev/null, standard error
// inherited, killed and reaped once its time is up or its output grows too large.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace keyhooks {

struct ChildLimits {
  std::chrono::milliseconds time{5000};
  std::size_t output_bytes = 1 << 20;
};

enum class ChildFailure : unsigned char {
  NotStarted,  // spawn failed, or the child vanished (reaped by someone else)
  TimedOut,    // killed after the time limit
  TooMuchOutput,
  Failed,  // exited unsuccessfully or was killed by a signal: see status
};

struct ChildError {
  ChildFailure failure = ChildFailure::NotStarted;
  std::string status;  // "exit status: 1" or "signal: 9 (SIGKILL)" for Failed
};

// Runs argv[0] (looked up on PATH) with `argv` and gives what it wrote to standard output when
// it exited with status 0. Waits without holding anything of the caller's.
common::Result<std::string, ChildError> run_child(const std::vector<std::string>& argv,
                                                  const ChildLimits& limits = {});

}  // namespace keyhooks
