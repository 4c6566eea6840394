// The CPU time a process and each of its threads have used, as the kernel accounts it: utime +
// stime of /proc/<pid>/stat and /proc/<pid>/task/<tid>/stat, each thread with its name from comm
// and the number of times it went to sleep (voluntary_ctxt_switches of its status).
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// utime + stime of the stat file at `path`, in seconds; nothing when it cannot be read (the
// process or thread has ended).
inline std::optional<double> stat_cpu_seconds(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  // Fields 3 (state) to 13 come first; utime is 14 and stime 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The whole process, its ended threads included: its CPU clock (to the nanosecond), or the
// kernel's tick count where that clock cannot be read; 0 when neither can.
inline double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat").value_or(0.0);
}

struct ThreadCpu {
  pid_t tid = 0;
  std::string name;  // comm
  double seconds = 0;
  unsigned long long sleeps = 0;
};

// Every thread of `pid` that can still be read.
inline std::vector<ThreadCpu> threads_cpu(pid_t pid) {
  std::vector<ThreadCpu> threads;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto seconds = stat_cpu_seconds(entry.path() / "stat");
    if (!seconds) continue;
    ThreadCpu thread;
    thread.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, thread.name);
    thread.seconds = *seconds;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        thread.sleeps = std::stoull(line.substr(line.find(':') + 1));
    threads.push_back(std::move(thread));
  }
  return threads;
}

}  // namespace bench
