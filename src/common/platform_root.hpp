// Fixed platform paths (/sys, /proc, /dev/mem, /dev/ttyRPMSG0, /etc/..., /boot/extlinux) are
// opened under the directory that PLATFORM_ROOT names, so the same code runs on the device (no
// root) and on a stand-in tree. Texts shown to people keep the plain paths; only what is opened
// goes through platform_path().
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace common {

// The root without a trailing slash: "" when PLATFORM_ROOT is unset, empty or "/". Read once per
// process, on first use.
inline const std::string& platform_root() {
  static const std::string root = [] {
    const char* value = std::getenv("PLATFORM_ROOT");
    std::string text = value == nullptr ? std::string() : std::string(value);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  }();
  return root;
}

// `absolute` (a plain platform path, starting with '/') under the root.
inline std::string platform_path(std::string_view absolute) {
  std::string path = platform_root();
  path.append(absolute);
  return path;
}

}  // namespace common
