/*
 * Converts each dictionary request and reply record to and from the Encoder/Decoder byte format,
 * writing fields in a fixed order that the matching decode reads back in the same order. Encoders
 * write without checks. Decoders chain reads with &&, so the first failed read returns false and
 * fields read before it stay filled. Request decoders read every text field, names and comments
 * included, with string_view, while reply decoders use string and own their text. Lists go through
 * encode_seq/decode_seq as a count followed by the elements, and each optional is a presence byte
 * followed by the value.
 */
#include "records.hpp"

namespace odstore {

namespace {
// A pair goes out as its subindex byte followed by its value, and decode_pair reads them back in
// that order.
void encode_pair(Encoder& e, const SubindexValuePair& p) {
  e.u8(p.first);
  encode(e, p.second);
}
bool decode_pair(Decoder& d, SubindexValuePair& p) {
  return d.u8(p.first) && decode(d, p.second);
}

// Writes a length followed by the bytes in one raw block, so {3, 7} becomes length 2 followed by
// 03 07. The decoder reads them back one u8 at a time through decode_seq, which clears the vector
// if any read fails.
void encode_bytes(Encoder& e, const std::vector<std::uint8_t>& v) {
  e.length(v.size());
  e.raw(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}
bool decode_bytes(Decoder& d, std::vector<std::uint8_t>& v) {
  return decode_seq(d, v, [](Decoder& dd, std::uint8_t& b) { return dd.u8(b); });
}

// A present string goes out as byte 1 followed by the string. An absent one is only byte 0, and
// the decoder reads that byte with option().
void encode_opt_string(Encoder& e, const std::optional<std::string_view>& v) {
  e.u8(v ? 1 : 0);
  if (v) e.string(*v);
}
bool decode_opt_string(Decoder& d, std::optional<std::string_view>& v) {
  bool present;
  if (!d.option(present)) return false;
  // Reset first so that an optional reused from an earlier decode cannot keep its old text when
  // the new one is absent or a read fails.
  v.reset();
  if (!present) return true;
  std::string_view s;
  if (!d.string_view(s)) return false;
  v = s;
  return true;
}

// Same one-byte presence framing as encode_opt_string, but for any T, with enc writing the value.
template <class T, class Enc>
void encode_opt(Encoder& e, const std::optional<T>& v, Enc&& enc) {
  e.u8(v ? 1 : 0);
  if (v) enc(e, *v);
}
template <class T, class Dec>
bool decode_opt(Decoder& d, std::optional<T>& v, Dec&& dec) {
  bool present;
  if (!d.option(present)) return false;
  v.reset();
  if (!present) return true;
  // The value is decoded into a temporary and moved in only after dec succeeds, so v never holds a
  // half-decoded value.
  T x{};
  if (!dec(d, x)) return false;
  v = std::move(x);
  return true;
}

// These named wrappers exist because an overloaded name like encode cannot be passed where
// encode_seq deduces its callable type.
void encode_def(Encoder& e, const SubindexDef& def) {
  encode(e, def);
}
bool decode_def(Decoder& d, SubindexDef& def) {
  return decode(d, def);
}
}  // namespace

// The order is key, kind, name, comment. IndexDescriptor below puts kind after comment instead, so
// the two layouts differ.
void encode(Encoder& e, const AddIndexRequest& r) {
  e.string(r.key);
  encode(e, r.kind);
  e.string(r.name);
  e.string(r.comment);
}
bool decode(Decoder& d, AddIndexRequest& r) {
  return d.string_view(r.key) && decode(d, r.kind) && d.string_view(r.name) &&
         d.string_view(r.comment);
}

void encode(Encoder& e, const AddSubindicesRequest& r) {
  e.string(r.key);
  encode_seq(e, r.defs, encode_def);
}
bool decode(Decoder& d, AddSubindicesRequest& r) {
  return d.string_view(r.key) && decode_seq(d, r.defs, decode_def);
}

void encode(Encoder& e, const IndexDescriptor& r) {
  e.string(r.key);
  e.string(r.name);
  e.string(r.comment);
  encode(e, r.kind);
  encode_seq(e, r.subindices, encode_def);
}
// A descriptor is a reply, so its strings are decoded into owned storage and do not depend on the
// input buffer.
bool decode(Decoder& d, IndexDescriptor& r) {
  return d.string(r.key) && d.string(r.name) && d.string(r.comment) && decode(d, r.kind) &&
         decode_seq(d, r.subindices, decode_def);
}

void encode(Encoder& e, const IndexInfo& r) {
  encode(e, r.kind);
  e.string(r.name);
  e.string(r.comment);
}
// IndexInfo carries no key and starts directly with the kind.
bool decode(Decoder& d, IndexInfo& r) {
  return decode(d, r.kind) && d.string(r.name) && d.string(r.comment);
}

void encode(Encoder& e, const ObjectKeyRequest& r) {
  e.string(r.key);
}
bool decode(Decoder& d, ObjectKeyRequest& r) {
  return d.string_view(r.key);
}

void encode(Encoder& e, const IndexContentsRequest& r) {
  e.string(r.key);
  e.boolean(r.check_access);
}
bool decode(Decoder& d, IndexContentsRequest& r) {
  return d.string_view(r.key) && d.boolean(r.check_access);
}

// With both fields absent this encodes as the key followed by two 0 bytes.
void encode(Encoder& e, const ChangeIndexRequest& r) {
  e.string(r.key);
  encode_opt_string(e, r.name);
  encode_opt_string(e, r.comment);
}
bool decode(Decoder& d, ChangeIndexRequest& r) {
  return d.string_view(r.key) && decode_opt_string(d, r.name) && decode_opt_string(d, r.comment);
}

void encode(Encoder& e, const SubindexListRequest& r) {
  e.string(r.key);
  e.boolean(r.check_access);
  e.boolean(r.skip_entry_count);
}
bool decode(Decoder& d, SubindexListRequest& r) {
  return d.string_view(r.key) && d.boolean(r.check_access) && d.boolean(r.skip_entry_count);
}

void encode(Encoder& e, const AddSubindexRequest& r) {
  e.string(r.key);
  encode(e, r.def);
}
bool decode(Decoder& d, AddSubindexRequest& r) {
  return d.string_view(r.key) && decode(d, r.def);
}

void encode(Encoder& e, const RemoveSubindexRequest& r) {
  e.string(r.key);
  e.u8(r.subindex);
}
bool decode(Decoder& d, RemoveSubindexRequest& r) {
  return d.string_view(r.key) && d.u8(r.subindex);
}

void encode(Encoder& e, const RemoveSubindicesRequest& r) {
  e.string(r.key);
  encode_bytes(e, r.subindices);
}
bool decode(Decoder& d, RemoveSubindicesRequest& r) {
  return d.string_view(r.key) && decode_bytes(d, r.subindices);
}

// Each of the five optionals has its own presence byte, in the order access, retention, name,
// comment, value. Retention goes through encode_retention rather than an encode overload.
void encode(Encoder& e, const ChangeSubindexRequest& r) {
  e.string(r.key);
  e.u8(r.subindex);
  encode_opt(e, r.access, [](Encoder& ee, Access a) { encode(ee, a); });
  encode_opt(e, r.retention, [](Encoder& ee, Retention x) { encode_retention(ee, x); });
  encode_opt_string(e, r.name);
  encode_opt_string(e, r.comment);
  encode_opt(e, r.value, [](Encoder& ee, const SubindexValue& v) { encode(ee, v); });
}
// If a later optional fails to decode, the optionals already read keep their values, even though
// the call returns false.
bool decode(Decoder& d, ChangeSubindexRequest& r) {
  return d.string_view(r.key) && d.u8(r.subindex) &&
         decode_opt(d, r.access, [](Decoder& dd, Access& a) { return decode(dd, a); }) &&
         decode_opt(d, r.retention,
                    [](Decoder& dd, Retention& x) { return decode_retention(dd, x); }) &&
         decode_opt_string(d, r.name) && decode_opt_string(d, r.comment) &&
         decode_opt(d, r.value, [](Decoder& dd, SubindexValue& v) { return decode(dd, v); });
}

// The single-object requests write check_access right after the key, ahead of the subindex or
// value fields.
void encode(Encoder& e, const GetSubindexRequest& r) {
  e.string(r.key);
  e.boolean(r.check_access);
  e.u8(r.subindex);
}
bool decode(Decoder& d, GetSubindexRequest& r) {
  return d.string_view(r.key) && d.boolean(r.check_access) && d.u8(r.subindex);
}

void encode(Encoder& e, const GetSubindicesRequest& r) {
  e.string(r.key);
  e.boolean(r.check_access);
  encode_bytes(e, r.subindices);
}
bool decode(Decoder& d, GetSubindicesRequest& r) {
  return d.string_view(r.key) && d.boolean(r.check_access) && decode_bytes(d, r.subindices);
}

// first and last are two independent bytes, and nothing here requires first <= last.
void encode(Encoder& e, const SubindexRange& r) {
  e.string(r.key);
  e.u8(r.first);
  e.u8(r.last);
}
bool decode(Decoder& d, SubindexRange& r) {
  return d.string_view(r.key) && d.u8(r.first) && d.u8(r.last);
}

// Batch requests write check_access once, before the list, and it covers every element.
void encode(Encoder& e, const GetSubindicesBatchRequest& r) {
  e.boolean(r.check_access);
  encode_seq(e, r.ranges, [](Encoder& ee, const SubindexRange& x) { encode(ee, x); });
}
bool decode(Decoder& d, GetSubindicesBatchRequest& r) {
  return d.boolean(r.check_access) &&
         decode_seq(d, r.ranges, [](Decoder& dd, SubindexRange& x) { return decode(dd, x); });
}

void encode(Encoder& e, const SetSubindexRequest& r) {
  e.string(r.key);
  e.boolean(r.check_access);
  e.u8(r.subindex);
  encode(e, r.value);
}
bool decode(Decoder& d, SetSubindexRequest& r) {
  return d.string_view(r.key) && d.boolean(r.check_access) && d.u8(r.subindex) &&
         decode(d, r.value);
}

void encode(Encoder& e, const SetSubindicesRequest& r) {
  e.string(r.key);
  e.boolean(r.check_access);
  encode_seq(e, r.values, encode_pair);
}
bool decode(Decoder& d, SetSubindicesRequest& r) {
  return d.string_view(r.key) && d.boolean(r.check_access) && decode_seq(d, r.values, decode_pair);
}

void encode(Encoder& e, const ObjectValuesUpdate& r) {
  e.string(r.key);
  encode_seq(e, r.values, encode_pair);
}
bool decode(Decoder& d, ObjectValuesUpdate& r) {
  return d.string_view(r.key) && decode_seq(d, r.values, decode_pair);
}

void encode(Encoder& e, const SetSubindicesBatchRequest& r) {
  e.boolean(r.check_access);
  encode_seq(e, r.updates, [](Encoder& ee, const ObjectValuesUpdate& x) { encode(ee, x); });
}
bool decode(Decoder& d, SetSubindicesBatchRequest& r) {
  return d.boolean(r.check_access) &&
         decode_seq(d, r.updates, [](Decoder& dd, ObjectValuesUpdate& x) { return decode(dd, x); });
}

// The layout is the same as ObjectValuesUpdate, but decode copies the key into owned storage
// because this record is a reply.
void encode(Encoder& e, const ObjectValues& r) {
  e.string(r.key);
  encode_seq(e, r.values, encode_pair);
}
bool decode(Decoder& d, ObjectValues& r) {
  return d.string(r.key) && decode_seq(d, r.values, decode_pair);
}

void encode(Encoder& e, const SubindexRef& r) {
  e.string(r.key);
  e.u8(r.subindex);
}
bool decode(Decoder& d, SubindexRef& r) {
  return d.string_view(r.key) && d.u8(r.subindex);
}

void encode(Encoder& e, const GetSubindexBatchHashRequest& r) {
  e.boolean(r.check_access);
  encode_seq(e, r.subindices, [](Encoder& ee, const SubindexRef& x) { encode(ee, x); });
}
bool decode(Decoder& d, GetSubindexBatchHashRequest& r) {
  return d.boolean(r.check_access) &&
         decode_seq(d, r.subindices, [](Decoder& dd, SubindexRef& x) { return decode(dd, x); });
}

void encode(Encoder& e, const SubindexWrite& r) {
  e.string(r.key);
  e.u8(r.subindex);
  encode(e, r.value);
}
bool decode(Decoder& d, SubindexWrite& r) {
  return d.string_view(r.key) && d.u8(r.subindex) && decode(d, r.value);
}

void encode(Encoder& e, const SetSubindexBatchHashRequest& r) {
  e.boolean(r.check_access);
  encode_seq(e, r.writes, [](Encoder& ee, const SubindexWrite& x) { encode(ee, x); });
}
bool decode(Decoder& d, SetSubindexBatchHashRequest& r) {
  return d.boolean(r.check_access) &&
         decode_seq(d, r.writes, [](Decoder& dd, SubindexWrite& x) { return decode(dd, x); });
}

// data is written as a length followed by raw bytes, then the bit count as a varint. For example,
// 12 bits in two bytes encode as length 2, the two bytes, then varint 12. Neither side checks the
// bit count against the data size.
void encode(Encoder& e, const SubindexBitsWrite& r) {
  e.string(r.key);
  e.u8(r.subindex);
  e.length(r.data.size());
  e.raw(r.data);
  e.varint(r.length);
}
bool decode(Decoder& d, SubindexBitsWrite& r) {
  // bytes_view leaves data pointing into the input, so it depends on the input the same way the
  // key does.
  return d.string_view(r.key) && d.u8(r.subindex) && d.bytes_view(r.data) && d.uint(r.length);
}

void encode(Encoder& e, const SetSubindexBitsRequest& r) {
  e.boolean(r.check_access);
  encode_seq(e, r.writes, [](Encoder& ee, const SubindexBitsWrite& x) { encode(ee, x); });
}
bool decode(Decoder& d, SetSubindexBitsRequest& r) {
  return d.boolean(r.check_access) &&
         decode_seq(d, r.writes, [](Decoder& dd, SubindexBitsWrite& x) { return decode(dd, x); });
}

void encode(Encoder& e, const KeyedValue& r) {
  e.string(r.key);
  encode(e, r.value);
}
bool decode(Decoder& d, KeyedValue& r) {
  return d.string(r.key) && decode(d, r.value);
}

// After the key comes the unit result: tag 0 alone for success, or tag 1 followed by the error.
void encode(Encoder& e, const KeyedResult& r) {
  e.string(r.key);
  if (r.error)
    encode_failure(e, *r.error);
  else
    encode_ok(e);
}
bool decode(Decoder& d, KeyedResult& r) {
  std::uint32_t tag;
  // Both the key read and the tag read must succeed. The bound 2 passed to tag matches the two
  // variants that encode writes.
  if (!d.string(r.key) || !d.tag(tag, 2)) return false;
  // Cleared before the tag is checked, so an element reused after a failure does not report a
  // stale error.
  r.error.reset();
  if (tag == 0) return true;
  DictionaryError error;
  if (!decode(d, error)) return false;
  r.error = error;
  return true;
}

// A batch reply is a bare sequence with no result tag of its own, unlike the per-element framing
// inside KeyedResult.
void encode(Encoder& e, const std::vector<KeyedValue>& r) {
  encode_seq(e, r, [](Encoder& ee, const KeyedValue& x) { encode(ee, x); });
}
bool decode(Decoder& d, std::vector<KeyedValue>& r) {
  return decode_seq(d, r, [](Decoder& dd, KeyedValue& x) { return decode(dd, x); });
}

void encode(Encoder& e, const std::vector<KeyedResult>& r) {
  encode_seq(e, r, [](Encoder& ee, const KeyedResult& x) { encode(ee, x); });
}
bool decode(Decoder& d, std::vector<KeyedResult>& r) {
  return decode_seq(d, r, [](Decoder& dd, KeyedResult& x) { return decode(dd, x); });
}

}  // namespace odstore
