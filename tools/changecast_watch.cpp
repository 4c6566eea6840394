// Follows value changes of dictionary objects: subscribes to the given keys on the
// change-notification socket and prints one line per accepted write.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "changecast/protocol.hpp"

namespace {

constexpr const char* kUsage =
    "usage: changecast_watch KEY...\n"
    "  Subscribes to the dictionary objects KEY... on the change-notification socket\n"
    "  (/tmp/changecast.sock, or the path in CHANGECAST_SOCKET) and prints one line per\n"
    "  accepted write: KEY [SUBINDEX] VALUE.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* path = std::getenv("CHANGECAST_SOCKET");
  if (!path) path = changecast::kSocketPath;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror(path);
    return 1;
  }

  std::string request;
  odstore::Encoder e(request);
  e.length(static_cast<std::size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) e.string(argv[i]);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::perror("write");
    return 1;
  }

  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      auto result = changecast::decode_batch(buffer);
      if (std::holds_alternative<changecast::NeedMore>(result)) break;
      if (auto* bad = std::get_if<changecast::ProtocolError>(&result)) {
        std::fprintf(stderr, "bad batch: %s\n", odstore::decode_error_text(bad->error).data());
        return 1;
      }
      for (const auto& r : std::get<std::vector<odstore::Notification>>(result))
        std::printf("%s [%u] %s\n", r.key.c_str(), r.subindex,
                    odstore::debug_string(r.value).c_str());
      std::fflush(stdout);
    }
  }
  std::fprintf(stderr, "connection closed\n");
  return 0;
}
