// Follows value changes of dictionary objects: subscribes to the given keys on the
// change-notification socket and prints one line per accepted write. The socket answers nothing
// to a subscription, so the keys are first looked up on the Redis server, and those that name no
// dictionary object are reported; when none is left to follow, the tool ends.
#include <hiredis/hiredis.h>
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
    "usage: changecast_watch [--] KEY...\n"
    "  Subscribes to the dictionary objects KEY... on the change-notification socket\n"
    "  (/tmp/changecast.sock, or the path in CHANGECAST_SOCKET) and prints one line per\n"
    "  accepted write: KEY [SUBINDEX] VALUE. Keys that name no dictionary object on the\n"
    "  Redis server (/tmp/redis.sock, or the path in REDIS_SOCKET) are reported first; when\n"
    "  that leaves no key to follow, it ends with exit status 1.\n"
    "  A key that starts with '-' follows '--'.\n";

// The type name the server gives a dictionary object.
constexpr std::string_view kObjectType = "IndexType";

const char* socket_path(const char* variable, const char* fallback) {
  const char* path = std::getenv(variable);
  return path && *path ? path : fallback;
}

// Looks each key up on the Redis server and reports, on standard error, those that hold no
// dictionary object: the notification server skips them without a word to the client. Returns
// how many keys may be followed; a key that could not be checked counts.
std::size_t report_refused_keys(const std::vector<std::string>& keys) {
  const char* path = socket_path("REDIS_SOCKET", "/tmp/redis.sock");
  redisContext* c = redisConnectUnix(path);
  if (!c || c->err) {
    std::fprintf(stderr, "keys not checked: cannot connect to %s: %s\n", path,
                 c ? c->errstr : "no memory");
    if (c) redisFree(c);
    return keys.size();
  }
  std::size_t refused = 0;
  for (const auto& key : keys) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "TYPE %b", key.data(), key.size()));
    if (!reply) {
      std::fprintf(stderr, "keys not checked: %s\n", c->errstr);
      break;
    }
    if (reply->type == REDIS_REPLY_STATUS) {
      const std::string_view type(reply->str, reply->len);
      if (type == "none") {
        std::fprintf(stderr, "key '%s' does not exist: not followed\n", key.c_str());
        ++refused;
      } else if (type != kObjectType) {
        std::fprintf(stderr, "key '%s' has wrong datatype: not followed\n", key.c_str());
        ++refused;
      }
    } else {
      std::fprintf(stderr, "key '%s' not checked: %.*s\n", key.c_str(),
                   static_cast<int>(reply->len), reply->str ? reply->str : "");
    }
    freeReplyObject(reply);
  }
  redisFree(c);
  return keys.size() - refused;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> keys;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (options && arg.starts_with('-')) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      keys.emplace_back(arg);
    }
  }
  if (keys.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* path = socket_path("CHANGECAST_SOCKET", changecast::kSocketPath);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror(path);
    return 1;
  }

  if (report_refused_keys(keys) == 0) return 1;
  std::string request;
  odstore::Encoder e(request);
  e.length(keys.size());
  for (const auto& key : keys) e.string(key);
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
