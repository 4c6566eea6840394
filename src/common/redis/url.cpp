// Server addresses: the daemons reach Redis over a Unix socket only.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/redis/connection.hpp"

namespace redis {

namespace {

// URL schemes compare without regard to case.
bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

odstore::Result<std::string, Error> parse_url(std::string_view url) {
  for (std::string_view scheme : {std::string_view("redis+unix://"), std::string_view("unix://")}) {
    if (!starts_with_scheme(url, scheme)) continue;
    const std::string_view path = url.substr(scheme.size());
    if (path.empty())
      return odstore::fail(Error{"missing socket path in \"" + std::string(url) + "\""});
    return std::string(path);
  }
  return odstore::fail(Error{"invalid URL scheme in \"" + std::string(url) +
                             "\" (expected redis+unix://<path> or unix://<path>)"});
}

}  // namespace redis
