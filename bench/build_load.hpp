// A build beside a benchmark: the project's own sources compiled over and over at the lowest
// priority on every core the benchmark may use, as when scripts/test.sh builds its sanitized tree
// beside the integration tests. The compile commands come from the benchmark tree's
// compile_commands.json, outputs go to /dev/null, and no compiler cache answers for them.
// Dropping it ends every compiler it started.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

class BuildLoad {
 public:
  // `compile_commands`: a compile_commands.json; `list`: where the shell commands are written.
  BuildLoad(const std::string& compile_commands, const std::string& list) {
    std::ifstream in(compile_commands);
    if (!in) throw std::runtime_error("cannot read " + compile_commands);
    const auto entries = nlohmann::json::parse(in);
    std::ofstream out(list);
    std::size_t commands = 0;
    for (const auto& entry : entries) {
      const std::string file = entry.value("file", "");
      if (!file.ends_with(".cpp") && !file.ends_with(".c")) continue;
      std::string command = entry.value("command", "");
      const auto output = command.find(" -o ");
      if (command.empty() || output == std::string::npos) continue;
      const auto end = command.find(' ', output + 4);
      command.replace(output + 4, end == std::string::npos ? std::string::npos : end - output - 4,
                      "/dev/null");
      out << "cd '" << entry.value("directory", "/") << "' && " << command << "\n";
      ++commands;
    }
    out.close();
    if (commands == 0) throw std::runtime_error("no compile commands in " + compile_commands);
    // One shell per core, each running the commands in a random order, for ever.
    const std::string loop =
        "while :; do shuf '" + list +
        "' | while IFS= read -r c; do sh -c \"$c\" >/dev/null 2>&1; done; done";
    cpu_set_t given;
    const int cores = sched_getaffinity(0, sizeof given, &given) == 0 ? CPU_COUNT(&given) : 1;
    for (int i = 0; i < std::max(cores, 1); ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        ::setpgid(0, 0);
        if (::nice(19) == -1) _exit(126);
        ::setenv("CCACHE_DISABLE", "1", 1);
        ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      ::setpgid(pid, pid);
      groups_.push_back(pid);
    }
  }
  ~BuildLoad() {
    for (const pid_t group : groups_) ::kill(-group, SIGKILL);
    for (const pid_t group : groups_) ::waitpid(group, nullptr, 0);
  }
  BuildLoad(const BuildLoad&) = delete;
  BuildLoad& operator=(const BuildLoad&) = delete;

 private:
  std::vector<pid_t> groups_;
};

}  // namespace bench
