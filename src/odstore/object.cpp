/*
 * Implements a dictionary object as one allocated block: a SlotTable header, a presence bitmap of
 * 64-bit words indexed by subindex, one SlotEntry per present subindex in rising subindex order,
 * and a text area of length-prefixed records holding the object's key, name and comment and each
 * subindex's name, comment and default. Numbers live in an entry's 64 stored bits, while a String
 * entry's bits hold the address of a separately allocated SubindexValue. Structural changes
 * (add_subindex, remove_subindex) rebuild or shift the block, keep subindex 0's entry count in
 * step and end every change observer; metadata edits append new records and leave the old ones as
 * garbage that compact_text reclaims. Writes compare against the stored value, hand the value to a
 * write callback in place of storing it, and tell the mirror and change observers only when
 * something changed or a callback ran. The file also converts raw little-endian bytes to values
 * and replaces ill-formed UTF-8 in strings.
 */
#include "object.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "common/log/log.hpp"

namespace odstore {

namespace {
// Log target for this file's callback failures.
constexpr logging::Target kLog{"odstore::object"};
// What subindex 0 reports as its name while it is still in the entry count form, which has no text
// record of its own.
constexpr std::string_view kEntryCountName = "Number of Entries";
using detail::kDoubleType;
using detail::kFloatType;
using detail::kUint8Type;

using detail::SlotEntry;
using detail::SlotTable;

// Writes n as a little-endian base-128 varint: seven bits per byte, the high bit set on every byte
// but the last. 300 becomes 0xAC 0x02; anything below 128 takes one byte.
void put_length(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads a varint written by put_length and leaves p just past it: 0xAC 0x02 gives 0x2C | 2 << 7 =
// 300. Reading stops only at a byte without the high bit, so p must point at a complete varint.
std::size_t take_length(const char*& p) noexcept {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<std::uint8_t>(*p++);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return n;
  }
}

// A length-prefixed string, read back by take_text.
void put_text(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out.append(text);
}

// The view points into the caller's buffer and is valid only while that buffer stays where it is;
// p ends just past the text.
std::string_view take_text(const char*& p) noexcept {
  const std::size_t n = take_length(p);
  const std::string_view text(p, n);
  p += n;
  return text;
}

// A name and a comment: the name's length doubled, plus one when a comment follows; the name; the
// comment's length and the comment, when not empty.
void put_texts(std::string& out, std::string_view name, std::string_view comment) {
  put_length(out, name.size() * 2 + (comment.empty() ? 0 : 1));
  out.append(name);
  if (!comment.empty()) put_text(out, comment);
}

// Inverse of put_texts: the head's low bit says whether a comment follows and the rest is the
// name's length. Head 11 means a five-byte name followed by a comment; head 10 a five-byte name
// and an empty comment.
void take_texts(const char*& p, std::string_view& name, std::string_view& comment) noexcept {
  const std::size_t head = take_length(p);
  name = std::string_view(p, head / 2);
  p += head / 2;
  comment = (head & 1) ? take_text(p) : std::string_view();
}

using detail::number_bits;

// Reinterprets the low sizeof(T) bytes of bits as a T; on this little-endian target these are the
// value's own bytes.
template <class T>
T load(std::uint64_t bits) noexcept {
  T x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Undoes zigzag folding: even inputs give non-negative numbers and odd inputs negative ones, so 4
// gives 2 and 3 gives -2.
std::int64_t unzigzag(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// A default value: a string's length and bytes, a real's bytes, an integer's value as a length
// (zigzag-folded when signed), so that small numbers take one byte.
void put_default(std::string& out, const SubindexValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          put_text(out, x);
        } else if constexpr (std::is_floating_point_v<T>) {
          out.append(reinterpret_cast<const char*>(&x), sizeof x);
        } else if constexpr (std::is_signed_v<T>) {
          put_length(out, detail::zigzag(x));
        } else {
          put_length(out, static_cast<std::uint64_t>(x));
        }
      },
      v);
}

// Reads a default written by put_default for an entry of `type` and advances p. Types 1 to 4 are
// the signed integers, whose varint is unfolded before number_value narrows it; any other non-real
// type, Bool included, is read as a plain varint.
SubindexValue take_default(const char*& p, std::uint8_t type) {
  if (type == detail::kStringType) return SubindexValue(std::string(take_text(p)));
  std::uint64_t bits = 0;
  if (type == kFloatType || type == kDoubleType) {
    const std::size_t width = type == kFloatType ? 4 : 8;
    std::memcpy(&bits, p, width);
    p += width;
    return detail::number_value(type, bits);
  }
  bits = take_length(p);
  const bool is_signed = type >= 1 && type <= 4;
  if (is_signed) bits = static_cast<std::uint64_t>(unzigzag(bits));
  return detail::number_value(type, bits);
}

// Advances p past a default without building its value, using the same per-type layout as
// take_default; record_of relies on it to learn a record's full size.
void skip_default(const char*& p, std::uint8_t type) noexcept {
  if (type == detail::kStringType)
    take_text(p);
  else if (type == kFloatType)
    p += 4;
  else if (type == kDoubleType)
    p += 8;
  else
    take_length(p);
}

// A subindex's record: its texts (put_texts), then its default value.
std::string subindex_record(std::string_view name, std::string_view comment,
                            const SubindexValue& default_value) {
  std::string out;
  out.reserve(name.size() + comment.size() + 12);
  put_texts(out, name, comment);
  put_default(out, default_value);
  return out;
}

// The object's record: its key (a length and the bytes), then its texts (put_texts).
std::string object_texts(std::string_view key, std::string_view name, std::string_view comment) {
  std::string out;
  put_text(out, key);
  put_texts(out, name, comment);
  return out;
}

// Counts the present subindices below s, which is the position of s's entry in the rank-ordered
// entry array; words past the bitmap count as empty. With 0, 1, 5 and 64 present, s = 70 gives 3
// from word 0 plus 1 from the low six bits of word 1, so rank 4.
unsigned rank_of(const std::uint64_t* present, unsigned words, std::uint8_t s) noexcept {
  unsigned rank = 0;
  const unsigned w = s >> 6;
  for (unsigned i = 0; i < w && i < words; ++i) rank += detail::bit_count(present[i]);
  if (w < words) rank += detail::bit_count(present[w] & ((std::uint64_t{1} << (s & 63)) - 1));
  return rank;
}

// Bytes of the whole block: header, then `words` bitmap words, then `count` entries, then the text
// area. Every allocation of table_ is sized by this, so the four parts must stay contiguous in
// this order.
std::size_t block_size(const SlotTable& t) noexcept {
  return sizeof(SlotTable) + t.words * sizeof(std::uint64_t) + t.count * sizeof(SlotEntry) +
         t.text_size;
}
}  // namespace

// Builds a value from stored bits by variant index: 0 is Bool from the low byte only, 1 to 4 the
// signed and 5 to 8 the unsigned integers of 8 to 64 bits, 9 float and 10 double. Any other index,
// the string's included, yields false, so strings must be handled before calling this.
SubindexValue detail::number_value(std::uint8_t type, std::uint64_t bits) noexcept {
  switch (type) {
    case 0:
      return SubindexValue((bits & 0xFF) != 0);
    case 1:
      return SubindexValue(load<std::int8_t>(bits));
    case 2:
      return SubindexValue(load<std::int16_t>(bits));
    case 3:
      return SubindexValue(load<std::int32_t>(bits));
    case 4:
      return SubindexValue(load<std::int64_t>(bits));
    case 5:
      return SubindexValue(load<std::uint8_t>(bits));
    case 6:
      return SubindexValue(load<std::uint16_t>(bits));
    case 7:
      return SubindexValue(load<std::uint32_t>(bits));
    case 8:
      return SubindexValue(bits);
    case 9:
      return SubindexValue(load<float>(bits));
    case 10:
      return SubindexValue(load<double>(bits));
    default:
      return SubindexValue(false);
  }
}

// The bits of a number are its bytes in memory: little-endian on every target this builds for.
static_assert(std::endian::native == std::endian::little);

// Copies a number's bytes into the low end of zeroed 64 bits, so an int8 of -1 gives 0xFF rather
// than all ones; a string gives 0.
std::uint64_t detail::number_bits(const SubindexValue& v) noexcept {
  std::uint64_t bits = 0;
  std::visit(
      [&](const auto& x) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, std::string>)
          std::memcpy(&bits, &x, sizeof x);
      },
      v);
  return bits;
}

// Mirror records carry the variant index as their type, so the text marker must be the string
// alternative's index.
static_assert(MirrorRecord::kTextType == detail::kStringType);

// Text comes back as a string; anything else goes through the same decoder the entries use.
SubindexValue MirrorRecord::value() const {
  if (is_text()) return SubindexValue(text);
  return detail::number_value(type, bits);
}

// A string travels as text, any other value as its variant index and stored bits, which
// MirrorRecord::value() turns back into the same value.
void MirrorObserver::send(std::uint8_t s, const SubindexValue& value) const {
  if (const auto* text = std::get_if<std::string>(&value))
    send_text(s, *text);
  else
    send_number(s, static_cast<std::uint8_t>(value.index()), detail::number_bits(value));
}

// The field order must match decode: key, subindex, value.
void encode(Encoder& e, const Notification& n) {
  e.string(n.key);
  e.u8(n.subindex);
  encode(e, n.value);
}

// Stops at the first field that fails and reports failure; n may then be partly filled.
bool decode(Decoder& d, Notification& n) {
  return d.string(n.key) && d.u8(n.subindex) && decode(d, n.value);
}

// Moves the value, default, texts and attributes into a fresh Subindex; the def is taken by value
// so that its strings can be moved rather than copied.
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

// ---------------------------------------------------------------------------------------------
// Memory

namespace {
// The allocator used by objects made without a server context.
const ServerMemory kLibraryMemory{};
}  // namespace

// The block and every string box of an object come from this one source, so whatever one object
// allocated must be freed through that same object.
const ServerMemory& DictionaryObject::memory() const noexcept {
  return redis_context_ ? redis_context_->memory : kLibraryMemory;
}

void* DictionaryObject::allocate(std::size_t size) const {
  return memory().allocate(size);
}

// Null when refused; `p` then stays as it was.
void* DictionaryObject::reallocate(void* p, std::size_t size) const {
  return memory().reallocate(p, size);
}

void DictionaryObject::deallocate(void* p) const noexcept {
  memory().deallocate(p);
}

// Places a value in memory from allocate; a String entry keeps the returned address in its bits,
// and delete_string_value releases it.
SubindexValue* DictionaryObject::new_string_value(SubindexValue v) const {
  void* p = allocate(sizeof(SubindexValue));
  return new (p) SubindexValue(std::move(v));
}

// Destroys and frees the value whose address a String entry holds; the entry must not be read as a
// string afterwards.
void DictionaryObject::delete_string_value(const SlotEntry& e) const noexcept {
  auto* v = reinterpret_cast<SubindexValue*>(static_cast<std::uintptr_t>(e.bits));
  v->~SubindexValue();
  deallocate(v);
}

// Ends the observers, frees each string box and then the block, and nulls table_, so a later call
// (the destructor after a move, or copy_as on a fresh object) frees nothing more.
void DictionaryObject::release() noexcept {
  end_observers();
  if (!table_) return;
  SlotEntry* e = entries();
  for (unsigned i = 0; i < table_->count; ++i)
    if (e[i].type == detail::kStringType) delete_string_value(e[i]);
  deallocate(table_);
  table_ = nullptr;
}

// A new object has one bitmap word and a text area holding only its own record, at offset 0. Every
// kind but Var starts with subindex 0 present, bit 0 set, in the entry count form: a read-only,
// volatile Uint8 of 0 with no text record.
DictionaryObject::DictionaryObject(std::string_view key, ObjectKind kind, std::string_view name,
                                   std::string_view comment,
                                   std::shared_ptr<SharedServerContext> redis_context)
    : redis_context_(std::move(redis_context)),
      kind_(static_cast<std::uint8_t>(kind.tag)),
      array_type_(static_cast<std::uint8_t>(kind.array_type)) {
  const std::string texts = object_texts(key, name, comment);
  const bool counted = kind.tag != ObjectKindTag::Var;
  SlotTable header{};
  header.text_size = static_cast<std::uint32_t>(texts.size());
  header.count = counted ? 1 : 0;
  header.words = 1;
  table_ = static_cast<SlotTable*>(allocate(block_size(header)));
  *table_ = header;
  *const_cast<std::uint64_t*>(present()) = counted ? 1 : 0;
  if (counted)
    entries()[0] = {0,          0,
                    kUint8Type, static_cast<std::uint8_t>(Access::ReadOnly),
                    kVolatile,  detail::kEntryCountForm};
  std::memcpy(const_cast<char*>(text()), texts.data(), texts.size());
}

// Takes the block and leaves other with a null table_, which its release then skips.
DictionaryObject::DictionaryObject(DictionaryObject&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      extras_(std::move(other.extras_)),
      redis_context_(std::move(other.redis_context_)),
      kind_(other.kind_),
      array_type_(other.array_type_),
      highest_subindex_(other.highest_subindex_) {}

// Frees this object's own block and strings before taking other's; the self check keeps release
// from freeing the block that would then be kept.
DictionaryObject& DictionaryObject::operator=(DictionaryObject&& other) noexcept {
  if (this == &other) return *this;
  release();
  table_ = std::exchange(other.table_, nullptr);
  extras_ = std::move(other.extras_);
  redis_context_ = std::move(other.redis_context_);
  kind_ = other.kind_;
  array_type_ = other.array_type_;
  highest_subindex_ = other.highest_subindex_;
  return *this;
}

DictionaryObject::~DictionaryObject() {
  release();
}

// ---------------------------------------------------------------------------------------------
// Texts

DictionaryObject::TextRecord DictionaryObject::record_of(std::uint32_t offset,
                                                         std::uint8_t type) const noexcept {
  // Parses the subindex record at offset: texts, then the default, whose start is noted but not
  // decoded. size covers the whole record for compaction and garbage counts. type must be the
  // entry's own, since the default's length depends on it.
  TextRecord r;
  const char* start = text() + offset;
  const char* p = start;
  take_texts(p, r.name, r.comment);
  r.default_bytes = p;
  skip_default(p, type);
  r.size = static_cast<std::size_t>(p - start);
  return r;
}

// Parses the object's record, key then name and comment; size is its full length.
DictionaryObject::TextRecord DictionaryObject::object_record() const noexcept {
  TextRecord r;
  const char* start = text() + table_->object_text;
  const char* p = start;
  r.key = take_text(p);
  take_texts(p, r.name, r.comment);
  r.size = static_cast<std::size_t>(p - start);
  return r;
}

// A count-form entry has no record at its text offset, so its name, like its empty comment below,
// comes from a constant.
std::string_view DictionaryObject::name_of(const SlotEntry& e) const noexcept {
  if (e.flags & detail::kEntryCountForm) return kEntryCountName;
  return record_of(e.text, e.type).name;
}

std::string_view DictionaryObject::comment_of(const SlotEntry& e) const noexcept {
  if (e.flags & detail::kEntryCountForm) return {};
  return record_of(e.text, e.type).comment;
}

SubindexValue DictionaryObject::value_of(const SlotEntry& e) const {
  if (e.type == detail::kStringType) return detail::string_value(e);
  return detail::number_value(e.type, e.bits);
}

// In the count form the default is the current count, highest_subindex_; otherwise it is decoded
// from the record.
SubindexValue DictionaryObject::default_of(const SlotEntry& e) const {
  if (e.flags & detail::kEntryCountForm) return SubindexValue(highest_subindex_);
  const char* p = record_of(e.text, e.type).default_bytes;
  return take_default(p, e.type);
}

// Replaces the value without touching the entry's type, so v must already be of the entry's
// alternative; for a String this overload moves v into the existing box.
void DictionaryObject::store(SlotEntry& e, SubindexValue&& v) {
  if (e.type == detail::kStringType)
    *reinterpret_cast<SubindexValue*>(static_cast<std::uintptr_t>(e.bits)) = std::move(v);
  else
    e.bits = number_bits(v);
}

// Copying twin of the overload above, for callers that still need v afterwards.
void DictionaryObject::store(SlotEntry& e, const SubindexValue& v) {
  if (e.type == detail::kStringType)
    *reinterpret_cast<SubindexValue*>(static_cast<std::uintptr_t>(e.bits)) = v;
  else
    e.bits = number_bits(v);
}

// Changes the entry to v's type as well as its value: a box is allocated when the entry becomes a
// String and freed when it stops being one, and a String that stays a String reuses its box.
void DictionaryObject::retype(SlotEntry& e, const SubindexValue& v) {
  const auto type = static_cast<std::uint8_t>(v.index());
  if (type == detail::kStringType) {
    if (e.type == detail::kStringType) {
      store(e, v);
      return;
    }
    e.bits = reinterpret_cast<std::uintptr_t>(new_string_value(v));
  } else {
    if (e.type == detail::kStringType) delete_string_value(e);
    e.bits = number_bits(v);
  }
  e.type = type;
}

// Grows the block by the record, copies it to the end of the text area and returns its offset. The
// block may move, so any entry pointer or view into the block taken before the call is stale after
// it; a refusal throws and leaves the block as it was.
std::uint32_t DictionaryObject::append_text(std::string_view record) {
  const std::size_t used = block_size(*table_);
  void* grown = reallocate(table_, used + record.size());
  if (!grown) throw std::bad_alloc();
  table_ = static_cast<SlotTable*>(grown);
  const std::uint32_t offset = table_->text_size;
  std::memcpy(const_cast<char*>(text()) + offset, record.data(), record.size());
  table_->text_size += static_cast<std::uint32_t>(record.size());
  return offset;
}

// Counts a record that no longer has a user as garbage, and compacts once garbage reaches 64 bytes
// and at least half the text area: 50 of 100 bytes compacts, 40 of 60 does not.
void DictionaryObject::drop_text(std::uint32_t size) {
  table_->text_garbage += size;
  if (table_->text_garbage >= 64 && table_->text_garbage * 2 >= table_->text_size) compact_text();
}

// Copies the object record and then each entry's record, in entry order, into a temporary buffer
// and back over the text area from offset 0, updating every offset; count-form entries have no
// record to copy. A refused shrink keeps the larger block, which stays valid.
void DictionaryObject::compact_text() {
  std::string area;
  area.reserve(table_->text_size - table_->text_garbage);
  const TextRecord object = object_record();
  area.append(text() + table_->object_text, object.size);
  SlotEntry* e = entries();
  for (unsigned i = 0; i < table_->count; ++i) {
    if (e[i].flags & detail::kEntryCountForm) continue;
    const TextRecord r = record_of(e[i].text, e[i].type);
    const auto offset = static_cast<std::uint32_t>(area.size());
    area.append(text() + e[i].text, r.size);
    e[i].text = offset;
  }
  std::memcpy(const_cast<char*>(text()), area.data(), area.size());
  table_->object_text = 0;
  table_->text_size = static_cast<std::uint32_t>(area.size());
  table_->text_garbage = 0;
  if (void* shrunk = reallocate(table_, block_size(*table_)))
    table_ = static_cast<SlotTable*>(shrunk);
}

// The new record is built from the views first, since they may point into the block that
// append_text then moves; the old record only becomes garbage.
void DictionaryObject::rewrite_object_record(std::string_view key, std::string_view name,
                                             std::string_view comment) {
  const std::string record = object_texts(key, name, comment);
  const auto old_size = static_cast<std::uint32_t>(object_record().size);
  const std::uint32_t offset = append_text(record);  // moves the block
  table_->object_text = offset;
  drop_text(old_size);
}

std::string_view DictionaryObject::name() const noexcept {
  return table_ ? object_record().name : std::string_view();
}

// The key comes first in the object's texts: every notification reads it, and need not walk the
// name and comment after it.
std::string_view DictionaryObject::key() const noexcept {
  if (!table_) return {};
  const char* p = text() + table_->object_text;
  return take_text(p);
}

std::string_view DictionaryObject::comment() const noexcept {
  return table_ ? object_record().comment : std::string_view();
}

// key() and comment() are views into the block; rewrite_object_record copies them into the new
// record before the block can move.
void DictionaryObject::set_name(std::string_view name) {
  rewrite_object_record(key(), name, comment());
}

void DictionaryObject::set_comment(std::string_view comment) {
  rewrite_object_record(key(), name(), comment);
}

// Replaces s's record with one holding these texts and default, and retypes the value when one is
// given. The entry is looked up again after append_text because the block may have moved; a
// count-form entry has no old record to count as garbage, and it leaves the form here.
void DictionaryObject::rewrite_record(std::uint8_t s, std::string_view name,
                                      std::string_view comment, const SubindexValue& default_value,
                                      const SubindexValue* value) {
  const std::string record = subindex_record(name, comment, default_value);
  SlotEntry* e = find(s);
  const auto old_size = (e->flags & detail::kEntryCountForm)
                            ? 0u
                            : static_cast<std::uint32_t>(record_of(e->text, e->type).size);
  const std::uint32_t offset = append_text(record);
  e = find(s);
  if (value) retype(*e, *value);
  e->text = offset;
  e->flags &= static_cast<std::uint8_t>(~detail::kEntryCountForm);
  drop_text(old_size);
}

ObjectKind DictionaryObject::kind() const noexcept {
  return {static_cast<ObjectKindTag>(kind_), static_cast<DataType>(array_type_)};
}

// ---------------------------------------------------------------------------------------------
// Structure

common::Result<void, ObjectError> DictionaryObject::add_subindex(std::uint8_t s,
                                                                 std::unique_ptr<Subindex> sub) {
  // Refuses without changing anything: a duplicate, subindex 0 on a non-Var or any other subindex
  // on a Var, or a missing sub.
  if (find(s)) return common::fail(ObjectError::SubindexAlreadyExists);
  if ((s == 0) != is_var()) return common::fail(ObjectError::InvalidSubindex);
  if (!sub) return common::fail(ObjectError::WrongDataType);
  const auto kind_tag = static_cast<ObjectKindTag>(kind_);
  // An Array grows only at its end with its fixed element type: after subindices 1 to 4, only 5 is
  // accepted.
  if (kind_tag == ObjectKindTag::Array) {
    if (s != static_cast<std::uint8_t>(highest_subindex_ + 1))
      return common::fail(ObjectError::ArrayCannotHaveGaps);
    if (static_cast<std::uint8_t>(sub->data_type) != array_type_)
      return common::fail(ObjectError::ArrayValuesMustHaveTheSameType);
  }
  // Both the value and the default must match the declared type, which makes the entry's stored
  // alternative also its data type.
  if (data_type_of(sub->value) != sub->data_type ||
      data_type_of(sub->default_value) != sub->data_type)
    return common::fail(ObjectError::WrongDataType);

  // The entry's text offset is the old text size, where the record lands in the new block. A
  // String's box is allocated here and must be freed on each failure path below.
  const std::string record = subindex_record(sub->name, sub->comment, sub->default_value);
  const auto type = static_cast<std::uint8_t>(sub->value.index());
  SlotEntry entry{
      0, table_->text_size, type, static_cast<std::uint8_t>(sub->access), sub->retention, 0};
  if (type == detail::kStringType)
    entry.bits = reinterpret_cast<std::uintptr_t>(new_string_value(std::move(sub->value)));
  else
    entry.bits = number_bits(sub->value);

  // The callbacks' place is made before the new block: nothing after the swap can fail for it.
  const bool with_callbacks = sub->read_callback || sub->write_callback;
  Callbacks* callbacks = nullptr;
  if (with_callbacks) {
    try {
      callbacks = &extras().callbacks.try_emplace(s, Callbacks{s, {}, {}}).first->second;
    } catch (...) {
      // Nothing else has changed yet, so freeing the box undoes the step.
      if (type == detail::kStringType) delete_string_value(entry);
      throw;
    }
  }

  // The new block: the bitmap widened where needed, the entry at its rank, the record appended.
  const SlotTable old = *table_;
  // The new block's header: the bitmap widened where needed (subindex 130 needs three words), one
  // more entry, and the record's bytes more text.
  SlotTable header = old;
  header.words = static_cast<std::uint8_t>(std::max<unsigned>(old.words, (s >> 6) + 1u));
  header.count = static_cast<std::uint16_t>(old.count + 1);
  header.text_size = static_cast<std::uint32_t>(old.text_size + record.size());
  SlotTable* grown;
  try {
    // The old block is still untouched here; the string box and the callbacks slot made above are
    // undone.
    grown = static_cast<SlotTable*>(allocate(block_size(header)));
  } catch (...) {
    if (type == detail::kStringType) delete_string_value(entry);
    if (with_callbacks) extras_->callbacks.erase(s);
    throw;
  }
  *grown = header;
  auto* bits = reinterpret_cast<std::uint64_t*>(grown + 1);
  std::memcpy(bits, present(), old.words * sizeof(std::uint64_t));
  std::fill(bits + old.words, bits + header.words, 0);
  // The bitmap's new words start zeroed, so they add nothing to the rank, and s's own bit lies
  // outside the counted range, so setting it afterwards does not change the rank.
  const unsigned rank = rank_of(bits, header.words, s);
  bits[s >> 6] |= std::uint64_t{1} << (s & 63);
  auto* slots = reinterpret_cast<SlotEntry*>(bits + header.words);
  // Entries below the rank, then the new one, then the rest one place up; the text area is copied
  // whole, so every existing text offset still holds.
  std::memcpy(slots, entries(), rank * sizeof(SlotEntry));
  slots[rank] = entry;
  std::memcpy(slots + rank + 1, entries() + rank, (old.count - rank) * sizeof(SlotEntry));
  auto* texts = reinterpret_cast<char*>(slots + header.count);
  std::memcpy(texts, text(), old.text_size);
  std::memcpy(texts + old.text_size, record.data(), record.size());
  deallocate(table_);
  table_ = grown;

  // The callback flags go on the entry in the new block, found again by subindex.
  if (with_callbacks) {
    SlotEntry* e = find(s);
    if (sub->read_callback) {
      callbacks->read = std::move(*sub->read_callback);
      e->flags |= detail::kHasReadCallback;
    }
    if (sub->write_callback) {
      callbacks->write = std::move(*sub->write_callback);
      e->flags |= detail::kHasWriteCallback;
    }
  }

  // An Array's count follows its length; a Record's count is its highest subindex and only a
  // higher one raises it: with highest 3, adding 5 sets 5 and adding 2 keeps 3.
  if (kind_tag == ObjectKindTag::Array) {
    set_entry_count(static_cast<std::uint8_t>(highest_subindex_ + 1));
  } else if (kind_tag == ObjectKindTag::Record && s >= highest_subindex_) {
    set_entry_count(s);
  }
  // Any change of layout ends all change observers, which then stop hearing this object.
  end_observers();
  return {};
}

common::Result<void, ObjectError> DictionaryObject::remove_subindex(std::uint8_t s) {
  SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  if ((s == 0) != is_var()) return common::fail(ObjectError::InvalidSubindex);
  const auto kind_tag = static_cast<ObjectKindTag>(kind_);
  // Only an Array's last element can go, so an Array never has gaps.
  if (kind_tag == ObjectKindTag::Array && s != highest_subindex_)
    return common::fail(ObjectError::ArrayCannotHaveGaps);

  // The record's size is read before the entries move over it; its bytes stay in the text area as
  // garbage.
  const auto record_size = (e->flags & detail::kEntryCountForm)
                               ? 0u
                               : static_cast<std::uint32_t>(record_of(e->text, e->type).size);
  if (e->type == detail::kStringType) delete_string_value(*e);
  if (e->flags & (detail::kHasReadCallback | detail::kHasWriteCallback))
    extras_->callbacks.erase(s);
  // Entries and texts move down over the entry; the block shrinks.
  auto* end = reinterpret_cast<char*>(entries() + table_->count) + table_->text_size;
  // One move shifts the later entries and the whole text area down by one entry. Text offsets are
  // counted from the text area's start, which moves with them, so they stay valid.
  std::memmove(e, e + 1, static_cast<std::size_t>(end - reinterpret_cast<char*>(e + 1)));
  const_cast<std::uint64_t*>(present())[s >> 6] &= ~(std::uint64_t{1} << (s & 63));
  --table_->count;
  // A refused shrink leaves the block larger than needed, which stays valid.
  if (void* shrunk = reallocate(table_, block_size(*table_)))
    table_ = static_cast<SlotTable*>(shrunk);
  drop_text(record_size);

  std::optional<std::uint8_t> count;
  // The new count: an Array's length less one; a Record that lost its highest subindex scans down
  // to the next present one, stopping at 0. With 0, 1 and 4 present, removing 4 gives 1.
  if (kind_tag == ObjectKindTag::Array) {
    count = static_cast<std::uint8_t>(highest_subindex_ - 1);
  } else if (kind_tag == ObjectKindTag::Record && s == highest_subindex_) {
    std::uint8_t n = s;
    while (n > 0 && !find(n)) --n;
    count = n;
  }
  if (count) set_entry_count(*count);
  end_observers();
  return {};
}

// Each observer's end is attempted even when an earlier one throws; afterwards the list is empty.
void DictionaryObject::end_observers() noexcept {
  if (!extras_ || extras_->observers.empty()) return;
  for (const ChangeObserver& observer : extras_->observers) {
    try {
      observer.end();
    } catch (...) {
      // No memory for the end: that receiver learns of it no other way, but the object goes on.
    }
  }
  extras_->observers.clear();
}

// Sets highest_subindex_ and subindex 0's value to n. In the count form only the bits change; once
// subindex 0 has its own record, that record is rewritten so value and default both equal n while
// name and comment stay.
void DictionaryObject::set_entry_count(std::uint8_t n) {
  if (is_var()) return;
  SlotEntry* e = find(0);
  if (!e) return;
  highest_subindex_ = n;
  if (e->flags & detail::kEntryCountForm) {
    e->bits = n;
    return;
  }
  // A reshaped entry count keeps its texts; value and default become the count.
  const SubindexValue count(n);
  rewrite_record(0, name_of(*e), comment_of(*e), count, &count);
}

// ---------------------------------------------------------------------------------------------
// Values

DictionaryObject::Callbacks* DictionaryObject::callbacks_of(std::uint8_t s) const noexcept {
  if (!extras_) return nullptr;
  const auto found = extras_->callbacks.find(s);
  return found == extras_->callbacks.end() ? nullptr : &found->second;
}

// Made on first need, so an object without callbacks, observers or a mirror carries only a null
// pointer.
DictionaryObject::Extras& DictionaryObject::extras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

// With check_access a WriteOnly entry refuses reads. A read callback, when set, supplies the value
// in place of the stored one; its failure is logged and returned as CallbackFailed.
common::Result<SubindexValue, ObjectError> DictionaryObject::get_subindex_value(
    std::uint8_t s, bool check_access) const {
  const SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  if (check_access && e->access == static_cast<std::uint8_t>(Access::WriteOnly))
    return common::fail(ObjectError::SubindexIsWriteOnly);
  if (e->flags & detail::kHasReadCallback) {
    auto result = callbacks_of(s)->read();
    if (!result) {
      kLog.warn("Read callback failed", logging::field("error", result.error()),
                logging::field("self.key", key()), logging::field("subindex", s));
      return common::fail(ObjectError::CallbackFailed);
    }
    return std::move(result).value();
  }
  return value_of(*e);
}

namespace {
// The bits number_bits(number_value(type, bits)) gives: the bytes of the width, a Bool 0 or 1.
std::uint64_t stored_bits(std::uint8_t type, std::uint64_t bits) noexcept {
  if (type == detail::kBoolType) return (bits & 0xFF) != 0 ? 1 : 0;
  return detail::within_width(type, bits);
}

// Whether two stored numbers of `type` hold equal values, as SubindexValue compares them: the
// reals by value (a NaN never equal, 0.0 equal to -0.0), the rest by their stored bits.
bool same_number(std::uint8_t type, std::uint64_t a, std::uint64_t b) noexcept {
  if (type == kFloatType) return load<float>(a) == load<float>(b);
  if (type == kDoubleType) return load<double>(a) == load<double>(b);
  return stored_bits(type, a) == stored_bits(type, b);
}

// Whether a write with `check_access` is refused for the entry.
bool refuses_write(const SlotEntry& e, bool check_access) noexcept {
  return check_access && e.access == static_cast<std::uint8_t>(Access::ReadOnly);
}

// Whether the entry holds a value equal to `v` of its type.
bool holds(const SlotEntry& e, const SubindexValue& v) {
  if (e.type == detail::kStringType) return detail::string_value(e) == v;
  return same_number(e.type, e.bits, number_bits(v));
}
}  // namespace

// to_mirror is set only when the write asks for the mirror and one is attached; the result is true
// when the mirror or any change observer is to hear of the write.
bool DictionaryObject::notifies(bool mirror, bool& to_mirror) const noexcept {
  to_mirror = mirror && extras_ && extras_->mirror;
  return to_mirror || (extras_ && !extras_->observers.empty());
}

// Normalizes bits to the entry's type before comparing, so a Bool given 2 stores 1. An equal value
// returns 0 and tells no one; a changed one is stored and returns the entry's retention.
std::uint8_t DictionaryObject::store_number(SlotEntry& e, std::uint8_t s, std::uint64_t bits,
                                            bool mirror) {
  bits = stored_bits(e.type, bits);
  if (same_number(e.type, e.bits, bits)) return 0;
  e.bits = bits;
  bool to_mirror = false;
  if (notifies(mirror, to_mirror)) {
    // The mirror takes the bits as they are; only observers need the value.
    if (to_mirror) extras_->mirror->send_number(s, e.type, bits);
    if (!extras_->observers.empty()) notify_observers(s, detail::number_value(e.type, bits));
  }
  return e.retention;
}

// Refusals in order: a missing subindex, a read-only entry under check_access, a value of another
// alternative. Numbers without a write callback take the store_number path.
common::Result<std::uint8_t, ObjectError> DictionaryObject::set_subindex_value(std::uint8_t s,
                                                                               SubindexValue v,
                                                                               bool check_access,
                                                                               bool mirror) {
  SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  if (refuses_write(*e, check_access)) return common::fail(ObjectError::SubindexIsReadOnly);
  if (v.index() != e->type) return common::fail(ObjectError::WrongDataType);
  const bool callback = (e->flags & detail::kHasWriteCallback) != 0;
  if (!callback && e->type != detail::kStringType)
    return store_number(*e, s, detail::number_bits(v), mirror);

  std::uint8_t flag = 0;
  bool to_mirror = false;
  const bool notify = notifies(mirror, to_mirror);
  // The write callback takes the value in place of storage: the stored value is not updated, the
  // result stays 0, and observers hear the write even if it repeats the old value.
  if (callback) {
    auto result = callbacks_of(s)->write(v);
    if (!result) {
      kLog.warn("Write callback failed", logging::field("error", result.error()),
                logging::field("self.key", key()), logging::field("subindex", s));
      return common::fail(ObjectError::CallbackFailed);
    }
    if (!notify) return flag;
  } else {
    // An equal String returns 0 and tells no one. When someone will be told, v is copied into the
    // box so that it can still be moved into the notification.
    if (holds(*e, v)) return flag;
    flag = e->retention;
    if (!notify) {
      store(*e, std::move(v));
      return flag;
    }
    store(*e, v);  // the record takes `v`
  }

  notify_written(s, std::move(v), to_mirror);
  return flag;
}

// The mirror reads the value first; change observers then take it by move.
void DictionaryObject::notify_written(std::uint8_t s, SubindexValue value, bool to_mirror) const {
  if (to_mirror) extras_->mirror->send(s, value);
  if (!extras_->observers.empty()) notify_observers(s, std::move(value));
}

// Needs at least one observer, since the last send uses back().
void DictionaryObject::notify_observers(std::uint8_t s, SubindexValue value) const {
  // Every observer gets its copy of the record; the last one takes it.
  Notification record{std::string(key()), s, std::move(value)};
  std::vector<ChangeObserver>& observers = extras_->observers;
  for (std::size_t i = 0; i + 1 < observers.size(); ++i) observers[i].send(record);
  observers.back().send(std::move(record));
}

// Writes bits into an entry found earlier. With a write callback the bits become a value of the
// entry's type and go through every check of set_subindex_value; otherwise only access is checked,
// since the bits are taken as the entry's own type.
common::Result<std::uint8_t, ObjectError> DictionaryObject::set_number_bits(NumberSlot slot,
                                                                            std::uint64_t bits,
                                                                            bool check_access,
                                                                            bool mirror) {
  if (!slot) return common::fail(ObjectError::SubindexDoesNotExist);
  SlotEntry* e = slot.entry_;
  if (e->flags & detail::kHasWriteCallback)
    return set_subindex_value(slot.subindex(), detail::number_value(e->type, bits), check_access,
                              mirror);
  if (refuses_write(*e, check_access)) return common::fail(ObjectError::SubindexIsReadOnly);
  return store_number(*e, slot.subindex(), bits, mirror);
}

namespace {
std::optional<SubindexValue> raw_value_of(std::size_t index, std::string_view bytes);

// The bytes as a little-endian number.
std::uint64_t little_endian_bits(std::string_view bytes) noexcept {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bits |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  return bits;
}

// The stored form (number_bits) of raw bytes for a Bool or an integer entry, whose values are
// equal exactly when these bits are; nothing for other types or a length that does not fit. An
// integer's stored bits are its bytes, zero above its width.
std::optional<std::uint64_t> raw_integer_bits(std::uint8_t type, std::string_view bytes) noexcept {
  // Floats, doubles and strings (types 9 and up) are never handled here, nor a wrong width such as
  // three bytes for a Uint16. Bytes 0x34 0x12 for a Uint16 give 0x1234.
  if (type >= kFloatType || bytes.size() != detail::kNumberWidth[type]) return std::nullopt;
  if (type == detail::kBoolType) return number_bits(SubindexValue(bytes[0] != 0));
  return little_endian_bits(bytes);
}
}  // namespace

// Writes a value given as raw little-endian bytes, with no access check and never to the mirror. A
// Bool or integer without a write callback goes straight to store_number; everything else is
// decoded first.
common::Result<std::uint8_t, ObjectError> DictionaryObject::set_subindex_raw(
    std::uint8_t s, std::string_view bytes) {
  SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  // A Bool or an integer without a write callback is compared and stored as its bits, with no
  // value built unless an observer takes it.
  if (!(e->flags & detail::kHasWriteCallback)) {
    if (const auto bits = raw_integer_bits(e->type, bytes))
      return store_number(*e, s, *bits, /*mirror=*/false);
  }
  // A length that does not match the entry's type is refused here; a string accepts any bytes.
  auto value = raw_value_of(e->type, bytes);
  if (!value) return common::fail(ObjectError::WrongDataType);

  std::uint8_t flag = 0;
  if (e->flags & detail::kHasWriteCallback) {
    auto result = callbacks_of(s)->write(*value);
    if (!result) {
      kLog.warn("Write callback failed", logging::field("error", result.error()),
                logging::field("self.key", key()), logging::field("subindex", s));
      return common::fail(ObjectError::CallbackFailed);
    }
  } else {
    // The same change rule as set_subindex_value: an equal value returns 0, a changed one the
    // entry's retention. After a callback, observers are told whether or not the value changed.
    if (holds(*e, *value)) return flag;
    flag = e->retention;
    store(*e, *value);
  }
  bool to_mirror = false;
  if (notifies(/*mirror=*/false, to_mirror)) notify_written(s, std::move(*value), to_mirror);
  return flag;
}

namespace {
// Decodes exactly sizeof(T) bytes as a little-endian T: a real is rebuilt from its bit pattern, an
// integer narrowed from the collected bits.
template <class T>
std::optional<SubindexValue> little_endian(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  const std::uint64_t bits = little_endian_bits(bytes);
  if constexpr (std::is_same_v<T, float>) {
    return SubindexValue(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  } else if constexpr (std::is_same_v<T, double>) {
    return SubindexValue(std::bit_cast<double>(bits));
  } else {
    return SubindexValue(static_cast<T>(bits));
  }
}

// Maps a variant index to its decoder; any index past 10 is decoded as a string through
// utf8_lossy, so a string never fails for its length.
std::optional<SubindexValue> raw_value_of(std::size_t index, std::string_view bytes) {
  switch (index) {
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
}  // namespace

// Decodes bytes as a value of like's alternative; like's own value is not read.
std::optional<SubindexValue> raw_value(const SubindexValue& like, std::string_view bytes) {
  return raw_value_of(like.index(), bytes);
}

// Returns text with each ill-formed UTF-8 sequence replaced by U+FFFD and every well-formed one
// kept byte for byte.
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
    // An incomplete sequence takes one replacement and skips only its valid prefix, so the byte
    // that broke it is examined afresh: E2 82 41 gives U+FFFD then A; E0 80 gives two
    // replacements, because 80 is below E0's lower bound A0 and then cannot start a sequence.
    if (valid == len)
      out.append(text.substr(i, len));
    else
      out.append(kReplacement);
    i += valid;
  }
  return out;
}

// Drops observers whose channel has closed, then adds this one unless an observer on the same
// channel is already present, so a repeated add keeps one.
void DictionaryObject::add_observer(ChangeObserver observer) {
  std::vector<ChangeObserver>& observers = extras().observers;
  std::erase_if(observers, [](const ChangeObserver& o) { return o.is_closed(); });
  for (const auto& o : observers)
    if (o.same_channel(observer)) return;
  observers.push_back(std::move(observer));
}

// Without overwrite, an existing read callback is refused with SubindexAlreadyExists. The
// callbacks slot for s is shared with the write callback and made on first need.
common::Result<void, ObjectError> DictionaryObject::set_read_callback(std::uint8_t s,
                                                                      ReadCallback callback,
                                                                      bool overwrite) {
  SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  if ((e->flags & detail::kHasReadCallback) && !overwrite)
    return common::fail(ObjectError::SubindexAlreadyExists);
  Callbacks* c = callbacks_of(s);
  if (!c) c = &extras().callbacks.try_emplace(s, Callbacks{s, {}, {}}).first->second;
  c->read = std::move(callback);
  e->flags |= detail::kHasReadCallback;
  return {};
}

common::Result<void, ObjectError> DictionaryObject::set_write_callback(std::uint8_t s,
                                                                       WriteCallback callback,
                                                                       bool overwrite) {
  SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  if ((e->flags & detail::kHasWriteCallback) && !overwrite)
    return common::fail(ObjectError::SubindexAlreadyExists);
  Callbacks* c = callbacks_of(s);
  if (!c) c = &extras().callbacks.try_emplace(s, Callbacks{s, {}, {}}).first->second;
  c->write = std::move(callback);
  e->flags |= detail::kHasWriteCallback;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Listings

SubindexDef DictionaryObject::def_of(std::uint8_t s, const SlotEntry& e, bool check_access) const {
  // With check_access a WriteOnly entry lists its default as its value, and no read callback runs
  // for it.
  SubindexDef def;
  def.subindex = s;
  def.name = std::string(name_of(e));
  def.comment = std::string(comment_of(e));
  def.data_type = kDataTypes[e.type];
  def.access = static_cast<Access>(e.access);
  def.retention = e.retention;
  def.default_value = default_of(e);
  def.value =
      (check_access && def.access == Access::WriteOnly) ? def.default_value : listed_value(s, e);
  return def;
}

// Unlike get_subindex_value, a failing read callback does not fail a listing: it is logged and the
// stored value is listed.
SubindexValue DictionaryObject::listed_value(std::uint8_t s, const SlotEntry& e) const {
  if (!(e.flags & detail::kHasReadCallback)) return value_of(e);
  auto result = callbacks_of(s)->read();
  if (result) return std::move(result).value();
  kLog.warn("Read callback failed", logging::field("error", result.error()),
            logging::field("self.key", key()), logging::field("i", s));
  return value_of(e);
}

// Every entry, subindex 0 included, in subindex order.
std::vector<SubindexDef> DictionaryObject::contents(bool check_access) const {
  std::vector<SubindexDef> defs;
  defs.reserve(table_ ? table_->count : 0);
  for_each_entry(
      [&](std::uint8_t s, const SlotEntry& e) { defs.push_back(def_of(s, e, check_access)); });
  return defs;
}

IndexDescriptor DictionaryObject::describe(bool check_access, bool skip_entry_count) const {
  IndexDescriptor d;
  d.key = std::string(key());
  d.name = std::string(name());
  d.comment = std::string(comment());
  d.kind = kind();
  d.subindices.reserve(table_ ? table_->count : 0);
  // A Var keeps subindex 0 because that is its value, not a count.
  const bool skip = skip_entry_count && !is_var();
  for_each_entry([&](std::uint8_t s, const SlotEntry& e) {
    if (s == 0 && skip) return;
    d.subindices.push_back(def_of(s, e, check_access));
  });
  return d;
}

// Subindex 0 of an Array or Record is left out; read callbacks supply their values as in listings.
std::vector<SubindexValuePair> DictionaryObject::all_values() const {
  std::vector<SubindexValuePair> values;
  values.reserve(table_ ? table_->count : 0);
  const bool var = is_var();
  for_each_entry([&](std::uint8_t s, const SlotEntry& e) {
    if (s == 0 && !var) return;
    values.emplace_back(s, listed_value(s, e));
  });
  return values;
}

AddIndexRequest DictionaryObject::header() const {
  return {key(), kind(), name(), comment()};
}

// Definitions that recreate the subindices, without subindex 0 of a non-Var, which
// entry_count_form covers. A volatile entry gives its default as its value, and no read callback
// runs, so the stored value is what is written.
AddSubindicesRequest DictionaryObject::aof_defs() const {
  AddSubindicesRequest r;
  r.key = key();
  r.defs.reserve(table_ ? table_->count : 0);
  const bool var = is_var();
  for_each_entry([&](std::uint8_t s, const SlotEntry& e) {
    if (s == 0 && !var) return;
    SubindexDef def;
    def.subindex = s;
    def.name = std::string(name_of(e));
    def.comment = std::string(comment_of(e));
    def.data_type = kDataTypes[e.type];
    def.access = static_cast<Access>(e.access);
    def.retention = e.retention;
    def.default_value = default_of(e);
    def.value = e.retention != kVolatile ? value_of(e) : def.default_value;
    r.defs.push_back(std::move(def));
  });
  return r;
}

// Nothing when there is no entry count or it still matches what the constructor made: the fixed
// name, no comment, read-only and volatile. Otherwise a change reproducing its texts and
// attributes, plus a write of its value when it is retained and differs from its default.
std::optional<DictionaryObject::EntryCountForm> DictionaryObject::entry_count_form() const {
  const SlotEntry* count = is_var() ? nullptr : find(0);
  if (!count) return std::nullopt;
  const std::string_view name = name_of(*count);
  const std::string_view comment = comment_of(*count);
  const auto access = static_cast<Access>(count->access);
  const bool as_created = name == kEntryCountName && comment.empty() &&
                          access == Access::ReadOnly && count->retention == kVolatile;
  if (as_created) return std::nullopt;
  EntryCountForm form;
  form.change.key = key();
  form.change.subindex = 0;
  form.change.access = access;
  form.change.retention = count->retention;
  form.change.name = name;
  form.change.comment = comment;
  if (count->retention != kVolatile) {
    SubindexValue value = value_of(*count);
    if (value != default_of(*count))
      form.write = SetSubindexRequest{key(), false, 0, std::move(value)};
  }
  return form;
}

// Applies only the fields present. Making the entry volatile resets its value to its default at
// once. A new value becomes both default and current value and may change the entry's type; a
// name, comment or value change rewrites the record.
common::Result<void, ObjectError> DictionaryObject::change_subindex(
    const ChangeSubindexRequest& change) {
  const std::uint8_t s = change.subindex;
  SlotEntry* e = find(s);
  if (!e) return common::fail(ObjectError::SubindexDoesNotExist);
  if (change.access) e->access = static_cast<std::uint8_t>(*change.access);
  if (change.retention) {
    e->retention = *change.retention;
    if (e->retention == kVolatile) store(*e, default_of(*e));
  }
  if (change.name || change.comment || change.value) {
    const SubindexValue default_value = change.value ? *change.value : default_of(*e);
    rewrite_record(s, change.name ? *change.name : name_of(*e),
                   change.comment ? *change.comment : comment_of(*e), default_value,
                   change.value ? &*change.value : nullptr);
  }
  return {};
}

// The copy has its own block and string boxes under new_key, but no callbacks, observers or
// mirror, which live outside the block.
DictionaryObject DictionaryObject::copy_as(std::string_view new_key) const {
  // The constructor's block is discarded; the source's block is then copied whole.
  DictionaryObject copy({}, kind(), {}, {}, redis_context_);
  copy.release();
  const std::size_t size = block_size(*table_);
  copy.table_ = static_cast<SlotTable*>(copy.allocate(size));
  std::memcpy(copy.table_, table_, size);
  // Until its own strings are made, the copy's string entries hold numbers.
  SlotEntry* e = copy.entries();
  const unsigned count = copy.table_->count;
  for (unsigned i = 0; i < count; ++i) {
    e[i].flags &=
        static_cast<std::uint8_t>(~(detail::kHasReadCallback | detail::kHasWriteCallback));
    // Until it gets a box of its own, a string entry claims type 0, so if an allocation below
    // throws, the copy's release frees none of the source's boxes.
    if (e[i].type == detail::kStringType) e[i].type = 0;
  }
  const SlotEntry* from = entries();
  for (unsigned i = 0; i < count; ++i) {
    if (from[i].type != detail::kStringType) continue;
    e[i].bits =
        reinterpret_cast<std::uintptr_t>(copy.new_string_value(detail::string_value(from[i])));
    e[i].type = detail::kStringType;
  }
  copy.highest_subindex_ = highest_subindex_;
  // The new object record is appended and the old one dropped; compact_text then removes the old
  // record whatever the garbage threshold says.
  copy.rewrite_object_record(new_key, name(), comment());
  copy.compact_text();
  return copy;
}

}  // namespace odstore
