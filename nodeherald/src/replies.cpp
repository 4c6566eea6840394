/*
 * Encodes the daemon's requests into compact records and decodes the dictionary's replies through
 * the odstore codec. Most decoders first read a result tag. On failure they decode the
 * dictionary's error and return it inside the reply value; on success they decode the body. Any
 * decoder failure becomes a QueryError carrying the decoder's own error text. The caller can
 * therefore tell an undecodable reply apart from the dictionary's refusal. The keyed value and
 * keyed result lists are decoded as plain lists with no leading tag.
 */
#include "replies.hpp"

#include <utility>

#include "odstore/codec.hpp"

namespace nodeherald {

namespace {

using odstore::Decoder;
using odstore::DictionaryErrorKind;
using odstore::ObjectError;

// Reads the error the decoder recorded, so call it right after the read that failed.
common::Failure<QueryError> decode_failure(const Decoder& d) {
  return common::fail(QueryError{std::string(odstore::decode_error_text(d.error()))});
}

// A `Result` tag: 0 success, 1 failure, anything else undecodable.
bool result_tag(Decoder& d, bool& failed) {
  std::uint32_t tag;
  if (!d.tag(tag, 2)) return false;
  // Only tag 1 means failure; the tag read above accepts nothing at or above 2.
  failed = tag == 1;
  return true;
}

// One unit result of a list: 00, or 01 and the object error's code.
bool decode_item(Decoder& d, std::vector<UnitReply>& items) {
  bool failed = false;
  if (!result_tag(d, failed)) return false;
  if (!failed) {
    // A default UnitReply is a success, the same value that decode_unit_reply returns for tag 0.
    items.emplace_back();
    return true;
  }
  ObjectError error;
  if (!odstore::decode(d, error)) return false;
  // A per-item failure holds only an object error, so it is wrapped as a dictionary error of the
  // object kind.
  items.emplace_back(common::fail(DictionaryError::object(error)));
  return true;
}

}  // namespace

std::string encode_request(const odstore::GetSubindexRequest& request) {
  return odstore::encode_to_string(request);
}
std::string encode_request(const odstore::GetSubindexBatchHashRequest& request) {
  return odstore::encode_to_string(request);
}
std::string encode_request(const odstore::SetSubindexRequest& request) {
  return odstore::encode_to_string(request);
}
std::string encode_request(const odstore::SetSubindicesRequest& request) {
  return odstore::encode_to_string(request);
}
std::string encode_request(const odstore::SetSubindexBitsRequest& request) {
  return odstore::encode_to_string(request);
}
std::string encode_request(const odstore::SetSubindexBatchHashRequest& request) {
  return odstore::encode_to_string(request);
}
// The mapping request is only its key, written with the encoder's string form rather than through
// encode_to_string.
std::string encode_request(const MappingKeyRequest& request) {
  std::string out;
  odstore::Encoder e(out);
  e.string(request.key);
  return out;
}

QueryResult<ValueReply> decode_value_reply(std::string_view bytes) {
  Decoder d(bytes);
  bool failed = false;
  if (!result_tag(d, failed)) return decode_failure(d);
  if (failed) {
    DictionaryError error;
    if (!odstore::decode(d, error)) return decode_failure(d);
    return ValueReply(common::fail(error));
  }
  SubindexValue value;
  if (!odstore::decode(d, value)) return decode_failure(d);
  return ValueReply(std::move(value));
}

QueryResult<UnitReply> decode_unit_reply(std::string_view bytes) {
  Decoder d(bytes);
  bool failed = false;
  if (!result_tag(d, failed)) return decode_failure(d);
  if (!failed) return UnitReply();
  DictionaryError error;
  if (!odstore::decode(d, error)) return decode_failure(d);
  return UnitReply(common::fail(error));
}

QueryResult<UnitResults> decode_unit_results(std::string_view bytes) {
  Decoder d(bytes);
  bool failed = false;
  if (!result_tag(d, failed)) return decode_failure(d);
  // A failure here refuses the whole call, before any per-item result is read.
  if (failed) {
    DictionaryError error;
    if (!odstore::decode(d, error)) return decode_failure(d);
    return UnitResults(common::fail(error));
  }
  std::uint32_t count;
  if (!d.length(count)) return decode_failure(d);
  std::vector<UnitReply> items;
  // The reservation goes through the decoder rather than straight from the count read off the
  // wire.
  items.reserve(d.reservable<UnitReply>(count));
  for (std::uint32_t i = 0; i < count; ++i)
    if (!decode_item(d, items)) return decode_failure(d);
  return UnitResults(std::move(items));
}

QueryResult<IndexList> decode_index_list(std::string_view bytes) {
  Decoder d(bytes);
  bool failed = false;
  if (!result_tag(d, failed)) return decode_failure(d);
  if (failed) {
    // A mapping failure carries a bare code rather than a dictionary error record. Any code above
    // UnexpectedFailure fails the query: code 4 gives "Unexpected mapping error code 4".
    std::uint32_t code;
    if (!d.uint(code)) return decode_failure(d);
    if (code > static_cast<std::uint32_t>(DictionaryErrorKind::UnexpectedFailure))
      return common::fail(QueryError{"Unexpected mapping error code " + std::to_string(code)});
    return IndexList(common::fail(DictionaryError::of(static_cast<DictionaryErrorKind>(code))));
  }
  std::uint32_t count;
  if (!d.length(count)) return decode_failure(d);
  std::map<std::uint16_t, std::string> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t index;
    std::string key;
    if (!d.uint(index) || !d.string(key)) return decode_failure(d);
    // If an index repeats, the later key replaces the earlier one.
    entries.insert_or_assign(index, std::move(key));
  }
  return IndexList(std::move(entries));
}

QueryResult<std::vector<odstore::KeyedValue>> decode_keyed_values(std::string_view bytes) {
  Decoder d(bytes);
  std::vector<odstore::KeyedValue> values;
  // These replies have no result tag; a dictionary refusal can only appear inside each entry.
  if (!odstore::decode(d, values)) return decode_failure(d);
  return values;
}

QueryResult<std::vector<odstore::KeyedResult>> decode_keyed_results(std::string_view bytes) {
  Decoder d(bytes);
  std::vector<odstore::KeyedResult> results;
  if (!odstore::decode(d, results)) return decode_failure(d);
  return results;
}

std::string debug_text(const DictionaryError& error) {
  // CallbackFailed is logged under a name of its own; every other error uses odstore's debug
  // string.
  if (error.kind == DictionaryErrorKind::ObjectError &&
      error.object_error == ObjectError::CallbackFailed)
    return "ObjectError(InvalidBitsetLength)";
  return odstore::debug_string(error);
}

}  // namespace nodeherald
