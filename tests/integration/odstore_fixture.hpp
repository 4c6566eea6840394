// A real redis-server with libodstore loaded, and helpers to send the dictionary commands with
// compact-encoded requests built by the object library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "odstore/records.hpp"
#include "persistence_steps.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

namespace odtest {

using testsupport::RedisClient;
using testsupport::RedisServer;
using testsupport::Reply;

inline RedisServer::Options odstore_server_options(std::string name = "odstore", int port = 0) {
  RedisServer::Options options;
  options.name = std::move(name);
  options.port = port;
  options.modules.push_back({ODSTORE_MODULE_PATH, {}});
  return options;
}

using Command = std::vector<std::string>;

// A writer-probe job count no test reaches: the writer runs until it is stopped.
inline constexpr std::uint32_t kContinuous = 4'000'000'000;

// Hex of a bulk-string reply, or a description of whatever else came back.
inline std::string hex_of(const Reply& reply) {
  return reply.is_string() ? testsupport::hex(reply.str)
                           : "not a bulk string: " + reply.to_string();
}

// Sends COMMAND with the encoding of `request` as its one argument.
template <class Request>
Reply call(RedisClient& client, std::string_view command, const Request& request) {
  return client.command({command, odstore::encode_to_string(request)});
}

inline odstore::SubindexDef def(std::uint8_t s, odstore::SubindexValue value,
                                odstore::Access access = odstore::Access::ReadWrite,
                                odstore::Retention retention = 1, std::string name = "entry") {
  odstore::SubindexDef d;
  d.subindex = s;
  d.name = std::move(name);
  d.data_type = odstore::data_type_of(value);
  d.access = access;
  d.retention = retention;
  d.default_value = value;
  d.value = std::move(value);
  return d;
}

// Creates an object and its subindices, expecting success.
inline void add_object(RedisClient& client, std::string_view key, odstore::ObjectKind kind,
                       std::vector<odstore::SubindexDef> defs = {}) {
  ASSERT_EQ(call(client, "ADD_INDEX", odstore::AddIndexRequest{key, kind, "name", "comment"}).str,
            std::string(1, '\0'));
  if (!defs.empty()) {
    const auto reply = call(client, "ADD_SUBINDICES", odstore::AddSubindicesRequest{key, defs});
    ASSERT_TRUE(reply.is_string()) << reply.to_string();
    for (std::size_t i = 0; i < defs.size(); ++i)
      ASSERT_EQ(reply.str[2 + i], '\0') << "subindex " << int(defs[i].subindex) << " refused";
  }
}

// The value of key/s through GET_SUBINDEX as its debug text ("Uint16(4660)"), or the reply's
// hex when the read fails.
inline std::string value_text(RedisClient& client, std::string_view key, std::uint8_t s) {
  const Reply r = call(client, "GET_SUBINDEX", odstore::GetSubindexRequest{key, false, s});
  if (!r.is_string() || r.str.empty() || r.str[0] != 0) return hex_of(r);
  auto value = odstore::decode_from<odstore::SubindexValue>(std::string_view(r.str).substr(1));
  return value ? odstore::debug_string(*value) : "undecodable: " + hex_of(r);
}

// How often `command` ran since the server started (INFO commandstats; commands that modules
// call count too), 0 when never.
inline long long command_calls(RedisClient& client, const std::string& command) {
  const std::string text = client.command({"INFO", "commandstats"}).str;
  const std::string field = "cmdstat_" + command + ":calls=";
  const auto pos = text.find(field);
  return pos == std::string::npos ? 0 : std::stoll(text.substr(pos + field.size()));
}

// One server with libodstore per test (fixtures of other modules add theirs).
class OdstoreTest : public ::testing::Test {
 protected:
  virtual RedisServer::Options server_options() { return odstore_server_options(); }

  void SetUp() override {
    server_ = std::make_unique<RedisServer>(server_options());
    server_->start();
    client_ = std::make_unique<RedisClient>(server_->client());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->alive()) << "the server died";
    }
  }

  template <class Request>
  Reply call(std::string_view command, const Request& request) {
    return odtest::call(*client_, command, request);
  }
  // Creates an object and its subindices, expecting success.
  void add_object(std::string_view key, odstore::ObjectKind kind,
                  std::vector<odstore::SubindexDef> defs = {}) {
    odtest::add_object(*client_, key, kind, std::move(defs));
  }

  // What the server propagated since the previous call (see replicated_since_marker).
  std::vector<Command> replicated() {
    return replicated_since_marker(*server_, *client_, ++markers_);
  }

  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisClient> client_;
  int markers_ = 0;
};

}  // namespace odtest
