#include "object.hpp"

#include <bit>
#include <type_traits>

#include "common/log/log.hpp"

namespace odstore {

namespace {
constexpr logging::Target kLog{"odstore::object"};
constexpr std::string_view kEntryCountName = "Number of Entries";

std::unique_ptr<Subindex> entry_count_subindex() {
  auto sub = std::make_unique<Subindex>();
  sub->value = std::uint8_t{0};
  sub->default_value = std::uint8_t{0};
  sub->name = std::string(kEntryCountName);
  sub->data_type = DataType::Unsigned8;
  sub->access = Access::ReadOnly;
  sub->retention = kVolatile;
  return sub;
}
}  // namespace

void encode(Encoder& e, const Notification& n) {
  e.string(n.key);
  e.u8(n.subindex);
  encode(e, n.value);
}

bool decode(Decoder& d, Notification& n) {
  return d.string(n.key) && d.u8(n.subindex) && decode(d, n.value);
}

std::unique_ptr<Subindex> Subindex::from_def(SubindexDef def) {
  auto sub = std::make_unique<Subindex>();
  sub->value = std::move(def.value);
  sub->default_value = std::move(def.default_value);
  sub->name = std::move(def.name);
  sub->comment = std::move(def.comment);
  sub->data_type = def.data_type;
  sub->access = def.access;
  sub->retention = def.retention;
  return sub;
}

std::unique_ptr<Subindex> Subindex::copy_without_callbacks() const {
  auto sub = std::make_unique<Subindex>();
  sub->value = value;
  sub->default_value = default_value;
  sub->name = name;
  sub->comment = comment;
  sub->data_type = data_type;
  sub->access = access;
  sub->retention = retention;
  return sub;
}

DictionaryObject::DictionaryObject(std::string key, ObjectKind kind, std::string name,
                                   std::string comment,
                                   std::shared_ptr<SharedServerContext> redis_context)
    : key_(std::move(key)),
      name_(std::move(name)),
      comment_(std::move(comment)),
      redis_context_(std::move(redis_context)),
      kind_(static_cast<std::uint8_t>(kind.tag)),
      array_type_(static_cast<std::uint8_t>(kind.array_type)) {
  if (kind.tag != ObjectKindTag::Var) subindices_[0] = entry_count_subindex();
}

ObjectKind DictionaryObject::kind() const noexcept {
  return {static_cast<ObjectKindTag>(kind_), static_cast<DataType>(array_type_)};
}

Result<void, ObjectError> DictionaryObject::add_subindex(std::uint8_t s,
                                                         std::unique_ptr<Subindex> sub) {
  if (subindices_[s]) return fail(ObjectError::SubindexAlreadyExists);
  if ((s == 0) != is_var()) return fail(ObjectError::InvalidSubindex);
  const auto kind_tag = static_cast<ObjectKindTag>(kind_);
  if (kind_tag == ObjectKindTag::Array) {
    if (s != static_cast<std::uint8_t>(highest_subindex_ + 1))
      return fail(ObjectError::ArrayCannotHaveGaps);
    if (static_cast<std::uint8_t>(sub->data_type) != array_type_)
      return fail(ObjectError::ArrayValuesMustHaveTheSameType);
  }
  if (data_type_of(sub->value) != sub->data_type ||
      data_type_of(sub->default_value) != sub->data_type)
    return fail(ObjectError::WrongDataType);

  subindices_[s] = std::move(sub);
  if (kind_tag == ObjectKindTag::Array) {
    set_entry_count(static_cast<std::uint8_t>(highest_subindex_ + 1));
  } else if (kind_tag == ObjectKindTag::Record && s >= highest_subindex_) {
    set_entry_count(s);
  }
  return {};
}

Result<void, ObjectError> DictionaryObject::remove_subindex(std::uint8_t s) {
  if (!subindices_[s]) return fail(ObjectError::SubindexDoesNotExist);
  if ((s == 0) != is_var()) return fail(ObjectError::InvalidSubindex);
  const auto kind_tag = static_cast<ObjectKindTag>(kind_);
  if (kind_tag == ObjectKindTag::Array && s != highest_subindex_)
    return fail(ObjectError::ArrayCannotHaveGaps);

  subindices_[s].reset();
  std::optional<std::uint8_t> count;
  if (kind_tag == ObjectKindTag::Array) {
    count = static_cast<std::uint8_t>(highest_subindex_ - 1);
  } else if (kind_tag == ObjectKindTag::Record && s == highest_subindex_) {
    std::uint8_t n = s;
    while (n > 0 && !subindices_[n]) --n;
    count = n;
  }
  if (count && subindices_[0]) set_entry_count(*count);
  return {};
}

void DictionaryObject::set_entry_count(std::uint8_t n) {
  if (is_var() || !subindices_[0]) return;
  highest_subindex_ = n;
  subindices_[0]->value = n;
  subindices_[0]->default_value = n;
}

Result<SubindexValue, ObjectError> DictionaryObject::get_subindex_value(std::uint8_t s,
                                                                        bool check_access) const {
  const Subindex* sub = subindices_[s].get();
  if (!sub) return fail(ObjectError::SubindexDoesNotExist);
  if (check_access && sub->access == Access::WriteOnly)
    return fail(ObjectError::SubindexIsWriteOnly);
  if (sub->read_callback) {
    auto result = (*sub->read_callback)();
    if (!result) {
      kLog.warn("Read callback failed", logging::field("error", result.error()),
                logging::field("self.key", key_), logging::field("subindex", s));
      return fail(ObjectError::CallbackFailed);
    }
    return std::move(result).value();
  }
  return sub->value;
}

Result<std::uint8_t, ObjectError> DictionaryObject::set_subindex_value(std::uint8_t s,
                                                                       SubindexValue v,
                                                                       bool check_access,
                                                                       bool mirror) {
  Subindex* sub = subindices_[s].get();
  if (!sub) return fail(ObjectError::SubindexDoesNotExist);
  if (check_access && sub->access == Access::ReadOnly) return fail(ObjectError::SubindexIsReadOnly);
  if (v.index() != sub->value.index()) return fail(ObjectError::WrongDataType);

  std::uint8_t flag = 0;
  const bool notify = !observers_.empty() || (mirror && mirror_observer_);
  if (sub->write_callback) {
    auto result = (*sub->write_callback)(v);
    if (!result) {
      kLog.warn("Write callback failed", logging::field("error", result.error()),
                logging::field("self.key", key_), logging::field("subindex", s));
      return fail(ObjectError::CallbackFailed);
    }
    if (!notify) return flag;
  } else {
    if (v == sub->value) return flag;
    flag = sub->retention;
    if (!notify) {
      sub->value = std::move(v);
      return flag;
    }
    sub->value = v;
  }

  // Every observer gets its copy of the record; the last one takes it.
  Notification record{key_, s, std::move(v)};
  const bool to_mirror = mirror && mirror_observer_;
  for (std::size_t i = 0; i < observers_.size(); ++i) {
    if (i + 1 == observers_.size() && !to_mirror)
      observers_[i].send(std::move(record));
    else
      observers_[i].send(record);
  }
  if (to_mirror) mirror_observer_->send(std::move(record));
  return flag;
}

Result<std::uint8_t, ObjectError> DictionaryObject::set_subindex_raw(std::uint8_t s,
                                                                     std::string_view bytes) {
  Subindex* sub = subindices_[s].get();
  if (!sub) return fail(ObjectError::SubindexDoesNotExist);
  auto value = raw_value(sub->value, bytes);
  if (!value) return fail(ObjectError::WrongDataType);

  std::uint8_t flag = 0;
  if (sub->write_callback) {
    auto result = (*sub->write_callback)(*value);
    if (!result) {
      kLog.warn("Write callback failed", logging::field("error", result.error()),
                logging::field("self.key", key_), logging::field("subindex", s));
      return fail(ObjectError::CallbackFailed);
    }
  } else {
    if (*value == sub->value) return flag;
    flag = sub->retention;
    sub->value = *value;
  }
  if (observers_.empty()) return flag;
  Notification record{key_, s, std::move(*value)};
  for (std::size_t i = 0; i < observers_.size(); ++i) {
    if (i + 1 == observers_.size())
      observers_[i].send(std::move(record));
    else
      observers_[i].send(record);
  }
  return flag;
}

namespace {
template <class T>
std::optional<SubindexValue> little_endian(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bits |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  if constexpr (std::is_same_v<T, float>) {
    return SubindexValue(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  } else if constexpr (std::is_same_v<T, double>) {
    return SubindexValue(std::bit_cast<double>(bits));
  } else {
    return SubindexValue(static_cast<T>(bits));
  }
}
}  // namespace

std::optional<SubindexValue> raw_value(const SubindexValue& like, std::string_view bytes) {
  switch (like.index()) {
    case 0:
      if (bytes.size() != 1) return std::nullopt;
      return SubindexValue(bytes[0] != 0);
    case 1:
      return little_endian<std::int8_t>(bytes);
    case 2:
      return little_endian<std::int16_t>(bytes);
    case 3:
      return little_endian<std::int32_t>(bytes);
    case 4:
      return little_endian<std::int64_t>(bytes);
    case 5:
      return little_endian<std::uint8_t>(bytes);
    case 6:
      return little_endian<std::uint16_t>(bytes);
    case 7:
      return little_endian<std::uint32_t>(bytes);
    case 8:
      return little_endian<std::uint64_t>(bytes);
    case 9:
      return little_endian<float>(bytes);
    case 10:
      return little_endian<double>(bytes);
    default:
      return SubindexValue(utf8_lossy(bytes));
  }
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which rules out overlong
    // forms, surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {  // a byte that can never start a sequence
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid prefix; an incomplete one is replaced as a whole.
    std::size_t valid = 1;
    while (valid < len && i + valid < n) {
      const std::uint8_t b = s[i + valid];
      const bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == len)
      out.append(text.substr(i, len));
    else
      out.append(kReplacement);
    i += valid;
  }
  return out;
}

void DictionaryObject::add_observer(ChangeObserver observer) {
  std::erase_if(observers_, [](const ChangeObserver& o) { return o.is_closed(); });
  for (const auto& o : observers_)
    if (o.same_channel(observer)) return;
  observers_.push_back(std::move(observer));
}

namespace {
template <class Callback>
Result<void, ObjectError> install(Subindex* sub, std::unique_ptr<Callback> Subindex::*slot,
                                  Callback callback, bool overwrite) {
  if (!sub) return fail(ObjectError::SubindexDoesNotExist);
  if (sub->*slot && !overwrite) return fail(ObjectError::SubindexAlreadyExists);
  sub->*slot = std::make_unique<Callback>(std::move(callback));
  return {};
}
}  // namespace

Result<void, ObjectError> DictionaryObject::set_read_callback(std::uint8_t s, ReadCallback callback,
                                                              bool overwrite) {
  return install(subindices_[s].get(), &Subindex::read_callback, std::move(callback), overwrite);
}

Result<void, ObjectError> DictionaryObject::set_write_callback(std::uint8_t s,
                                                               WriteCallback callback,
                                                               bool overwrite) {
  return install(subindices_[s].get(), &Subindex::write_callback, std::move(callback), overwrite);
}

SubindexDef DictionaryObject::def_of(std::uint8_t s, const Subindex& sub, bool check_access) const {
  SubindexDef def;
  def.subindex = s;
  def.name = sub.name;
  def.comment = sub.comment;
  def.data_type = sub.data_type;
  def.access = sub.access;
  def.retention = sub.retention;
  def.default_value = sub.default_value;
  def.value =
      (check_access && sub.access == Access::WriteOnly) ? sub.default_value : listed_value(s, sub);
  return def;
}

SubindexValue DictionaryObject::listed_value(std::uint8_t s, const Subindex& sub) const {
  if (!sub.read_callback) return sub.value;
  auto result = (*sub.read_callback)();
  if (result) return std::move(result).value();
  kLog.warn("Read callback failed", logging::field("error", result.error()),
            logging::field("self.key", key_), logging::field("i", s));
  return sub.value;
}

std::vector<SubindexDef> DictionaryObject::contents(bool check_access) const {
  std::vector<SubindexDef> defs;
  defs.reserve(static_cast<std::size_t>(highest_subindex_) + 1);
  for (std::size_t s = 0; s < subindices_.size(); ++s)
    if (subindices_[s])
      defs.push_back(def_of(static_cast<std::uint8_t>(s), *subindices_[s], check_access));
  return defs;
}

IndexDescriptor DictionaryObject::describe(bool check_access, bool skip_entry_count) const {
  IndexDescriptor d;
  d.key = key_;
  d.name = name_;
  d.comment = comment_;
  d.kind = kind();
  d.subindices.reserve(highest_subindex_);
  const std::size_t first = (skip_entry_count && !is_var()) ? 1 : 0;
  for (std::size_t s = first; s < subindices_.size(); ++s)
    if (subindices_[s])
      d.subindices.push_back(def_of(static_cast<std::uint8_t>(s), *subindices_[s], check_access));
  return d;
}

std::vector<SubindexValuePair> DictionaryObject::all_values() const {
  std::vector<SubindexValuePair> values;
  values.reserve(static_cast<std::size_t>(highest_subindex_) + 1);
  const std::size_t first = is_var() ? 0 : 1;
  for (std::size_t s = first; s < subindices_.size(); ++s)
    if (const Subindex* sub = subindices_[s].get())
      values.emplace_back(static_cast<std::uint8_t>(s),
                          listed_value(static_cast<std::uint8_t>(s), *sub));
  return values;
}

AddIndexRequest DictionaryObject::header() const {
  return {key_, kind(), name_, comment_};
}

AddSubindicesRequest DictionaryObject::aof_defs() const {
  AddSubindicesRequest r;
  r.key = key_;
  r.defs.reserve(highest_subindex_);
  const std::size_t first = is_var() ? 0 : 1;
  for (std::size_t s = first; s < subindices_.size(); ++s) {
    const Subindex* sub = subindices_[s].get();
    if (!sub) continue;
    SubindexDef def;
    def.subindex = static_cast<std::uint8_t>(s);
    def.name = sub->name;
    def.comment = sub->comment;
    def.data_type = sub->data_type;
    def.access = sub->access;
    def.retention = sub->retention;
    def.value = sub->retention != kVolatile ? sub->value : sub->default_value;
    def.default_value = sub->default_value;
    r.defs.push_back(std::move(def));
  }
  return r;
}

std::optional<DictionaryObject::EntryCountForm> DictionaryObject::entry_count_form() const {
  const Subindex* count = is_var() ? nullptr : subindices_[0].get();
  if (!count) return std::nullopt;
  const bool as_created = count->name == kEntryCountName && count->comment.empty() &&
                          count->access == Access::ReadOnly && count->retention == kVolatile;
  if (as_created) return std::nullopt;
  EntryCountForm form;
  form.change.key = key_;
  form.change.subindex = 0;
  form.change.access = count->access;
  form.change.retention = count->retention;
  form.change.name = count->name;
  form.change.comment = count->comment;
  if (count->retention != kVolatile && count->value != count->default_value)
    form.write = SetSubindexRequest{key_, false, 0, count->value};
  return form;
}

Result<void, ObjectError> DictionaryObject::change_subindex(const ChangeSubindexRequest& change) {
  Subindex* sub = subindices_[change.subindex].get();
  if (!sub) return fail(ObjectError::SubindexDoesNotExist);
  if (change.access) sub->access = *change.access;
  if (change.retention) {
    sub->retention = *change.retention;
    if (sub->retention == kVolatile) sub->value = sub->default_value;
  }
  if (change.name) sub->name = std::string(*change.name);
  if (change.comment) sub->comment = std::string(*change.comment);
  if (change.value) {
    sub->data_type = data_type_of(*change.value);
    sub->default_value = *change.value;
    sub->value = *change.value;
  }
  return {};
}

DictionaryObject DictionaryObject::copy_as(std::string new_key) const {
  DictionaryObject copy(std::move(new_key), kind(), name_, comment_, redis_context_);
  copy.highest_subindex_ = highest_subindex_;
  for (std::size_t s = 0; s < subindices_.size(); ++s)
    copy.subindices_[s] = subindices_[s] ? subindices_[s]->copy_without_callbacks() : nullptr;
  return copy;
}

}  // namespace odstore
