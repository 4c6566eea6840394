// What start-up fills and hands on: the Redis connection and one daemon per CAN interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cache_storage.hpp"
#include "common/error/error.hpp"
#include "common/result.hpp"
#include "daemon.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

class DaemonBuilder {
 public:
  DaemonBuilder(boost::asio::any_io_executor executor, Connection connection)
      : executor_(std::move(executor)), connection_(std::move(connection)) {}

  // Sets up one daemon per interface, in order: its CAN socket (opened and bound), channels and
  // cells. The first interface that fails ends it with that failure; the builder is given back
  // only on success.
  static common::Result<DaemonBuilder, common::Error> add_interfaces(
      DaemonBuilder builder, const std::vector<std::string>& sockets);

  // Reads the configuration all interfaces share: the PDO counts from ODWEAVE, the
  // configuration of every daemon in order, the keys to follow and which TPDOs map which
  // object. The first failure ends it.
  static boost::asio::awaitable<common::Result<DaemonBuilder, common::Error>> build(
      DaemonBuilder builder);

  // Starts every daemon's task set, then runs the change listener; returns its result.
  static boost::asio::awaitable<common::Result<void, common::Error>> run(DaemonBuilder builder);

  const Connection& connection() const noexcept { return connection_; }
  const std::vector<Daemon>& daemons() const noexcept { return daemons_; }
  const SharedCache& cache() const noexcept { return cache_; }
  std::uint16_t rpdo_count() const noexcept { return rpdo_count_; }
  std::uint16_t tpdo_count() const noexcept { return tpdo_count_; }

 private:
  boost::asio::any_io_executor executor_;
  Connection connection_;
  std::vector<Daemon> daemons_;
  SharedCache cache_ = std::make_shared<common::RwLocked<CacheStorage>>();
  std::uint16_t rpdo_count_ = 0;
  std::uint16_t tpdo_count_ = 0;
};

// The keys the daemons follow besides the TPDO-mapped objects, with their kinds.
KeyKindMap base_key_kinds(std::uint16_t rpdo_count, std::uint16_t tpdo_count);

}  // namespace nodeherald
