// The names of a process's threads, as top -H and /proc show them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace testsupport
