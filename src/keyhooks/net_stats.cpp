// The traffic counters of lan1, lan2 and usb0: each read takes the kernel's current total of one
// counter; an interface that is gone reads 0.
#include <array>
#include <charconv>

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
                                                    "tx_bytes"};

// The counter file of every (object, counter), opened as the platform has it.
const std::string& counter_path(std::size_t object, std::size_t counter) {
  static const auto paths = [] {
    std::array<std::array<std::string, 4>, 3> p;
    for (std::size_t o = 0; o < kObjects.size(); ++o)
      for (std::size_t c = 0; c < kCounters.size(); ++c)
        p[o][c] = common::platform_path("/sys/class/net/" + std::string(kObjects[o].interface) +
                                        "/statistics/" + std::string(kCounters[c]));
    return p;
  }();
  return paths[object][counter];
}

std::uint64_t ethernet_counter(std::size_t object, std::size_t counter) {
  auto text = read_text_file(counter_path(object, counter));
  if (!text) return 0;
  const std::string_view digits = trim(*text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

}  // namespace

void install_net_stats() {
  for (const auto& o : kObjects) {
    if (!path_exists(common::platform_path("/sys/class/net/" + std::string(o.interface)))) {
      kLog.error("Network interface " + std::string(o.interface) +
                 " does not exist, skipping callback registration");
      return;
    }
  }
  for (std::size_t o = 0; o < kObjects.size(); ++o) {
    with_object_to_register(kLog, "key", kObjects[o].key, [&](odstore::DictionaryObject& object) {
      for (std::size_t c = 0; c < kCounters.size(); ++c)
        register_get_callback(object, kObjects[o].key, static_cast<std::uint8_t>(c + 1),
                              [o, c] {
                                return odstore::Result<odstore::SubindexValue, std::string>(
                                    odstore::SubindexValue(ethernet_counter(o, c)));
                              });
    });
  }
}

}  // namespace keyhooks
