// Keeps the load generator off the core that runs the server's main thread. The benchmarks
// measure the server, and their own clients and subscribers (dozens of threads waking for every
// reply and notification) would otherwise be scheduled onto that core and slow it down in a way
// that has nothing to do with the code under test. Call keep_off_server_core() before starting a
// server (its other threads inherit the same cores as the benchmark) and give_core_to() after.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>

#include "proc_cpu.hpp"

namespace bench {

// The cores the benchmark was given (its affinity when it started, as `taskset` sets it): the
// first goes to the server's main thread, the others to everything else.
inline const cpu_set_t& given_cores() {
  static const cpu_set_t given = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      for (unsigned c = 0; c < std::thread::hardware_concurrency(); ++c) CPU_SET(c, &set);
    return set;
  }();
  return given;
}

inline unsigned server_core() {
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &given_cores())) return c;
  return 0;
}

// True when the benchmark has cores enough to set one aside.
inline bool can_isolate() {
  return CPU_COUNT(&given_cores()) >= 4;
}

// The given cores but the server's.
inline cpu_set_t other_cores() {
  cpu_set_t set = given_cores();
  CPU_CLR(server_core(), &set);
  return set;
}

inline void keep_off_server_core() {
  if (!can_isolate()) return;
  const cpu_set_t set = other_cores();
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Moves the server's main thread (its pid) onto the set-aside core.
inline void give_core_to(pid_t server_pid) {
  if (!can_isolate()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(server_core(), &set);
  if (sched_setaffinity(server_pid, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Moves every thread of the server but its main thread off the set-aside core: a thread the main
// thread starts (a module's own worker) inherits that core, and would compete with it there.
inline void move_threads_off_server_core(pid_t server_pid) {
  if (!can_isolate()) return;
  const cpu_set_t set = other_cores();
  const std::string tasks = "/proc/" + std::to_string(server_pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (tid != server_pid && sched_setaffinity(tid, sizeof set, &set) != 0)
      std::perror("sched_setaffinity");
  }
}

// ---- the serving side on two cores ----------------------------------------------------------
// The device has two cores for the server and both daemons. A benchmark confines its serving side
// (the server and the daemon, or the baseline) to the first two given cores and its clients to
// the others.

// True when the benchmark has cores enough for two serving cores and two for the clients.
inline bool can_confine() {
  return CPU_COUNT(&given_cores()) >= 4;
}

inline cpu_set_t serving_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (unsigned c = 0; c < CPU_SETSIZE && taken < 2; ++c)
    if (CPU_ISSET(c, &given_cores())) {
      CPU_SET(c, &set);
      ++taken;
    }
  return set;
}

inline cpu_set_t client_cores() {
  cpu_set_t set = given_cores();
  const cpu_set_t serving = serving_cores();
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &serving)) CPU_CLR(c, &set);
  return set;
}

// Puts every thread of process `pid` on `cores`.
inline void confine(pid_t pid, const cpu_set_t& cores) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (sched_setaffinity(tid, sizeof cores, &cores) != 0) std::perror("sched_setaffinity");
  }
}

// Puts the calling thread on `cores`.
inline void confine_this_thread(const cpu_set_t& cores) {
  if (sched_setaffinity(0, sizeof cores, &cores) != 0) std::perror("sched_setaffinity");
}

// The text of a core set, such as "2,3".
inline std::string cores_text(const cpu_set_t& cores) {
  std::string text;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &cores)) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text;
}

// ---- CPU spent ---------------------------------------------------------------------------------

// The CPU time of several processes together.
inline double processes_cpu_seconds(std::initializer_list<pid_t> pids) {
  double total = 0;
  for (const pid_t pid : pids) total += process_cpu_seconds(pid);
  return total;
}

inline void describe_placement() {
  if (can_isolate())
    std::printf("placement: the server's main thread on core %u, everything else elsewhere\n",
                server_core());
  else
    std::printf("placement: not isolated (fewer than 4 cores)\n");
}

}  // namespace bench
