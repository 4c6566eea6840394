// The coprocessor simulator for tests: the platform tree it plays in, an m4sim process under that
// root, and its control socket (see platform/m4sim/main.cpp for the control lines).
//
// Typical use with a server that loads the coprocessor link:
//   lay_out_platform_tree(root);                  // remoteproc files, firmware, dev/
//   M4Sim sim({.root = root});                    // waits for "ready"
//   ... START_M4 on the server ...
//   auto frames = sim.wait_frames(n);             // the exact bytes the link wrote
//   sim.send(encode_m4_frame(0x2001, 4, "\x05")); // a frame towards the link
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in.hpp"

namespace testsupport {

// The fixed platform paths under a root, as the coprocessor link opens them.
struct PlatformPaths {
  std::string root;
  std::string remoteproc_dir() const { return root + "/sys/class/remoteproc/remoteproc0"; }
  std::string state_file() const { return remoteproc_dir() + "/state"; }
  std::string firmware_name_file() const { return remoteproc_dir() + "/firmware"; }
  std::string search_path_file() const {
    return root + "/sys/module/firmware_class/parameters/path";
  }
  std::string firmware_file() const { return root + "/lib/firmware/firmware.elf"; }
  std::string device() const { return root + "/dev/ttyRPMSG0"; }
};

struct PlatformTreeOptions {
  bool firmware = true;           // lib/firmware/firmware.elf exists
  std::string state = "offline";  // initial text of the remoteproc state file
};

// Creates (or resets) the coprocessor's part of a platform tree under `root`: the remoteproc
// state file (text as given), an empty firmware name file, an empty firmware search path,
// lib/firmware/firmware.elf (unless told not to) and dev/ without a device. Throws on failure.
PlatformPaths lay_out_platform_tree(const std::string& root, PlatformTreeOptions options = {});

// Path of the m4sim program of this build.
std::string m4sim_path();

// A frame as the link and the firmware exchange them: u32 data length, u16 index, u8 subindex
// (little-endian), then `value`.
std::string encode_m4_frame(std::uint16_t index, std::uint8_t subindex, std::string_view value);
std::string to_hex(std::string_view bytes);  // lower-case, no separators
std::string from_hex(std::string_view hex);  // throws std::invalid_argument

// One entry of the simulator's record: a frame's bytes, or bytes that were not a frame.
struct M4Entry {
  std::string bytes;
  bool bad = false;
  std::string hex() const { return to_hex(bytes); }
  bool operator==(const M4Entry&) const = default;
};

struct M4SimOptions {
  std::string root{};     // the platform root (laid out beforehand, or the simulator adds the rest)
  std::string control{};  // empty: root + "/m4sim.sock"
  std::string executable = m4sim_path();
  std::chrono::milliseconds start_timeout{5000};  // until it prints "ready"
};

// The simulator's process: stop(), pid() and output() as StandIn has them.
class M4Sim : public StandIn {
 public:
  using Options = M4SimOptions;

  // Starts the simulator and waits for "ready"; throws std::runtime_error with its output.
  explicit M4Sim(Options options);

  const std::string& control_path() const { return options_.control; }
  PlatformPaths paths() const { return {options_.root}; }

  // One control line: the reply lines, the last one "ok" or "error ...".
  std::vector<std::string> command(std::string_view line) const;
  // The same, throwing std::runtime_error unless the reply ends in "ok"; the lines before it.
  std::vector<std::string> checked(std::string_view line) const;

  // `state` as key -> value (firmware, device, linked, stalled, pause_on, frames, bad, read,
  // unread, written, pending, starts).
  std::map<std::string, std::string> state() const;
  std::vector<M4Entry> frames(std::size_t from = 0) const;
  // The record once it holds at least `count` entries; what it holds at the timeout otherwise.
  std::vector<M4Entry> wait_frames(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until `state` shows `key` = `value`; false on timeout.
  bool wait_state(std::string_view key, std::string_view value,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<std::string> events() const;  // without the "N " numbers
  void clear() const { checked("clear"); }
  void send(std::string_view bytes, std::uint64_t times = 1) const;
  void stall() const { checked("stall"); }
  void resume() const { checked("resume"); }
  void pause_on(std::uint32_t value) const;
  void hangup() const { checked("hangup"); }
  void device(bool on) const { checked(on ? "device on" : "device off"); }

 private:
  Options options_;
};

}  // namespace testsupport
