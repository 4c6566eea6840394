// Persistence steps shared by the integration tests: a master and its replica, a field of INFO
// persistence, an append-only rewrite and a background save, each awaited until the server reports
// it done; the append-only file's base and what the server propagated since a marker.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

namespace odtest {

// Makes `replica` a replica of `master` (which must listen on its TCP port), the master sending
// its full sync without waiting for more replicas.
inline void set_up_replication(testsupport::RedisServer::Options& master,
                               testsupport::RedisServer::Options& replica) {
  master.config.push_back({"repl-diskless-sync-delay", "0"});
  replica.config.push_back({"replicaof", "127.0.0.1 " + std::to_string(master.port)});
}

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

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The base file named in the append-only manifest.
inline std::string aof_base_file(const testsupport::RedisServer& server) {
  std::istringstream manifest(read_file(server.aof_dir() + "/appendonly.aof.manifest"));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream words(line);
    std::string key, value, file, type;
    while (words >> key >> value) {
      if (key == "file") file = value;
      if (key == "type") type = value;
    }
    if (type == "b") return read_file(server.aof_dir() + "/" + file);
  }
  return "";
}

// The commands the server appended to its append-only file (which receives exactly what
// replicas receive) since the previous marker, without SELECT, MULTI and EXEC. Marker number
// `marker` is sent and awaited in the file, so everything earlier commands propagated is there
// by then.
inline std::vector<std::vector<std::string>> replicated_since_marker(
    const testsupport::RedisServer& server, testsupport::RedisClient& client, int marker_number) {
  using Command = std::vector<std::string>;
  const Command marker{"SET", "aof-marker", std::to_string(marker_number)};
  EXPECT_TRUE(client.command(marker).is_ok());
  std::vector<Command> all;
  const bool seen = testsupport::wait_until(
      [&] {
        try {
          all = testsupport::parse_aof_commands(server.aof_contents());
        } catch (const std::exception&) {
          return false;  // caught in the middle of a write
        }
        return std::find(all.begin(), all.end(), marker) != all.end();
      },
      // An append waits up to 2 s while a slow fsync of the file is still in progress.
      std::chrono::seconds(10));
  EXPECT_TRUE(seen) << "marker " << marker_number << " never reached the append-only file";
  std::vector<Command> since;
  for (const auto& cmd : all) {
    if (cmd == marker) break;
    if (cmd.size() == 3 && cmd[0] == "SET" && cmd[1] == "aof-marker") {
      since.clear();
      continue;
    }
    if (cmd.empty() || cmd[0] == "SELECT" || cmd[0] == "MULTI" || cmd[0] == "EXEC") continue;
    since.push_back(cmd);
  }
  return since;
}

}  // namespace odtest
