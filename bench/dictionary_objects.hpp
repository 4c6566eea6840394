// The dictionary objects the benchmarks set up (subindex definitions and RECORD objects made of
// them), and the checks of the dictionary's replies.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "odstore/records.hpp"
#include "redis_calls.hpp"

namespace bench {

// Subindex `s`, named "Value <s>", holding `value` (its default too).
inline odstore::SubindexDef def(std::uint8_t s, odstore::SubindexValue value,
                                odstore::Access access = odstore::Access::ReadWrite,
                                odstore::Retention retention = 1) {
  odstore::SubindexDef d;
  d.subindex = s;
  d.name = "Value " + std::to_string(s);
  d.data_type = odstore::data_type_of(value);
  d.access = access;
  d.retention = retention;
  d.default_value = value;
  d.value = std::move(value);
  return d;
}

// Retained UNSIGNED32 subindices 1..count, subindex s holding s.
inline std::vector<odstore::SubindexDef> u32_defs(int count) {
  std::vector<odstore::SubindexDef> defs;
  for (int s = 1; s <= count; ++s)
    defs.push_back(def(static_cast<std::uint8_t>(s), static_cast<std::uint32_t>(s)));
  return defs;
}

inline void create_record(redisContext* c, const std::string& key,
                          const std::vector<odstore::SubindexDef>& defs) {
  must(c, {"ADD_INDEX", odstore::encode_to_string(odstore::AddIndexRequest{
                            key, odstore::ObjectKind::record(), "Bench object", ""})});
  must(c, {"ADD_SUBINDICES", odstore::encode_to_string(odstore::AddSubindicesRequest{key, defs})});
}

// A module reply that starts with the success byte 00.
inline bool succeeded(const redisReply* r) {
  return r->type == REDIS_REPLY_STRING && r->len >= 1 && r->str[0] == 0;
}

// A dictionary write accepted: 00 alone (ADD_INDEX, SET_SUBINDEX), or 00, the item count and 00
// for every item (ADD_SUBINDICES, SET_SUBINDICES).
inline bool write_accepted(const redisReply* r) {
  if (!succeeded(r)) return false;
  odstore::Decoder d(std::string_view(r->str + 1, r->len - 1));
  if (d.remaining() == 0) return true;
  std::uint32_t items = 0;
  if (!d.length(items) || d.remaining() != items) return false;
  for (std::uint32_t i = 0; i < items; ++i) {
    std::uint8_t tag = 1;
    if (!d.u8(tag) || tag != 0) return false;
  }
  return true;
}

}  // namespace bench
