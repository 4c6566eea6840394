// Request and reply records of the dictionary commands, and the result framing of replies.
// Request records keep their key as a view into the bytes they were decoded from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "types.hpp"

namespace odstore {

using SubindexValuePair = std::pair<std::uint8_t, SubindexValue>;

// Object-level records (ADD_INDEX request, append-only records, descriptor reply).
struct AddIndexRequest {
  std::string_view key;
  ObjectKind kind;
  std::string_view name;
  std::string_view comment;
};

struct AddSubindicesRequest {
  std::string_view key;
  std::vector<SubindexDef> defs;
};

struct IndexDescriptor {
  std::string key;
  std::string name;
  std::string comment;
  ObjectKind kind;
  std::vector<SubindexDef> subindices;
  friend bool operator==(const IndexDescriptor&, const IndexDescriptor&) = default;
};

struct IndexInfo {
  ObjectKind kind;
  std::string name;
  std::string comment;
  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

// Index and definition command requests.
struct ObjectKeyRequest {
  std::string_view key;
};
struct IndexContentsRequest {
  std::string_view key;
  bool check_access = false;
};
struct ChangeIndexRequest {
  std::string_view key;
  std::optional<std::string_view> name;
  std::optional<std::string_view> comment;
};
struct SubindexListRequest {
  std::string_view key;
  bool check_access = false;
  bool skip_entry_count = false;
};
struct AddSubindexRequest {
  std::string_view key;
  SubindexDef def;
};
struct RemoveSubindexRequest {
  std::string_view key;
  std::uint8_t subindex = 0;
};
struct RemoveSubindicesRequest {
  std::string_view key;
  std::vector<std::uint8_t> subindices;
};
struct ChangeSubindexRequest {
  std::string_view key;
  std::uint8_t subindex = 0;
  std::optional<Access> access;
  std::optional<Retention> retention;
  std::optional<std::string_view> name;
  std::optional<std::string_view> comment;
  std::optional<SubindexValue> value;
};

// Value command requests.
struct GetSubindexRequest {
  std::string_view key;
  bool check_access = false;
  std::uint8_t subindex = 0;
};
struct GetSubindicesRequest {
  std::string_view key;
  bool check_access = false;
  std::vector<std::uint8_t> subindices;
};
struct SubindexRange {
  std::string_view key;
  std::uint8_t first = 0;
  std::uint8_t last = 0;
};
struct GetSubindicesBatchRequest {
  bool check_access = false;
  std::vector<SubindexRange> ranges;
};
struct SetSubindexRequest {
  std::string_view key;
  bool check_access = false;
  std::uint8_t subindex = 0;
  SubindexValue value;
};
struct SetSubindicesRequest {
  std::string_view key;
  bool check_access = false;
  std::vector<SubindexValuePair> values;
};
struct ObjectValuesUpdate {
  std::string_view key;
  std::vector<SubindexValuePair> values;
};
struct SetSubindicesBatchRequest {
  bool check_access = false;
  std::vector<ObjectValuesUpdate> updates;
};

// Requests that name a subindex of any object per element.
struct SubindexRef {
  std::string_view key;
  std::uint8_t subindex = 0;
};
struct GetSubindexBatchHashRequest {
  bool check_access = false;
  std::vector<SubindexRef> subindices;
};
struct SubindexWrite {
  std::string_view key;
  std::uint8_t subindex = 0;
  SubindexValue value;
};
struct SetSubindexBatchHashRequest {
  bool check_access = false;
  std::vector<SubindexWrite> writes;
};
// A value as the CAN side carries it: `length` significant bits of `data`, least significant bit
// of byte 0 first, converted by the data type of the subindex it is written to.
struct SubindexBitsWrite {
  std::string_view key;
  std::uint8_t subindex = 0;
  std::string_view data;  // any bytes
  std::uint32_t length = 0;
};
struct SetSubindexBitsRequest {
  bool check_access = false;
  std::vector<SubindexBitsWrite> writes;
};

// Reply elements that own their data (decoded by clients).
struct ObjectValues {
  std::string key;
  std::vector<SubindexValuePair> values;
  friend bool operator==(const ObjectValues&, const ObjectValues&) = default;
};
// One element of the GET_SUBINDEX_BATCH_HASH reply: the ref's key and the subindex's value.
struct KeyedValue {
  std::string key;
  SubindexValue value;
  friend bool operator==(const KeyedValue&, const KeyedValue&) = default;
};
// One element of the SET_SUBINDEX_BATCH_HASH and SET_SUBINDEX_BITS replies: the write's key and
// its unit result (no error: 00; else 01 and the error).
struct KeyedResult {
  std::string key;
  std::optional<DictionaryError> error;
  friend bool operator==(const KeyedResult&, const KeyedResult&) = default;
};

void encode(Encoder& e, const AddIndexRequest& r);
void encode(Encoder& e, const AddSubindicesRequest& r);
void encode(Encoder& e, const IndexDescriptor& r);
void encode(Encoder& e, const IndexInfo& r);
void encode(Encoder& e, const ObjectKeyRequest& r);
void encode(Encoder& e, const IndexContentsRequest& r);
void encode(Encoder& e, const ChangeIndexRequest& r);
void encode(Encoder& e, const SubindexListRequest& r);
void encode(Encoder& e, const AddSubindexRequest& r);
void encode(Encoder& e, const RemoveSubindexRequest& r);
void encode(Encoder& e, const RemoveSubindicesRequest& r);
void encode(Encoder& e, const ChangeSubindexRequest& r);
void encode(Encoder& e, const GetSubindexRequest& r);
void encode(Encoder& e, const GetSubindicesRequest& r);
void encode(Encoder& e, const SubindexRange& r);
void encode(Encoder& e, const GetSubindicesBatchRequest& r);
void encode(Encoder& e, const SetSubindexRequest& r);
void encode(Encoder& e, const SetSubindicesRequest& r);
void encode(Encoder& e, const ObjectValuesUpdate& r);
void encode(Encoder& e, const SetSubindicesBatchRequest& r);
void encode(Encoder& e, const ObjectValues& r);
void encode(Encoder& e, const SubindexRef& r);
void encode(Encoder& e, const GetSubindexBatchHashRequest& r);
void encode(Encoder& e, const SubindexWrite& r);
void encode(Encoder& e, const SetSubindexBatchHashRequest& r);
void encode(Encoder& e, const SubindexBitsWrite& r);
void encode(Encoder& e, const SetSubindexBitsRequest& r);
void encode(Encoder& e, const KeyedValue& r);
void encode(Encoder& e, const KeyedResult& r);
// The batch replies are bare sequences: a count, then the elements.
void encode(Encoder& e, const std::vector<KeyedValue>& r);
void encode(Encoder& e, const std::vector<KeyedResult>& r);

bool decode(Decoder& d, AddIndexRequest& r);
bool decode(Decoder& d, AddSubindicesRequest& r);
bool decode(Decoder& d, IndexDescriptor& r);
bool decode(Decoder& d, IndexInfo& r);
bool decode(Decoder& d, ObjectKeyRequest& r);
bool decode(Decoder& d, IndexContentsRequest& r);
bool decode(Decoder& d, ChangeIndexRequest& r);
bool decode(Decoder& d, SubindexListRequest& r);
bool decode(Decoder& d, AddSubindexRequest& r);
bool decode(Decoder& d, RemoveSubindexRequest& r);
bool decode(Decoder& d, RemoveSubindicesRequest& r);
bool decode(Decoder& d, ChangeSubindexRequest& r);
bool decode(Decoder& d, GetSubindexRequest& r);
bool decode(Decoder& d, GetSubindicesRequest& r);
bool decode(Decoder& d, SubindexRange& r);
bool decode(Decoder& d, GetSubindicesBatchRequest& r);
bool decode(Decoder& d, SetSubindexRequest& r);
bool decode(Decoder& d, SetSubindicesRequest& r);
bool decode(Decoder& d, ObjectValuesUpdate& r);
bool decode(Decoder& d, SetSubindicesBatchRequest& r);
bool decode(Decoder& d, ObjectValues& r);
bool decode(Decoder& d, SubindexRef& r);
bool decode(Decoder& d, GetSubindexBatchHashRequest& r);
bool decode(Decoder& d, SubindexWrite& r);
bool decode(Decoder& d, SetSubindexBatchHashRequest& r);
bool decode(Decoder& d, SubindexBitsWrite& r);
bool decode(Decoder& d, SetSubindexBitsRequest& r);
bool decode(Decoder& d, KeyedValue& r);
bool decode(Decoder& d, KeyedResult& r);
bool decode(Decoder& d, std::vector<KeyedValue>& r);
bool decode(Decoder& d, std::vector<KeyedResult>& r);

// Result framing: variant 0 followed by the payload, or variant 1 followed by the error.
inline void encode_ok(Encoder& e) {
  e.tag(0);
}
inline void encode_failure(Encoder& e, const DictionaryError& err) {
  e.tag(1);
  encode(e, err);
}
// Per-item result: 00 on success, 01 and the object error code on failure.
inline void encode_item_failure(Encoder& e, ObjectError err) {
  e.tag(1);
  encode(e, err);
}

// Generic sequence helpers used by the record codecs.
template <class T, class F>
void encode_seq(Encoder& e, const std::vector<T>& items, F&& each) {
  e.length(items.size());
  for (const auto& item : items) each(e, item);
}

template <class T, class F>
bool decode_seq(Decoder& d, std::vector<T>& items, F&& each) {
  std::uint32_t n;
  if (!d.length(n)) return false;
  items.clear();
  items.reserve(d.reservable<T>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    T item{};
    if (!each(d, item)) {
      items.clear();
      return false;
    }
    items.push_back(std::move(item));
  }
  return true;
}

}  // namespace odstore
