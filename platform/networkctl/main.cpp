// networkctl status IFACE --json=pretty, answered from files under the platform root, for a
// machine without the network service. Everything lives in $PLATFORM_ROOT/run/networkctl/:
//
//   IFACE.json   the document to print on standard output, as it is; exit status 0.
//                Missing: `Interface "IFACE" not found.` on standard error, exit status 1.
//   IFACE.exit   optional, a decimal status N other than 0: "networkctl: failing with status N"
//                on standard error and exit status N, nothing on standard output.
//   IFACE.delay  optional, seconds (fractions allowed) to wait before answering.
//   calls        one line appended per run: the arguments joined by " ", a TAB, and how standard
//                input was connected: "stdin=null" (/dev/null), "stdin=closed" or "stdin=other".
//
// Any other argument list is refused with exit status 2 (and still recorded in `calls`).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "common/platform_root.hpp"

namespace {

const std::string& state_dir() {
  static const std::string dir = common::platform_path("/run/networkctl");
  return dir;
}

// The whole file, or nothing when it cannot be opened.
bool read_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

const char* stdin_kind() {
  struct stat in {
  }, null{};
  if (::fstat(STDIN_FILENO, &in) != 0) return "closed";
  if (::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev)
    return "null";
  return "other";
}

void record_call(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line.append(argv[i]);
  }
  line.append("\tstdin=").append(stdin_kind()).push_back('\n');
  // One write of the whole line in append mode, so concurrent runs never interleave.
  const int fd =
      ::open((state_dir() + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  record_call(argc, argv);
  if (argc != 4 || std::string_view(argv[1]) != "status" ||
      std::string_view(argv[3]) != "--json=pretty" || argv[2][0] == '\0' ||
      std::string_view(argv[2]).find('/') != std::string_view::npos) {
    std::fputs("networkctl: only status IFACE --json=pretty is served\n", stderr);
    return 2;
  }
  const std::string base = state_dir() + "/" + argv[2];

  std::string text;
  if (read_file(base + ".delay", text)) {
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  text.clear();
  if (read_file(base + ".exit", text)) {
    const int status = std::atoi(text.c_str());
    if (status != 0) {
      std::fprintf(stderr, "networkctl: failing with status %d\n", status);
      return status;
    }
  }
  text.clear();
  if (!read_file(base + ".json", text)) {
    std::fprintf(stderr, "Interface \"%s\" not found.\n", argv[2]);
    return 1;
  }
  return write_all(STDOUT_FILENO, text) ? 0 : 1;
}
