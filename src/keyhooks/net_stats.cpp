// The traffic counters of lan1, lan2 and usb0: each read takes the kernel's current total of one
// counter; an interface that is gone reads 0.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>

#include "common/platform_root.hpp"
#include "dotted.hpp"
#include "families.hpp"
#include "file_io.hpp"
#include "registration.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::net_stats"};

struct StatusObject {
  std::string_view key;
  std::string_view interface;
};
constexpr std::array<StatusObject, 3> kObjects{{
    {"Ethernet/Device/Ethernet 1 Status", "lan1"},
    {"Ethernet/Device/Ethernet 2 Status", "lan2"},
    {"Ethernet/USB/Ethernet 1 Status", "usb0"},
}};
// Subindices 1 to 4.
constexpr std::array<std::string_view, 4> kCounters{"rx_errors", "tx_errors", "rx_bytes",
                                                    "tx_bytes"};  // each a C string too

// The statistics directory of each interface, kept open so that a read opens one name in it
// (NetworkCounters). A directory that went away with its interface is opened again by the read
// that finds it gone, so an interface that comes back is seen again.
class NetworkCounters {
 public:
  std::uint64_t read(std::size_t object, std::size_t counter) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (dirs_[object] < 0 || attempt == 1) reopen(object);
      if (dirs_[object] < 0) return 0;
      const int fd = ::openat(dirs_[object], kCounters[counter].data(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[64];
      const ssize_t n = ::read(fd, text, sizeof text);
      ::close(fd);
      if (n <= 0) return 0;
      const std::string_view digits = trim(std::string_view(text, static_cast<std::size_t>(n)));
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
    }
    return 0;
  }

 private:
  void reopen(std::size_t object) {
    if (dirs_[object] >= 0) ::close(dirs_[object]);
    const std::string dir = common::platform_path(
        "/sys/class/net/" + std::string(kObjects[object].interface) + "/statistics");
    dirs_[object] = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  std::mutex mutex_;
  std::array<int, 3> dirs_{-1, -1, -1};
};

std::uint64_t ethernet_counter(std::size_t object, std::size_t counter) {
  static NetworkCounters counters;
  return counters.read(object, counter);
}

}  // namespace

void install_net_stats() {
  // Each interface's object on its own: one that is missing (a USB device not plugged in) keeps
  // its stored values and leaves the others counting.
  for (std::size_t o = 0; o < kObjects.size(); ++o) {
    if (!path_exists(
            common::platform_path("/sys/class/net/" + std::string(kObjects[o].interface)))) {
      kLog.error("Network interface " + std::string(kObjects[o].interface) +
                 " does not exist, skipping callback registration");
      continue;
    }
    with_object_to_register(kLog, "key", kObjects[o].key, [&](odstore::DictionaryObject& object) {
      for (std::size_t c = 0; c < kCounters.size(); ++c)
        register_get_callback(object, kObjects[o].key, static_cast<std::uint8_t>(c + 1), [o, c] {
          return common::Result<odstore::SubindexValue, std::string>(
              odstore::SubindexValue(ethernet_counter(o, c)));
        });
    });
  }
}

}  // namespace keyhooks
