// The configuration of one CAN interface at start: its link, its node id, both CANopen object
// maps and every PDO record in the process-wide cache, the node's announcement on the bus and
// the nodes whose heartbeats it watches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache_storage.hpp"
#include "canopen-core/frame.hpp"
#include "common/error/error.hpp"
#include "common/result.hpp"
#include "daemon.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

using Configured = common::Result<void, common::Error>;

// One value of the dictionary, which must hold the variant T: fails with the query's error, the
// dictionary error's name, or `mismatch`.
template <class T>
boost::asio::awaitable<common::Result<T, common::Error>> read_setting(const Connection& connection,
                                                                      std::string_view key,
                                                                      std::uint8_t subindex,
                                                                      std::string mismatch) {
  auto reply = co_await RedisQueryTool::query<GetSubindex>(connection, {key, false, subindex});
  if (!reply) co_return common::fail(common::Error(std::move(reply).error().message));
  if (!*reply) co_return common::fail(common::Error(debug_text(reply->error())));
  const T* value = std::get_if<T>(&reply->value());
  if (value == nullptr) co_return common::fail(common::Error(std::move(mismatch)));
  co_return *value;
}

// Runs the configuration of `daemon` with the PDO counts of the dictionary, filling `cache`.
boost::asio::awaitable<Configured> configure_daemon(Daemon& daemon, const SharedCache& cache,
                                                    std::uint16_t rpdo_count,
                                                    std::uint16_t tpdo_count);

// The watched nodes of the consumer heartbeat entries (node id in bits 23-16, time in ms in bits
// 15-0), by node id, a later entry replacing an earlier one of the same node. Entries with time
// 0, node 0 or a node above 127 are unused and watch nothing.
std::map<std::uint8_t, HeartbeatConsumerRecord> heartbeat_consumers_of(
    const std::vector<std::uint32_t>& entries);

}  // namespace nodeherald
