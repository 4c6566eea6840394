// The daemon's dictionary access: each command carries one compact request record and is
// answered with one byte string holding the compact reply record. `query` sends one command,
// `query_pipeline` sends a run of reads in one write; both decode the reply and leave what a
// `DictionaryError` means to the caller. Nothing here logs or retries.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/redis/connection.hpp"
#include "replies.hpp"

namespace nodeherald {

// The ten commands: their names, request records and reply records.
struct GetSubindex {
  static constexpr std::string_view name = "GET_SUBINDEX";
  using Request = odstore::GetSubindexRequest;
  using Reply = ValueReply;
};
struct GetSubindexHash {
  static constexpr std::string_view name = "GET_SUBINDEX_HASH";
  using Request = odstore::GetSubindexRequest;
  using Reply = ValueReply;
};
struct GetSubindexBatchHash {
  static constexpr std::string_view name = "GET_SUBINDEX_BATCH_HASH";
  using Request = odstore::GetSubindexBatchHashRequest;
  using Reply = std::vector<odstore::KeyedValue>;
};
struct SetSubindex {
  static constexpr std::string_view name = "SET_SUBINDEX";
  using Request = odstore::SetSubindexRequest;
  using Reply = UnitReply;
};
struct SetSubindexHash {
  static constexpr std::string_view name = "SET_SUBINDEX_HASH";
  using Request = odstore::SetSubindexRequest;
  using Reply = UnitReply;
};
struct SetSubindices {
  static constexpr std::string_view name = "SET_SUBINDICES";
  using Request = odstore::SetSubindicesRequest;
  using Reply = UnitResults;
};
struct SetSubindicesHash {
  static constexpr std::string_view name = "SET_SUBINDICES_HASH";
  using Request = odstore::SetSubindicesRequest;
  using Reply = UnitResults;
};
struct SetSubindexBits {
  static constexpr std::string_view name = "SET_SUBINDEX_BITS";
  using Request = odstore::SetSubindexBitsRequest;
  using Reply = std::vector<odstore::KeyedResult>;
};
struct SetSubindexBatchHash {
  static constexpr std::string_view name = "SET_SUBINDEX_BATCH_HASH";
  using Request = odstore::SetSubindexBatchHashRequest;
  using Reply = std::vector<odstore::KeyedResult>;
};
struct OdstoreList {
  static constexpr std::string_view name = "ODSTORE_LIST";
  using Request = MappingKeyRequest;
  using Reply = IndexList;
};

// The reply's bytes, or the QueryError of a reply that is no byte string.
QueryResult<std::string_view> reply_bytes(const redis::Reply& reply);

// The handle on the daemon's one Redis connection; copies share it.
using Connection = redis::ConnectionPtr;

class RedisQueryTool {
 public:
  // Sends `Command` with `request` and decodes its reply.
  template <class Command>
  static boost::asio::awaitable<QueryResult<typename Command::Reply>> query(
      const Connection& connection, const typename Command::Request& request) {
    const std::string payload = encode_request(request);
    // The arguments stay in this frame while the command is awaited: no vector to allocate.
    const std::array<std::string_view, 2> args{Command::name, payload};
    const std::span<const std::string_view> command(args);
    auto reply = co_await connection->command(command);
    if (!reply) co_return common::fail(QueryError{std::move(reply).error().message, true});
    auto bytes = reply_bytes(*reply);
    if (!bytes) co_return common::fail(std::move(bytes).error());
    co_return decode_reply<typename Command::Reply>(*bytes);
  }

  // Sends one `command` (GET_SUBINDEX or GET_SUBINDEX_HASH) per request in one write and decodes
  // every reply; the first reply that fails fails the whole read.
  static boost::asio::awaitable<QueryResult<std::vector<ValueReply>>> query_pipeline(
      const Connection& connection, std::string_view command,
      const std::vector<odstore::GetSubindexRequest>& requests);
};

}  // namespace nodeherald
