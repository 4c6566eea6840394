// Server addresses of the daemons' Redis client.
#include <gtest/gtest.h>

#include <string>

#include "common/redis/address.hpp"

namespace {

// One URL and what the parser must make of it; tcp is checked only for URLs that are accepted.
struct UrlCase {
  const char* url;
  const char* address;  // expected address as to_string() writes it, or nullptr when refused
  bool tcp;             // whether the address is a TCP one
  const char* error;    // text the refusal contains
};

// Scheme names match in any case, and a socket path is everything after the two slashes, relative
// or absolute. TCP needs four dot-separated decimal parts from 0 to 255 without leading zeros,
// then a port from 1 to 65535 made only of digits, where leading zeros are allowed: 06379 reads as
// 6379. Host names, IPv6, credentials, a path after the port, rediss and bare addresses are
// refused.
const UrlCase kCases[] = {
    // Unix sockets.
    {"redis+unix:///tmp/redis.sock", "/tmp/redis.sock", false, nullptr},
    {"unix:///tmp/redis.sock", "/tmp/redis.sock", false, nullptr},
    {"REDIS+UNIX:///run/redis/redis-server.sock", "/run/redis/redis-server.sock", false, nullptr},
    {"unix://relative.sock", "relative.sock", false, nullptr},
    {"redis+unix://", nullptr, false, "missing socket path"},
    {"unix://", nullptr, false, "missing socket path"},
    // TCP to an IPv4 address.
    {"redis://127.0.0.1:6379", "127.0.0.1:6379", true, nullptr},
    {"redis://192.168.1.10:6380", "192.168.1.10:6380", true, nullptr},
    {"Redis://10.0.0.1:1", "10.0.0.1:1", true, nullptr},
    {"redis://255.255.255.255:65535", "255.255.255.255:65535", true, nullptr},
    {"redis://0.0.0.0:06379", "0.0.0.0:6379", true, nullptr},
    {"redis://10.0.0.1", nullptr, false, "missing port"},
    {"redis://10.0.0.1:", nullptr, false, "invalid port"},
    {"redis://10.0.0.1:0", nullptr, false, "invalid port"},
    {"redis://10.0.0.1:65536", nullptr, false, "invalid port"},
    {"redis://10.0.0.1:999999", nullptr, false, "invalid port"},
    {"redis://10.0.0.1:+6379", nullptr, false, "invalid port"},
    {"redis://10.0.0.1:6379/0", nullptr, false, "invalid port"},
    {"redis://10.0.0.1:6379:9", nullptr, false, "invalid port"},
    {"redis://localhost:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://", nullptr, false, "invalid IPv4 address"},
    {"redis://256.0.0.1:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://1.2.3:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://1.2.3.4.5:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://1..3.4:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://010.0.0.1:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://-1.0.0.1:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://[::1]:6379", nullptr, false, "invalid IPv4 address"},
    {"redis://:secret@10.0.0.1:6379", nullptr, false, "invalid IPv4 address"},
    // Other schemes and shapes.
    {"rediss://10.0.0.1:6379", nullptr, false, "invalid URL scheme"},
    {"tcp://10.0.0.1:6379", nullptr, false, "invalid URL scheme"},
    {"10.0.0.1:6379", nullptr, false, "invalid URL scheme"},
    {"/tmp/redis.sock", nullptr, false, "invalid URL scheme"},
    {"unix:/tmp/redis.sock", nullptr, false, "invalid URL scheme"},
    {"", nullptr, false, "invalid URL scheme"},
};

// An accepted URL must print back in the expected form; a refused one must fail with
// InvalidClientConfig and a message that holds the expected reason.
TEST(RedisUrl, AcceptsUnixSocketsAndIpv4EndpointsOnly) {
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto parsed = redis::parse_url(c.url);
    if (c.address != nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      // The transport is compared only as TCP or not, so the Unix cases pass with any transport
      // other than TCP.
      EXPECT_EQ(parsed->transport == redis::Address::Transport::Tcp, c.tcp);
      EXPECT_EQ(redis::to_string(*parsed), c.address);
    } else {
      ASSERT_FALSE(parsed.ok()) << redis::to_string(*parsed);
      EXPECT_EQ(parsed.error().kind, redis::ErrorKind::InvalidClientConfig);
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
      // The text names the URL it refused.
      EXPECT_NE(parsed.error().message.find('"' + std::string(c.url) + '"'), std::string::npos);
    }
  }
}

}  // namespace
