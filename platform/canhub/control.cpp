// What the hub does with link requests and admin commands: link state, bit timing, bus-off.
#include <cerrno>
#include <sstream>
#include <variant>

#include "hub.hpp"

namespace canhub {

namespace {

// Bit-timing requests above this bitrate are refused with -EINVAL.
constexpr std::uint32_t kMaxBitrate = 1'000'000;   // classic CAN
// The sample point must be below this, that is below 100.0 %; 875 stands for 87.5 %.
constexpr std::uint32_t kSamplePointScale = 1000;  // tenths of a percent

// Turns pairs of hex digits into bytes, in either case: "0aFF" gives the bytes 0x0a and 0xff. Any
// odd length or non-hex character gives nullopt, and an empty input gives an empty string.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

// A stopped bus reports "stopped" even if its bus_off flag is still set.
const char* can_state(const Bus& bus) {
  if (!bus.up) return "stopped";
  return bus.bus_off ? "bus-off" : "error-active";
}

}  // namespace

// Linear search by name; the first match wins, and null means no bus has that name.
Bus* Hub::find_bus(std::string_view name) {
  for (auto& bus : buses_) {
    if (bus.name == name) return &bus;
  }
  return nullptr;
}

// Opening or closing the link resets the controller: it comes back error-active.
void Hub::set_link(Bus& bus, bool up) {
  // An unchanged state is a no-op, so an "up" on a bus that is already up keeps its bus-off state
  // and any pending restart.
  if (bus.up == up) return;
  bus.up = up;
  bus.bus_off = false;
  bus.restart_at.reset();
}

// With restart_ms 0 the bus stays bus-off until its link is reset. Otherwise run_timers clears the
// flag once restart_at passes, e.g. about 100 ms later for restart_ms 100.
void Hub::enter_bus_off(Bus& bus) {
  bus.bus_off = true;
  bus.restart_at.reset();
  if (bus.restart_ms != 0)
    bus.restart_at = Clock::now() + std::chrono::milliseconds(bus.restart_ms);
}

// Builds the log subject and text first, then applies the request, and returns 0 or a negative
// errno for the reply. Every call adds exactly one log line, failures included.
int Hub::answer_link_request(const LinkRequest& request) {
  std::string subject;
  std::string what;
  int result = 0;
  Bus* bus = nullptr;
  if (request.kind == LinkRequestKind::malformed) {
    subject = "?";
    what = "invalid";
    result = -EINVAL;
  } else {
    for (auto& candidate : buses_) {
      // Index 0 or below matches no bus and ends in -ENODEV; open gives the buses the distinct
      // indices 1, 2 and so on.
      if (request.index > 0 && candidate.index == static_cast<std::uint32_t>(request.index)) {
        bus = &candidate;
      }
    }
    if (bus != nullptr) {
      subject = bus->name;
    } else {
      // An unknown index is logged as "#" and the number, e.g. "#7".
      subject = "#";
      subject += std::to_string(request.index);
    }
    switch (request.kind) {
      case LinkRequestKind::up:
        what = "up";
        break;
      case LinkRequestKind::down:
        what = "down";
        break;
      case LinkRequestKind::bittiming:
        what = "bittiming bitrate=" + std::to_string(request.bitrate) +
               " sample_point=" + std::to_string(request.sample_point);
        break;
      case LinkRequestKind::restart_ms:
        what = "restart-ms ms=" + std::to_string(request.restart_ms);
        break;
      case LinkRequestKind::nothing:
        what = "nothing";
        break;
      case LinkRequestKind::wrong_kind:
      case LinkRequestKind::malformed:
        what = "invalid";
        break;
      case LinkRequestKind::unsupported:
        what = "unsupported";
        break;
    }
  }

  // In the kernel's order: the message, the device, the link type, the device's state, values.
  if (request.kind != LinkRequestKind::malformed) {
    if (bus == nullptr) {
      result = -ENODEV;
    } else {
      switch (request.kind) {
        case LinkRequestKind::up:
          // A CAN controller will not open without a bit timing.
          if (!bus->up && bus->bitrate == 0) {
            result = -EINVAL;
          } else {
            set_link(*bus, true);
          }
          break;
        case LinkRequestKind::down:
          set_link(*bus, false);
          break;
        case LinkRequestKind::bittiming:
          // Timing and restart time change only while the link is down. For example, 500000 with
          // 875 is accepted, while 500000 with 1000 gets -EINVAL.
          if (bus->up) {
            result = -EBUSY;
          } else if (request.bitrate == 0 || request.bitrate > kMaxBitrate ||
                     request.sample_point >= kSamplePointScale) {
            result = -EINVAL;
          } else {
            bus->bitrate = request.bitrate;
            bus->sample_point = request.sample_point;
          }
          break;
        case LinkRequestKind::restart_ms:
          if (bus->up) {
            result = -EBUSY;
          } else {
            bus->restart_ms = request.restart_ms;
          }
          break;
        case LinkRequestKind::nothing:
          break;
        case LinkRequestKind::wrong_kind:
        case LinkRequestKind::malformed:
          result = -EINVAL;
          break;
        case LinkRequestKind::unsupported:
          result = -EOPNOTSUPP;
          break;
      }
    }
  }
  // Log entries are numbered from 1, e.g. "3 can0 up -> 0".
  log_.push_back(std::to_string(log_.size() + 1) + " " + subject + " " + what + " -> " +
                 std::to_string(result));
  return result;
}

// Runs one admin line and returns its reply: output lines ending in "ok", or a single "error ..."
// line.
std::string Hub::execute(std::string_view line) {
  const auto words = platform::split_words(line);
  if (words.empty()) return "error empty command\n";
  const std::string_view command = words[0];
  // Requires exactly argc words after the command and a known bus in the first one; the result is
  // either the bus or the error text.
  const auto bus_argument = [&](std::size_t argc) -> std::variant<Bus*, std::string> {
    if (words.size() != argc + 1) {
      return "error " + std::string(command) + " takes " + std::to_string(argc) +
             (argc == 1 ? " argument\n" : " arguments\n");
    }
    Bus* bus = find_bus(words[1]);
    if (bus == nullptr) return "error unknown bus " + std::string(words[1]) + "\n";
    return bus;
  };

  if (command == "log") {
    if (words.size() != 1) return "error log takes no arguments\n";
    std::string out;
    for (const auto& entry : log_) out += entry + "\n";
    return out + "ok\n";
  }

  // inject and pace take a bus and one value, the others only a bus. Unknown commands are refused
  // before the argument count is checked.
  const std::size_t argc = command == "inject" || command == "pace" ? 2 : 1;
  if (command != "state" && command != "up" && command != "down" && command != "busoff" &&
      command != "inject" && command != "pace") {
    return "error unknown command " + std::string(command) + "\n";
  }
  auto found = bus_argument(argc);
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  Bus& bus = *std::get<Bus*>(found);
  // The bus's position in buses_, the same number connections keep in conn.bus.
  const auto bus_index = static_cast<std::size_t>(&bus - buses_.data());

  if (command == "state") {
    std::size_t devices = 0;
    std::size_t peers = 0;
    for (const auto& [id, conn] : connections_) {
      // Only open connections of this bus are counted.
      if (conn.closed || conn.bus != bus_index) continue;
      devices += conn.role == Role::device;
      peers += conn.role == Role::peer;
    }
    std::ostringstream out;
    out << "up=" << (bus.up ? 1 : 0) << " bitrate=" << bus.bitrate
        << " sample_point=" << bus.sample_point << " restart_ms=" << bus.restart_ms
        << " index=" << bus.index << " can_state=" << can_state(bus) << " dropped=" << bus.dropped
        << " gated=" << bus.gated << " overflow=" << bus.overflow
        << " paced=" << (bus.paced ? 1 : 0) << " devices=" << devices << " peers=" << peers
        << "\nok\n";
    return out.str();
  }
  if (command == "up" || command == "down") {
    set_link(bus, command == "up");
    return "ok\n";
  }
  if (command == "busoff") {
    if (!bus.up) return "error " + bus.name + " is down\n";
    enter_bus_off(bus);
    return "ok\n";
  }
  if (command == "inject") {
    // Injected bytes go straight to every open device connection of the bus, without the frame
    // checks, gating or pacing of receive_frame.
    const auto bytes = decode_hex(words[2]);
    if (!bytes) return "error not an even number of hex digits: " + std::string(words[2]) + "\n";
    std::size_t delivered = 0;
    for (auto& [id, conn] : connections_) {
      if (conn.closed || conn.role != Role::device || conn.bus != bus_index) continue;
      queue_packet(conn, *bytes, &bus);
      // Counts the connections still open after queueing, including ones whose full queue lost the
      // packet.
      delivered += !conn.closed;
    }
    return "delivered=" + std::to_string(delivered) + "\nok\n";
  }
  // pace
  if (words[2] == "on") {
    bus.paced = true;
  } else if (words[2] == "off") {
    bus.paced = false;
    // Turning pacing off delivers everything still on the wire at once and resets the wire's free
    // time.
    flush_wire(bus);
  } else {
    return "error pace takes on or off\n";
  }
  return "ok\n";
}

}  // namespace canhub
