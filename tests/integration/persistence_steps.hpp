// Persistence steps shared by the integration tests: a field of INFO persistence, an
// append-only rewrite and a background save, each awaited until the server reports it done.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

namespace odtest {

// One field of INFO persistence, "" when absent.
inline std::string info_field(testsupport::RedisClient& client, const std::string& field) {
  const std::string text = "\n" + client.command({"INFO", "persistence"}).str;
  const auto pos = text.find("\n" + field + ":");
  if (pos == std::string::npos) return "";
  const auto start = pos + field.size() + 2;
  return text.substr(start, text.find('\r', start) - start);
}

inline void wait_for_rewrite_idle(testsupport::RedisClient& client) {
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return info_field(client, "aof_rewrite_in_progress") == "0" &&
               info_field(client, "aof_rewrite_scheduled") == "0";
      },
      std::chrono::seconds(10)));
}

inline void rewrite_aof(testsupport::RedisClient& client) {
  wait_for_rewrite_idle(client);
  const testsupport::Reply reply = client.command({"BGREWRITEAOF"});
  ASSERT_TRUE(reply.is_status()) << reply;
  wait_for_rewrite_idle(client);
  ASSERT_EQ(info_field(client, "aof_last_bgrewrite_status"), "ok");
}

inline void background_save(testsupport::RedisClient& client) {
  const testsupport::Reply reply = client.command({"BGSAVE"});
  ASSERT_TRUE(reply.is_status()) << reply;
  ASSERT_TRUE(
      testsupport::wait_until([&] { return info_field(client, "rdb_bgsave_in_progress") == "0"; },
                              std::chrono::seconds(10)));
  ASSERT_EQ(info_field(client, "rdb_last_bgsave_status"), "ok");
}

}  // namespace odtest
