/*
 * Turns Redis replies into the byte strings that the compact reply records are decoded from, and
 * runs a batch of reads as one pipeline. reply_bytes accepts only a string reply. An error reply
 * passes on the server's text, and any other type becomes a QueryError that names the type.
 * query_pipeline encodes each request and pairs it with the same command name. It sends them all
 * in one pipeline call and decodes the replies in order, stopping at the first that fails.
 */
#include "redis_query_tool.hpp"

#include <utility>

namespace nodeherald {

QueryResult<std::string_view> reply_bytes(const redis::Reply& reply) {
  switch (reply.type) {
    case redis::Reply::Type::String:
      return std::string_view(reply.str);
    case redis::Reply::Type::Error:
      return common::fail(QueryError{reply.str});
    case redis::Reply::Type::Status:
      return common::fail(
          QueryError{"Response was of incompatible type: status (" + reply.str + ")"});
    case redis::Reply::Type::Integer:
      return common::fail(QueryError{"Response was of incompatible type: integer (" +
                                     std::to_string(reply.integer) + ")"});
    case redis::Reply::Type::Nil:
      return common::fail(QueryError{"Response was of incompatible type: nil"});
    case redis::Reply::Type::Array:
      return common::fail(QueryError{"Response was of incompatible type: array"});
  }
  // Reached only when the reply type matches none of the cases above.
  return common::fail(QueryError{"Response was of incompatible type"});
}

boost::asio::awaitable<QueryResult<std::vector<ValueReply>>> RedisQueryTool::query_pipeline(
    const Connection& connection, std::string_view command,
    const std::vector<odstore::GetSubindexRequest>& requests) {
  std::vector<ValueReply> values;
  // With no requests, nothing is sent and the result is an empty list.
  if (requests.empty()) co_return values;
  std::vector<std::string> payloads;
  payloads.reserve(requests.size());
  for (const auto& request : requests) payloads.push_back(encode_request(request));
  // The commands are built only once every payload is in place, because the views point into
  // `payloads` and would dangle if it reallocated while still growing.
  std::vector<std::vector<std::string_view>> commands;
  commands.reserve(requests.size());
  for (const auto& payload : payloads) commands.push_back({command, payload});

  auto replies = co_await connection->pipeline(std::move(commands));
  // No replies at all means the client failed, so the error is marked unreachable.
  if (!replies) co_return common::fail(QueryError{std::move(replies).error().message, true});
  // A count mismatch is a bad answer, not an unreachable server: 2 replies to 3 commands fails as
  // "Pipeline answered 2 replies to 3 commands".
  if (replies->size() != requests.size())
    co_return common::fail(QueryError{"Pipeline answered " + std::to_string(replies->size()) +
                                      " replies to " + std::to_string(requests.size()) +
                                      " commands"});
  values.reserve(replies->size());
  for (const redis::Reply& reply : *replies) {
    auto bytes = reply_bytes(reply);
    // A dictionary refusal is not a failure here; it stays inside the ValueReply. Only a reply
    // that is no byte string, or that does not decode, fails the whole read.
    if (!bytes) co_return common::fail(std::move(bytes).error());
    auto value = decode_value_reply(*bytes);
    if (!value) co_return common::fail(std::move(value).error());
    values.push_back(std::move(value).value());
  }
  co_return values;
}

}  // namespace nodeherald
