// m4sim: stands in for the Cortex-M4 coprocessor of a device: its remoteproc files and the
// firmware's end of the RPMsg serial device, under a platform root (see sim.hpp).
//
//   m4sim --root ROOT [--control PATH]
//     Runs the simulator. Prints "ready" once the control socket listens (default ROOT/m4sim.sock);
//     SIGTERM or SIGINT ends it, removing the socket and the device link.
//   m4sim (--root ROOT | --control PATH) --command LINE
//     Sends one line to a running simulator and prints the reply; exits 0 when it ends in "ok".
//
// Control lines (reply lines, the last one "ok" or "error <text>"):
//   state              firmware=running|offline device=/dev/pts/N|- linked=0|1 stalled=0|1
//                      pause_on=0xXXXXXXXX|- frames=N bad=N read=N unread=N written=N pending=N
//                      starts=N (unread: bytes the link wrote that wait in the device)
//   frames [FROM]      the recorded entries from number FROM (0 first): "N HEX" for a frame,
//                      "N bad HEX" for bytes that were not one (too long, or cut off at a stop)
//   clear              forgets the recorded entries (numbers start at 0 again)
//   events             what the remoteproc files saw, in order: "N state 'TEXT' -> RESULT"
//                      (running FILE, running FILE (no device), no firmware, already running,
//                      offline, already offline, ignored), "N firmware 'TEXT'", "N path 'TEXT'",
//                      "N hangup", "N paused on 0xXXXXXXXX"
//   send HEX [TIMES]   queues the bytes (TIMES times) for the link to read; error without device
//   stall | resume     stops or resumes reading the device
//   pause-on VALUE|off stalls right after the next device-control frame (2002:1) carrying the
//                      Uint32 VALUE (hex); once
//   hangup             closes the pty (the link reads end of file) and removes the device link
//   device on|off      whether a firmware start links ROOT/dev/ttyRPMSG0 (default on)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control_socket.hpp"
#include "sim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: m4sim --root ROOT [--control PATH]\n"
    "       m4sim (--root ROOT | --control PATH) --command LINE\n"
    "  Plays the coprocessor's remoteproc and firmware under the platform root ROOT; the control\n"
    "  socket is ROOT/m4sim.sock unless --control names another.\n";

int send_command(const std::string& control, const std::string& line) {
  sockaddr_un address{};
  if (control.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "m4sim: control socket path too long\n");
    return 2;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, control.data(), control.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "m4sim: cannot connect to %s: %s\n", control.c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 2;
  }
  const std::string request = line + "\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "m4sim: send: %s\n", std::strerror(errno));
    ::close(fd);
    return 2;
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, n);
  ::close(fd);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return reply.ends_with("\nok\n") || reply == "ok\n" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string control;
  std::optional<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg != "--root" && arg != "--control" && arg != "--command") || i + 1 == argc) {
      std::fprintf(stderr, "m4sim: bad argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--root") root = value;
    if (arg == "--control") control = value;
    if (arg == "--command") command = value;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() && (control.empty() || !command)) {
    std::fprintf(stderr, "m4sim: --root is missing\n%s", kUsage);
    return 2;
  }
  if (control.empty()) control = root + "/m4sim.sock";
  if (command) return send_command(control, *command);
  if (root == "/") {
    std::fprintf(stderr, "m4sim: refusing to play remoteproc on the real /sys\n");
    return 2;
  }
  root = std::filesystem::absolute(root).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // Stop signals are read from a descriptor in the loop; a control client gone must not kill the
  // simulator.
  platform::block_stop_signals();

  m4sim::Simulator sim;
  if (const auto error = sim.open({.root = root, .control = control})) {
    std::fprintf(stderr, "m4sim: %s\n", error->c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  return sim.run();
}
