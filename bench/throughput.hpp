// Throughput of pipelined command streams from several client threads, and side-by-side
// comparison of a baseline workload with ours in alternating rounds.
#pragma once

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "redis_calls.hpp"

namespace bench {

// Appends the formatted command number `i` of one client to `out`.
using Workload = std::function<void(std::string& out, int client, std::uint64_t i)>;

struct Mode {
  const char* name;
  int clients;
  int depth;
};

// Whether a reply counts as the command accepted.
using ReplyCheck = std::function<bool(const redisReply*)>;

// Commands per second; any reply `accepted` refuses (by default, an error reply) fails the run.
inline double measure(const std::string& socket, const Mode& mode, const Workload& work,
                      double seconds, const ReplyCheck& accepted = {}) {
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < mode.clients; ++t) {
    threads.emplace_back([&, t] {
      redisContext* c = redisConnectUnix(socket.c_str());
      if (!c || c->err) {
        failed = true;
        ready++;
        return;
      }
      std::string buf;
      std::uint64_t i = static_cast<std::uint64_t>(t) << 40;
      ready++;
      while (!go) std::this_thread::yield();
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      std::uint64_t done = 0;
      while (std::chrono::steady_clock::now() < deadline && !failed) {
        // The whole pipeline goes to the client's buffer at once.
        buf.clear();
        for (int k = 0; k < mode.depth; ++k) work(buf, t, i++);
        redisAppendFormattedCommand(c, buf.data(), buf.size());
        for (int k = 0; k < mode.depth; ++k) {
          void* r = nullptr;
          if (redisGetReply(c, &r) != REDIS_OK || !r) {
            failed = true;
            break;
          }
          auto* reply = static_cast<redisReply*>(r);
          if (reply->type == REDIS_REPLY_ERROR) {
            std::fprintf(stderr, "error reply: %s\n", reply->str);
            failed = true;
          } else if (accepted && !accepted(reply)) {
            failed = true;
          }
          freeReplyObject(reply);
        }
        done += mode.depth;
      }
      total += done;
      redisFree(c);
    });
  }
  while (ready < mode.clients) std::this_thread::yield();
  go = true;
  for (auto& th : threads) th.join();
  if (failed) {
    std::fprintf(stderr, "benchmark run failed (%s)\n", mode.name);
    std::exit(1);
  }
  return static_cast<double>(total) / seconds;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PairResult {
  double baseline;
  double ours;
};

// The medians of `rounds` alternating runs of each; `ours_accepted` checks every reply to ours.
inline PairResult compare(const std::string& socket, const Mode& mode, const Workload& baseline,
                          const Workload& ours, double seconds, int rounds,
                          const ReplyCheck& ours_accepted = {}) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(measure(socket, mode, baseline, seconds));
    b.push_back(measure(socket, mode, ours, seconds, ours_accepted));
  }
  return {median(a), median(b)};
}

// The same formatted command every time.
inline Workload repeat(std::string formatted) {
  return [formatted = std::move(formatted)](std::string& out, int, std::uint64_t) {
    out += formatted;
  };
}

// SET of a new value every time: a counter per client, each client on its own key.
inline Workload set_counter() {
  return [](std::string& out, int client, std::uint64_t i) {
    char value[24];
    const int n = std::snprintf(value, sizeof value, "%u", static_cast<unsigned>(i));
    char key[16];
    const int kn = std::snprintf(key, sizeof key, "w%d", client);
    format_command(out, {"SET", std::string_view(key, kn), std::string_view(value, n)});
  };
}

}  // namespace bench
