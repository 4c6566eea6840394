// Waiting for an effect in unit tests: the condition polled until it holds, with a deadline that
// only costs time when the code under test is broken.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace unit {

// Polls `condition` every `poll` until it holds (true) or `timeout` passes (false); the condition
// is checked once more at the deadline.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace unit
