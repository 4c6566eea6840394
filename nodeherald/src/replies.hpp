// The records the daemon exchanges with the dictionary: the compact requests it sends and the
// replies it decodes. A `DictionaryError` inside a reply is part of the reply; a reply that does
// not decode is a `QueryError`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "odstore/records.hpp"
#include "odstore/types.hpp"

namespace nodeherald {
using odstore::DictionaryError;
using odstore::SubindexValue;

// The failure of a query: the client's error, the server's error reply, a reply that is no byte
// string, or a reply that does not decode.
struct QueryError {
  std::string message;
  // No reply came: the client failed (the server cannot be reached, the link dropped) or the
  // caller gave up waiting.
  bool unreachable = false;
};

template <class T>
using QueryResult = common::Result<T, QueryError>;

// A command's own answer: the success value or the dictionary's refusal.
template <class T>
using DictResult = common::Result<T, DictionaryError>;

using ValueReply = DictResult<SubindexValue>;
using UnitReply = DictResult<void>;
using UnitResults = DictResult<std::vector<UnitReply>>;
// ODSTORE_LIST: object index to object key.
using IndexList = DictResult<std::map<std::uint16_t, std::string>>;

// The request of ODSTORE_LIST: a mapping key (ODWEAVE or CANOPEN_SYSTEM_MAPPINGS).
struct MappingKeyRequest {
  std::string_view key;
};

// The compact form of a request.
std::string encode_request(const odstore::GetSubindexRequest& request);
std::string encode_request(const odstore::GetSubindexBatchHashRequest& request);
std::string encode_request(const odstore::SetSubindexRequest& request);
std::string encode_request(const odstore::SetSubindicesRequest& request);
std::string encode_request(const odstore::SetSubindexBitsRequest& request);
std::string encode_request(const odstore::SetSubindexBatchHashRequest& request);
std::string encode_request(const MappingKeyRequest& request);

// Reply decoders: from the first byte, bytes after a complete record ignored.
QueryResult<ValueReply> decode_value_reply(std::string_view bytes);
QueryResult<UnitReply> decode_unit_reply(std::string_view bytes);
// The per-pair results come as 00, or 01 and an object error code.
QueryResult<UnitResults> decode_unit_results(std::string_view bytes);
// The failure is a mapping error: codes 0 to 3 read as the like-named dictionary errors, any
// other code fails the query.
QueryResult<IndexList> decode_index_list(std::string_view bytes);
QueryResult<std::vector<odstore::KeyedValue>> decode_keyed_values(std::string_view bytes);
QueryResult<std::vector<odstore::KeyedResult>> decode_keyed_results(std::string_view bytes);

template <class Reply>
QueryResult<Reply> decode_reply(std::string_view bytes);
template <>
inline QueryResult<ValueReply> decode_reply<ValueReply>(std::string_view bytes) {
  return decode_value_reply(bytes);
}
template <>
inline QueryResult<UnitReply> decode_reply<UnitReply>(std::string_view bytes) {
  return decode_unit_reply(bytes);
}
template <>
inline QueryResult<UnitResults> decode_reply<UnitResults>(std::string_view bytes) {
  return decode_unit_results(bytes);
}
template <>
inline QueryResult<IndexList> decode_reply<IndexList>(std::string_view bytes) {
  return decode_index_list(bytes);
}
template <>
inline QueryResult<std::vector<odstore::KeyedValue>> decode_reply<std::vector<odstore::KeyedValue>>(
    std::string_view bytes) {
  return decode_keyed_values(bytes);
}
template <>
inline QueryResult<std::vector<odstore::KeyedResult>>
decode_reply<std::vector<odstore::KeyedResult>>(std::string_view bytes) {
  return decode_keyed_results(bytes);
}

// The debug text of a dictionary error as the daemon logs it: "DoesNotExist",
// "ObjectError(WrongDataType)"; object error code 8 reads "InvalidBitsetLength".
std::string debug_text(const DictionaryError& error);

}  // namespace nodeherald
