// What the CAN benchmarks share: the cores of the hub, the receiver and the sender, a thread's CPU
// time, and waiting for the hub to count a bus's device members.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/can_hub.hpp"

namespace bench {

// The three cores of the hub, the receiver and the sender, each of its own, from the cores this
// process was given (taskset's mask, or the whole machine); none when it has fewer than three.
struct Placement {
  Placement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    if (cores.size() < 3) return;
    hub = cores[cores.size() - 1];
    receiver = cores[cores.size() - 2];
    sender = cores[cores.size() - 3];
  }

  bool isolated() const { return hub >= 0; }

  // `tid` (0: the calling thread) onto `core`; nothing when not isolated.
  static void pin(pid_t tid, int core) {
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (sched_setaffinity(tid, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }

  void describe() const {
    if (isolated())
      std::printf("placement: hub on core %d, receiver on core %d, sender on core %d\n", hub,
                  receiver, sender);
    else
      std::printf("placement: not isolated (fewer than 3 cores allowed)\n");
  }

  int hub = -1;
  int receiver = -1;
  int sender = -1;
};

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Until the hub counts `count` device members on `bus`; false after 5 s.
inline bool wait_for_devices(const testsupport::CanHub& hub, std::string_view bus, int count) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(5);
  for (;;) {
    if (hub.state(bus).at("devices") == std::to_string(count)) return true;
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

}  // namespace bench
