/*
 * Carries out the dictionary and register-map commands over Redis. Each operation encodes its
 * request record and sends it as the single argument of a named command. bytes_of takes the
 * bulk-string reply, and the code decodes a tagged result from it: 0 with data or per-item
 * results, 1 with an error record. A decoder failure sticks, so the decoding code reads straight
 * through and checks d.failed() once at the end. Dictionary failures become a DatabaseError made
 * of a context text and a cause; register and coil failures go through map_call and become a
 * Modbus exception code, and any failure the module did not choose is logged under a shared rate
 * limit.
 */
#include "command_client.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/log/quoted.hpp"
#include "regplan/records.hpp"

namespace regrelay::database {

namespace {

using common::fail;
using common::Result;
using odstore::Decoder;
using odstore::Encoder;

constexpr logging::Target kLog{"regrelay::database::redis"};

// A reply that failed before it could be interpreted: the Redis client's text or the decode
// failure's; no context.
DatabaseError plain(std::string text) {
  return DatabaseError(std::move(text));
}

// The bytes of a bulk-string reply.
Result<std::string, DatabaseError> bytes_of(Result<redis::Reply, redis::Error> reply) {
  // There are three failures, none with a cause: the client's own error, a Redis error reply whose
  // text is kept as it is, and any other reply type.
  if (!reply) return fail(plain(reply.error().message));
  switch (reply->type) {
    case redis::Reply::Type::String:
      return std::move(reply->str);
    case redis::Reply::Type::Error:
      return fail(plain(reply->str));
    default:
      return fail(plain("Response was of incompatible type: expected a bulk string"));
  }
}

// Sends `command` with `request` as its one argument; the bytes of its bulk-string reply.
Awaitable<Result<std::string, DatabaseError>> call(redis::Connection& redis,
                                                   std::string_view command,
                                                   const std::string& request) {
  // The views point at the two parameters, which live in this frame until the awaited command has
  // its reply.
  const std::string_view args[] = {command, request};
  co_return bytes_of(co_await redis.command(args));
}

template <class T>
std::string encoded(const T& request) {
  return odstore::encode_to_string(request);
}

DatabaseError decode_failure(const Decoder& d) {
  return plain(std::string(odstore::decode_error_text(d.error())));
}

// --- debug notation of requests ---------------------------------------------------------------

std::string pair_list(const std::vector<odstore::SubindexValuePair>& pairs) {
  // Two pairs give "[(1, v1), (2, v2)]", each value in debug_text notation; no pairs give "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) text += ", ";
    text += fmt::format("({}, {})", pairs[i].first, debug_text(pairs[i].second));
  }
  return text + "]";
}

std::string subindex_list(const std::vector<std::uint8_t>& subindices) {
  std::string text = "[";
  for (std::size_t i = 0; i < subindices.size(); ++i) {
    if (i) text += ", ";
    // std::to_string promotes the uint8_t to an integer, so subindex 7 prints as "7" and not as a
    // character.
    text += std::to_string(subindices[i]);
  }
  return text + "]";
}

// --- reply decoding ---------------------------------------------------------------------------

// A per-item result: 0 and the value (when `with_value`), or 1 and the item's ObjectError.
struct ItemResult {
  std::optional<odstore::ObjectError> error;
  odstore::SubindexValue value;
};

bool decode_items(Decoder& d, bool with_value, std::vector<ItemResult>& items) {
  std::uint32_t n = 0;
  // The count is read before anything else; if that read fails, `items` is left as it was.
  if (!d.length(n)) return false;
  items.clear();
  items.reserve(d.reservable<ItemResult>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t tag = 0;
    // Tag 0 means success and 1 an ObjectError. A value follows a 0 only when `with_value` is set,
    // because write replies carry none. The first decode failure returns false and leaves a
    // partial list; callers rely on d.failed().
    if (!d.tag(tag, 2)) return false;
    ItemResult item;
    if (tag == 1) {
      odstore::ObjectError error;
      if (!odstore::decode(d, error)) return false;
      item.error = error;
    } else if (with_value && !odstore::decode(d, item.value)) {
      return false;
    }
    items.push_back(std::move(item));
  }
  return true;
}

// A dictionary reply: 0 and the per-item list, or 1 and the command's DictionaryError.
struct ListReply {
  std::optional<odstore::DictionaryError> error;
  std::vector<ItemResult> items;
};
Result<ListReply, DatabaseError> decode_list_reply(const std::string& bytes, bool with_value) {
  Decoder d(bytes);
  std::uint32_t tag = 0;
  ListReply reply;
  // The results of tag and decode are not checked one by one: a failure in either, or in the item
  // list, leaves the decoder failed, and the check below turns that into the decoder's text.
  if (d.tag(tag, 2)) {
    if (tag == 1) {
      odstore::DictionaryError error;
      if (odstore::decode(d, error)) reply.error = error;
    } else {
      decode_items(d, with_value, reply.items);
    }
  }
  if (d.failed()) return fail(decode_failure(d));
  return reply;
}

// The values of a read, or its failure under `context`.
DbResult<Values> values_of(ListReply reply, const std::string& context) {
  // A whole-command error and the first failed item both fail the read. For subindices [1, 2] with
  // an ObjectError on the second, the result is the context text with that error's name as cause,
  // and the first value is dropped.
  if (reply.error)
    return fail(DatabaseError(context, DatabaseError(odstore::debug_string(*reply.error))));
  Values values;
  values.reserve(reply.items.size());
  for (auto& item : reply.items) {
    if (item.error)
      return fail(DatabaseError(
          context, DatabaseError(std::string(odstore::object_error_name(*item.error)))));
    values.push_back(std::move(item.value));
  }
  return values;
}

// --- registers and coils ----------------------------------------------------------------------

// Every request that meets the same failure of the dictionary logs it: at most once a second.
constinit logging::RateLimit device_failure_lines;

modbus::ExceptionCode device_failure(std::string_view text) {
  // The line may be held back by the shared rate limit, but the exception is returned either way,
  // so every request still gets ServerDeviceFailure.
  if (const auto admitted = kLog.admit(logging::Level::Error, device_failure_lines))
    kLog.error(text, admitted);
  return modbus::ExceptionCode::ServerDeviceFailure;
}

// 0 and (for reads) the data, or 1 and a MappingError. The command goes out from here (no
// coroutine in between), and the data is cut out of the reply's own string.
Awaitable<Result<std::string, modbus::ExceptionCode>> map_call(redis::Connection& redis,
                                                               std::string_view command,
                                                               std::string request,
                                                               bool with_data) {
  const std::string_view args[] = {command, request};
  auto bytes = bytes_of(co_await redis.command(args));
  if (!bytes) co_return fail(device_failure(bytes.error().message));
  Decoder d(*bytes);
  std::uint32_t tag = 0;
  std::string_view view;
  regplan::MappingError error;
  // Only a read takes the byte view; a write's 0 reply is not read further. A failed tag read
  // leaves `tag` at 0, but the d.failed() check below comes first.
  if (d.tag(tag, 2)) {
    if (tag == 0) {
      if (with_data) d.bytes_view(view);
    } else {
      regplan::decode(d, error);
    }
  }
  if (d.failed()) co_return fail(device_failure(odstore::decode_error_text(d.error())));
  // A successful write returns an empty string, which set_regs and set_coils discard.
  if (tag == 0 && !with_data) co_return std::string();
  if (tag == 0) {
    std::string& data = *bytes;
    // The view points into *bytes, so its offset comes from the pointer difference. For a 10-byte
    // reply with 4 data bytes at offset 3, resize to 7 drops the tail and erase(0, 3) drops the
    // head, leaving the data in the reply's own buffer.
    const auto at = static_cast<std::size_t>(view.data() - data.data());
    data.resize(at + view.size());
    data.erase(0, at);
    co_return std::move(data);
  }
  // A Modbus exception chosen by the module is passed on without a log line; every other mapping
  // error is logged and becomes ServerDeviceFailure.
  if (error.kind == regplan::MappingErrorKind::ModbusError) co_return fail(error.exception);
  co_return fail(device_failure(regplan::debug_string(error)));
}

}  // namespace

std::string debug_text(const odstore::SubindexValue& value) {
  // Strings appear as the variant's name with the text quoted, so control characters in them stay
  // readable; other values use the library's debug string.
  if (const auto* text = std::get_if<std::string>(&value))
    return fmt::format("{}({})", odstore::value_variant_name(value), logging::quoted(*text));
  return odstore::debug_string(value);
}

Awaitable<DbResult<Values>> get_subindices(redis::Connection& redis, std::string_view key,
                                           const std::vector<std::uint8_t>& subindices) {
  // The true flag asks for reads with access checks.
  const odstore::GetSubindicesRequest request{key, true, subindices};
  auto bytes = co_await call(redis, "GET_SUBINDICES", encoded(request));
  if (!bytes) co_return fail(std::move(bytes).error());
  auto reply = decode_list_reply(*bytes, true);
  if (!reply) co_return fail(std::move(reply).error());
  // The context repeats the request: subindices {1, 2} on key K give "Failed to get_subindices.
  // Request: (<quoted K>, true, [1, 2])".
  co_return values_of(std::move(*reply),
                      fmt::format("Failed to get_subindices. Request: ({}, true, {})",
                                  logging::quoted(key), subindex_list(subindices)));
}

Awaitable<DbResult<Values>> read_request_data(redis::Connection& redis, std::uint8_t n,
                                              std::uint8_t count) {
  const std::string key = fmt::format("Modbus/Client Requests/Request {}/Data", n);
  std::vector<std::uint8_t> subindices;
  subindices.reserve(count);
  // For count 3 this asks for [1, 2, 3]. The unsigned counter ends at 256 for count 255 instead of
  // wrapping, and count 0 sends an empty list.
  for (unsigned s = 1; s <= count; ++s) subindices.push_back(static_cast<std::uint8_t>(s));
  co_return co_await get_subindices(redis, key, subindices);
}

Awaitable<DbResult<Values>> get_all_subindices(redis::Connection& redis, std::string_view key) {
  const odstore::SubindexListRequest request{key, true, true};
  auto bytes = co_await call(redis, "GET_ALL_SUBINDICES", encoded(request));
  if (!bytes) co_return fail(std::move(bytes).error());
  auto reply = decode_list_reply(*bytes, true);
  if (!reply) co_return fail(std::move(reply).error());
  co_return values_of(std::move(*reply),
                      fmt::format("Failed to get_all_subindices of key '{}'", key));
}

namespace {

// What a SET_SUBINDEX reply says.
DbResult<void> set_subindex_outcome(Result<std::string, DatabaseError> bytes, std::string_view key,
                                    std::uint8_t subindex, const odstore::SubindexValue& value) {
  if (!bytes) return fail(std::move(bytes).error());
  Decoder d(*bytes);
  std::uint32_t tag = 0;
  odstore::DictionaryError error;
  // Only a 1 tag is followed by a DictionaryError, and a decode failure is reported before the tag
  // is looked at, so a reply that failed to decode is never taken for success.
  if (d.tag(tag, 2) && tag == 1) odstore::decode(d, error);
  if (d.failed()) return fail(decode_failure(d));
  if (tag == 0) return DbResult<void>{};
  // The context repeats key, subindex and value with access checking shown as false; the cause is
  // the module's DictionaryError in debug notation.
  return fail(DatabaseError(fmt::format("Failed to set_subindex. Request: '({}, false, {}, {})'",
                                        logging::quoted(key), subindex, debug_text(value)),
                            DatabaseError(odstore::debug_string(error))));
}

// What a SET_SUBINDICES reply says.
DbResult<void> set_subindices_outcome(Result<std::string, DatabaseError> bytes,
                                      std::string_view key,
                                      const std::vector<odstore::SubindexValuePair>& values) {
  if (!bytes) return fail(std::move(bytes).error());
  // Write replies carry no values, so each item is read as its tag and, on failure, its
  // ObjectError.
  auto reply = decode_list_reply(*bytes, false);
  if (!reply) return fail(std::move(reply).error());
  // The request text is built only when a failure is reported.
  const auto request_text = [&] {
    return fmt::format("({}, false, {})", logging::quoted(key), pair_list(values));
  };
  if (reply->error)
    return fail(
        DatabaseError(fmt::format("Failed to set_subindices. Request: '{}'", request_text()),
                      DatabaseError(odstore::debug_string(*reply->error))));
  // The first item with an ObjectError decides the failure; its cause names the error but not the
  // subindex it belongs to.
  for (const auto& item : reply->items)
    if (item.error)
      return fail(
          DatabaseError(fmt::format("Failed to set_subindices. Requests: '{}'", request_text()),
                        DatabaseError(std::string(odstore::object_error_name(*item.error)))));
  return DbResult<void>{};
}

}  // namespace

Awaitable<DbResult<void>> set_subindex(redis::Connection& redis, std::string_view key,
                                       std::uint8_t subindex, const odstore::SubindexValue& value) {
  const odstore::SetSubindexRequest request{key, false, subindex, value};
  co_return set_subindex_outcome(co_await call(redis, "SET_SUBINDEX", encoded(request)), key,
                                 subindex, value);
}

Awaitable<DbResult<void>> set_subindices(redis::Connection& redis, std::string_view key,
                                         const std::vector<odstore::SubindexValuePair>& values) {
  const odstore::SetSubindicesRequest request{key, false, values};
  co_return set_subindices_outcome(co_await call(redis, "SET_SUBINDICES", encoded(request)), key,
                                   values);
}

void send_set_subindex(redis::Connection& redis, const boost::asio::any_io_executor& executor,
                       std::string key, std::uint8_t subindex, odstore::SubindexValue value,
                       Done done) {
  // The request is encoded from `key` and `value` before they are moved into the callback, which
  // keeps them for the failure text.
  const std::string request = encoded(odstore::SetSubindexRequest{key, false, subindex, value});
  const std::string_view args[] = {"SET_SUBINDEX", request};
  redis.send(args, executor,
             [key = std::move(key), subindex, value = std::move(value),
              done = std::move(done)](Result<redis::Reply, redis::Error> reply) {
               // The callback turns the reply into the same outcome the awaited set_subindex
               // gives, then hands it to `done`.
               done(set_subindex_outcome(bytes_of(std::move(reply)), key, subindex, value));
             });
}

void send_set_subindices(redis::Connection& redis, const boost::asio::any_io_executor& executor,
                         std::string key, std::vector<odstore::SubindexValuePair> values,
                         Done done) {
  const std::string request = encoded(odstore::SetSubindicesRequest{key, false, values});
  const std::string_view args[] = {"SET_SUBINDICES", request};
  redis.send(args, executor,
             [key = std::move(key), values = std::move(values),
              done = std::move(done)](Result<redis::Reply, redis::Error> reply) {
               done(set_subindices_outcome(bytes_of(std::move(reply)), key, values));
             });
}

Awaitable<DbResult<void>> set_subindices_batch(redis::Connection& redis,
                                               const std::vector<odstore::ObjectValues>& updates) {
  odstore::SetSubindicesBatchRequest request;
  // Batch writes skip access checks, as the single writes do.
  request.check_access = false;
  request.updates.reserve(updates.size());
  for (const auto& u : updates) request.updates.push_back({u.key, u.values});
  auto bytes = co_await call(redis, "SET_SUBINDICES_BATCH", encoded(request));
  if (!bytes) co_return fail(std::move(bytes).error());

  // No result byte: one (key, per-value results) entry per object the module found.
  Decoder d(*bytes);
  std::uint32_t n = 0;
  std::optional<std::pair<std::string, odstore::ObjectError>> first_failure;
  if (d.length(n)) {
    std::vector<ItemResult> items;
    // Every entry is decoded even after a refusal is found, so a malformed tail still fails with
    // the decoder's text; only the first refused value across all entries is kept.
    for (std::uint32_t i = 0; i < n && !d.failed(); ++i) {
      std::string key;
      if (!d.string(key) || !decode_items(d, false, items)) break;
      for (const auto& item : items)
        if (item.error && !first_failure) first_failure.emplace(key, *item.error);
    }
  }
  // A decode failure takes precedence over a refusal and carries no cause, so refused_by_module is
  // false for it.
  if (d.failed()) co_return fail(decode_failure(d));
  if (!first_failure) co_return DbResult<void>{};

  // The failure text lists every update of the batch, such as "[(<quoted A>, [(1, v)])]", while
  // the key and the cause name only the first refused value.
  std::string entries = "[";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (i) entries += ", ";
    entries +=
        fmt::format("({}, {})", logging::quoted(updates[i].key), pair_list(updates[i].values));
  }
  entries += "]";
  co_return fail(
      DatabaseError(fmt::format("Failed to set_subindices_batch. Key: {}. Requests: '(false, {})'",
                                first_failure->first, entries),
                    DatabaseError(std::string(odstore::object_error_name(first_failure->second)))));
}

bool refused_by_module(const DatabaseError& failure) {
  // Only the module's answer is reported with a cause (the refused value's error); a batch that
  // got no such answer fails with the client's or the decoder's text alone.
  return failure.cause != nullptr;
}

// The reads are map_call itself (its frame owns the request), not a coroutine around it.
Awaitable<common::Result<std::string, modbus::ExceptionCode>> get_regs(redis::Connection& redis,
                                                                       std::uint16_t address,
                                                                       std::uint16_t count,
                                                                       bool allow_gaps) {
  // Reads always address kMappingKey, and with_data set to true makes map_call keep the data bytes
  // of a success.
  return map_call(redis, "MODBUS_GET_REGS",
                  encoded(regplan::ModbusRangeRequest{kMappingKey, address, count, allow_gaps}),
                  true);
}

Awaitable<common::Result<std::string, modbus::ExceptionCode>> get_coils(redis::Connection& redis,
                                                                        std::uint16_t address,
                                                                        std::uint16_t count,
                                                                        bool allow_gaps) {
  return map_call(redis, "MODBUS_GET_COILS",
                  encoded(regplan::ModbusRangeRequest{kMappingKey, address, count, allow_gaps}),
                  true);
}

Awaitable<common::Result<void, modbus::ExceptionCode>> set_regs(redis::Connection& redis,
                                                                std::uint16_t address,
                                                                std::uint16_t count,
                                                                std::string_view data,
                                                                bool allow_gaps) {
  // The data travels inside the encoded request; with with_data false a success comes back empty,
  // so only an exception code is kept.
  auto result = co_await map_call(
      redis, "MODBUS_SET_REGS",
      encoded(regplan::ModbusWriteRequest{kMappingKey, address, count, data, allow_gaps}), false);
  if (!result) co_return fail(result.error());
  co_return common::Result<void, modbus::ExceptionCode>{};
}

Awaitable<common::Result<void, modbus::ExceptionCode>> set_coils(redis::Connection& redis,
                                                                 std::uint16_t address,
                                                                 std::uint16_t count,
                                                                 std::string_view data,
                                                                 bool allow_gaps) {
  auto result = co_await map_call(
      redis, "MODBUS_SET_COILS",
      encoded(regplan::ModbusWriteRequest{kMappingKey, address, count, data, allow_gaps}), false);
  if (!result) co_return fail(result.error());
  co_return common::Result<void, modbus::ExceptionCode>{};
}

}  // namespace regrelay::database
