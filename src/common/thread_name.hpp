// Names the calling thread, so that top -H and /proc/<pid>/task/*/comm show whose CPU it is.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The kernel keeps at most 15 bytes of a thread's name: a longer one is cut there.
inline void name_this_thread(std::string_view name) noexcept {
  char buffer[16] = {};
  name.copy(buffer, sizeof buffer - 1);
  pthread_setname_np(pthread_self(), buffer);
}

// "<base>-<index>", cut so that the index always stays whole.
inline std::string indexed_thread_name(std::string_view base, std::size_t index) {
  std::string suffix = "-" + std::to_string(index);
  const std::size_t room = suffix.size() < 15 ? 15 - suffix.size() : 0;
  return std::string(base.substr(0, room)) + suffix;
}

}  // namespace common
