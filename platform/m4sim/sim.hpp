// The simulator: the coprocessor's remoteproc files and its firmware's end of the RPMsg serial
// device, under a platform root, served from a single-threaded poll loop.
//
// Remoteproc. ROOT/sys/class/remoteproc/remoteproc0/state is watched (inotify, a write being
// closed). Its text is matched by prefix, because "stop" is written over "running" without
// truncation ("stopning"):
//   - "start": the firmware named by ROOT/sys/class/remoteproc/remoteproc0/firmware must be a
//     regular file in the directory named by ROOT/sys/module/firmware_class/parameters/path
//     (a plain path, taken under ROOT) or in ROOT/lib/firmware. If it is, a pty is opened in raw
//     mode, "running" is written into the state file and then ROOT/dev/ttyRPMSG0 is linked to the
//     pty's slave (unless `device off`). If it is not, the state goes back to "offline". A start
//     while running leaves the running firmware alone.
//   - "stop": whatever the device still holds is read (up to 20 ms of quiet), the pty is closed,
//     the link removed and "offline" written.
//   - anything else is logged and left as it is.
// The simulator's own writes replace the state file (a new file renamed over it), so they are not
// taken for commands.
//
// Frames. What the link writes into the device is split into value frames (little-endian
// u32 data length, u16 index, u8 subindex, then the value bytes); every frame is recorded with
// its exact bytes. A data length above 255 cannot come from the link: the bytes from there up to
// what was read so far are recorded as one bad entry and the split starts over.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_socket.hpp"

namespace m4sim {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxControlLine = 1024 * 1024;  // a longer line is refused

struct Options {
  std::string root;     // the platform root; no trailing slash
  std::string control;  // the control socket's path
};

using ControlConnection = platform::LineConnection;

// One recorded entry: a whole frame, or (bad) bytes that could not be a frame.
struct Received {
  std::string bytes;
  bool bad = false;
};

class Simulator {
 public:
  Simulator() = default;
  ~Simulator();  // closes everything, removes the control socket and the device link
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Lays out what is missing of the platform tree, brings the firmware to "offline" and listens
  // on the control socket; on failure, what went wrong.
  std::optional<std::string> open(const Options& options);

  // Serves until SIGTERM or SIGINT; the caller blocks both beforehand. Returns the exit status.
  int run();

 private:
  // remoteproc
  void on_state_written();
  void on_file_written(std::string_view name);
  void start_firmware(std::string_view text);
  void stop_firmware(std::string_view text);
  std::optional<std::string> firmware_file() const;
  std::optional<std::string> open_pty();
  void close_pty();
  std::optional<std::string> write_state(std::string_view text);
  void link_device();
  void unlink_device();
  void event(std::string text);

  // the device
  void read_device();
  std::size_t unread_bytes() const;  // what waits in the device for read_device
  void split_frames();
  void write_device();

  // control
  void accept_control();
  void read_control(ControlConnection& conn);
  void write_control(ControlConnection& conn);
  std::string execute(std::string_view line);

  std::string path(std::string_view absolute) const {
    return options_.root + std::string(absolute);
  }

  Options options_;
  int signal_fd_ = -1;
  int inotify_fd_ = -1;
  int watch_remoteproc_ = -1;
  int watch_parameters_ = -1;
  int listen_fd_ = -1;
  std::map<std::uint64_t, ControlConnection> connections_;
  std::uint64_t next_id_ = 1;

  bool running_ = false;    // the firmware runs
  bool device_on_ = true;   // `device on|off`: link the device when the firmware starts
  int master_fd_ = -1;      // the pty's master, while running and not hung up
  int slave_fd_ = -1;       // kept open so the master never sees its last slave go
  std::string slave_name_;  // /dev/pts/N
  bool linked_ = false;     // ROOT/dev/ttyRPMSG0 is ours
  bool stalled_ = false;    // the device is not read
  std::optional<std::uint32_t> pause_on_;  // stall after a device-control frame of this value
  std::string input_;                      // device bytes not yet split into frames
  std::string output_;  // bytes queued for the device, written from output_at_ on
  std::size_t output_at_ = 0;
  std::vector<Received> received_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t bad_ = 0;
  std::uint64_t starts_ = 0;
  std::vector<std::string> events_;
};

}  // namespace m4sim
