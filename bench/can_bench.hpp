// What the CAN benchmarks share: the cores of the hub, the receiver and the sender, a thread's CPU
// time, a batch of frames for sendmmsg(2), waiting for the hub to count a bus's device members,
// and ending the program when something cannot be done.
#pragma once

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/can_hub.hpp"

namespace bench {

// Prints "<program>: <what>" and ends the program with status 1.
[[noreturn]] inline void fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// The cores this process was given (taskset's mask, or the whole machine), in ascending order;
// none when they cannot be read.
inline std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// The three cores of the hub, the receiver and the sender, each of its own, from the highest of
// allowed_cores(); none when there are fewer than three.
struct Placement {
  Placement() {
    const std::vector<int> cores = allowed_cores();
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

// The calling thread on `core` while this lives, so that the threads it starts meanwhile inherit
// the core; its own cores again afterwards. Nothing changes when `core` is not a core.
class OnCore {
 public:
  explicit OnCore(int core) {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof saved_, &saved_);
    Placement::pin(0, core);
  }
  ~OnCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OnCore(const OnCore&) = delete;
  OnCore& operator=(const OnCore&) = delete;

 private:
  cpu_set_t saved_;
};

// kBatchFrames packets for one sendmmsg(2): `cycle` over and over, so that every batch starts
// where the cycle starts.
class FrameBatch {
 public:
  static constexpr unsigned kBatchFrames = 32;

  explicit FrameBatch(std::span<const testsupport::RawCanFrame> cycle) {
    for (unsigned i = 0; i < kBatchFrames; ++i) {
      packets_[i] = cycle[i % cycle.size()].encode();
      iov_[i] = {packets_[i].data(), packets_[i].size()};
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;

  // One sendmmsg(2) of the batch on `fd`: what it returned.
  int send_once(int fd) { return ::sendmmsg(fd, messages_.data(), kBatchFrames, MSG_NOSIGNAL); }

  // The whole batch on `fd`, however many calls it takes; false (with perror) on an error.
  bool send_all(int fd) {
    for (unsigned done = 0; done < kBatchFrames;) {
      const int n = ::sendmmsg(fd, messages_.data() + done, kBatchFrames - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("sendmmsg");
        return false;
      }
      done += static_cast<unsigned>(n);
    }
    return true;
  }

 private:
  std::array<std::string, kBatchFrames> packets_;
  std::array<iovec, kBatchFrames> iov_{};
  std::array<mmsghdr, kBatchFrames> messages_{};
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
