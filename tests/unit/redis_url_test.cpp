// Server addresses of the daemons' Redis client.
#include <gtest/gtest.h>

#include <string>

#include "common/redis/connection.hpp"

namespace {

struct UrlCase {
  const char* url;
  const char* path;   // expected socket path, or nullptr when refused
  const char* error;  // text the refusal contains
};

const UrlCase kCases[] = {
    {"redis+unix:///tmp/redis.sock", "/tmp/redis.sock", nullptr},
    {"unix:///tmp/redis.sock", "/tmp/redis.sock", nullptr},
    {"REDIS+UNIX:///run/redis/redis-server.sock", "/run/redis/redis-server.sock", nullptr},
    {"unix://relative.sock", "relative.sock", nullptr},
    {"redis+unix://", nullptr, "missing socket path"},
    {"unix://", nullptr, "missing socket path"},
    {"redis://127.0.0.1:6379", nullptr, "invalid URL scheme"},
    {"rediss://host", nullptr, "invalid URL scheme"},
    {"/tmp/redis.sock", nullptr, "invalid URL scheme"},
    {"unix:/tmp/redis.sock", nullptr, "invalid URL scheme"},
    {"", nullptr, "invalid URL scheme"},
};

TEST(RedisUrl, AcceptsUnixSocketUrlsOnly) {
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto parsed = redis::parse_url(c.url);
    if (c.path != nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_EQ(*parsed, c.path);
    } else {
      ASSERT_FALSE(parsed.ok()) << *parsed;
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
      // The text names the URL it refused.
      EXPECT_NE(parsed.error().message.find('"' + std::string(c.url) + '"'), std::string::npos);
    }
  }
}

}  // namespace
