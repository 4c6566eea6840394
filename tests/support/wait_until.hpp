// Waiting for an effect in tests: the condition polled until it holds, with a deadline that only
// costs time when the code under test is broken. Header-only, for unit tests as well.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `condition` every `poll` until it holds (true) or `timeout` passes (false); the condition
// is checked once more at the deadline.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace testsupport
