// What start-up fills and hands on: the Redis connection and one daemon per CAN interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error/error.hpp"
#include "daemon.hpp"
#include "odstore/result.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

class DaemonBuilder {
 public:
  DaemonBuilder(boost::asio::any_io_executor executor, Connection connection)
      : executor_(std::move(executor)), connection_(std::move(connection)) {}

  // Sets up one daemon per interface, in order: its CAN socket (opened and bound), channels and
  // cells. The first interface that fails ends it with that failure; the builder is given back
  // only on success.
  static odstore::Result<DaemonBuilder, common::Error> add_interfaces(
      DaemonBuilder builder, const std::vector<std::string>& sockets);

  const Connection& connection() const noexcept { return connection_; }
  const std::vector<Daemon>& daemons() const noexcept { return daemons_; }

 private:
  boost::asio::any_io_executor executor_;
  Connection connection_;
  std::vector<Daemon> daemons_;
};

}  // namespace nodeherald
