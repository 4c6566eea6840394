// A dictionary object: key, two free texts, a kind and up to 256 typed subindices with values,
// defaults, access and retention classes and optional read and write callbacks; its change
// observers and mirror observer. An object takes one block for its subindices and their texts,
// and a second one only once it has observers or callbacks. Every operation here assumes the caller
// holds the object's mutex (ObjectHandle) and locks nothing itself.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "codec.hpp"
#include "common/result.hpp"
#include "mirror.hpp"
#include "records.hpp"
#include "server_memory.hpp"
#include "types.hpp"

struct RedisModuleCtx;

namespace odstore {

// Holder of the module-wide thread-safe server context bound to no client, shared by every
// object, and the memory of the objects that share it. Both are set before the first object is
// made and never change.
struct SharedServerContext {
  RedisModuleCtx* ctx = nullptr;
  ServerMemory memory;
};

void encode(Encoder& e, const Notification& n);
bool decode(Decoder& d, Notification& n);

using ReadCallback = std::function<common::Result<SubindexValue, std::string>()>;
using WriteCallback = std::function<common::Result<void, std::string>(SubindexValue)>;

// The full form of a subindex, as it is handed to add_subindex.
struct Subindex {
  SubindexValue value;
  SubindexValue default_value;
  std::unique_ptr<ReadCallback> read_callback;
  std::unique_ptr<WriteCallback> write_callback;
  std::string name;
  std::string comment;
  DataType data_type = DataType::Boolean;
  Access access = Access::ReadOnly;
  Retention retention = kVolatile;

  static std::unique_ptr<Subindex> from_def(SubindexDef def);
};

// `bytes` read as a value of the variant of `like`: one byte for Bool (true unless 0), Int8 and
// Uint8; 2, 4 or 8 little-endian bytes for the wider integers and the reals (IEEE 754 bits); any
// length for String, each invalid UTF-8 sequence replaced by U+FFFD. Nothing when the length does
// not fit the variant.
std::optional<SubindexValue> raw_value(const SubindexValue& like, std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

namespace detail {
// An object keeps its subindices in one block: a header, a presence bitmap of `words` 64-bit
// words (bit s set for a present subindex s), one SlotEntry per present subindex in ascending
// order (the entry of s is the rank of bit s), then a text area holding the object's key, name and
// comment and each subindex's name, comment and default value.
struct SlotEntry {
  // A number's bytes (low bytes first), or for a string the address of the SubindexValue that
  // holds it.
  std::uint64_t bits;
  std::uint32_t text;  // offset of the subindex's record in the text area
  std::uint8_t type;   // the SubindexValue alternative
  std::uint8_t access;
  std::uint8_t retention;
  std::uint8_t flags;  // kHasReadCallback, kHasWriteCallback, kEntryCountForm
};
static_assert(sizeof(SlotEntry) == 16);

struct SlotTable {
  std::uint32_t text_size;     // bytes of the text area
  std::uint32_t text_garbage;  // of them, bytes no record refers to any more
  std::uint32_t object_text;   // offset of the object's key, name and comment
  std::uint16_t count;         // entries
  std::uint8_t words;          // bitmap words, 1 to 4
  std::uint8_t unused;
};
static_assert(sizeof(SlotTable) == 16);

inline constexpr std::uint8_t kHasReadCallback = 1;
inline constexpr std::uint8_t kHasWriteCallback = 2;
// The entry count as an ARRAY or RECORD creates it: named "Number of Entries", no comment, its
// default the count; no record in the text area.
inline constexpr std::uint8_t kEntryCountForm = 4;
// Entry types by SubindexValue alternative: Bool 0, the integers 1..8, the reals, the string.
inline constexpr std::uint8_t kBoolType = 0;
inline constexpr std::uint8_t kUint8Type = 5;
inline constexpr std::uint8_t kFloatType = 9;
inline constexpr std::uint8_t kDoubleType = 10;
inline constexpr std::uint8_t kStringType = 11;

// Set bits of `x`, inline (std::popcount calls a library routine on processors without the
// instruction, the baseline this builds for).
inline unsigned bit_count(std::uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// The value of a number entry.
SubindexValue number_value(std::uint8_t type, std::uint64_t bits) noexcept;
// A number's stored bits: its little-endian bytes, zero above its width (a Bool 0 or 1); 0 for a
// string.
std::uint64_t number_bits(const SubindexValue& v) noexcept;
// Bytes of a number type's value (Bool, the integers and the reals: 1, 1, 2, 4, 8, 1, 2, 4, 8, 4,
// 8), by its SubindexValue alternative.
inline constexpr std::uint8_t kNumberWidth[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
inline std::uint32_t number_width(std::uint8_t type) noexcept {
  return type < std::size(kNumberWidth) ? kNumberWidth[type] : 0;
}
// The bits of a number of `type` (not a Bool) cut to its width, as it is stored.
inline std::uint64_t within_width(std::uint8_t type, std::uint64_t bits) noexcept {
  const std::uint32_t width = number_width(type);
  return width >= 8 ? bits : bits & ((std::uint64_t{1} << (8 * width)) - 1);
}
// The bytes encode(e, number_value(type, bits)) appends, written to `out` without making the
// value; returns their count, at most kMaxNumberEncoding. The codec's forms: the alternative's
// index as a varint (one byte), then a Bool as 00 or 01, an 8-bit integer as its byte, a wider one
// as a varint (zigzag-folded when signed), a real as its little-endian bytes.
inline constexpr std::size_t kMaxNumberEncoding = 1 + kMaxVarint;
inline std::size_t encode_number(std::uint8_t type, std::uint64_t bits, char* out) noexcept {
  out[0] = static_cast<char>(type);
  char* p = out + 1;
  switch (type) {
    case 0:
      *p = (bits & 0xFF) != 0 ? 1 : 0;
      return 2;
    case 1:
    case 5:
      *p = static_cast<char>(bits);
      return 2;
    case 2:
      return 1 + put_zigzag(static_cast<std::int16_t>(bits), p);
    case 3:
      return 1 + put_zigzag(static_cast<std::int32_t>(bits), p);
    case 4:
      return 1 + put_zigzag(static_cast<std::int64_t>(bits), p);
    case 6:
      return 1 + put_varint(static_cast<std::uint16_t>(bits), p);
    case 7:
      return 1 + put_varint(static_cast<std::uint32_t>(bits), p);
    case 8:
      return 1 + put_varint(bits, p);
    case 9:
    case 10:
      for (std::uint32_t i = 0; i < number_width(type); ++i)
        p[i] = static_cast<char>(bits >> (8 * i));
      return 1 + number_width(type);
    default:  // not a number: a false Bool, as number_value gives
      out[0] = 0;
      *p = 0;
      return 2;
  }
}
inline const SubindexValue& string_value(const SlotEntry& e) noexcept {
  return *reinterpret_cast<const SubindexValue*>(static_cast<std::uintptr_t>(e.bits));
}
}  // namespace detail

class DictionaryObject;

// What a stored subindex holds, read in place; valid until the object changes. Empty (false) for
// an absent subindex.
class SubindexView {
 public:
  SubindexView() = default;
  explicit operator bool() const noexcept { return entry_ != nullptr; }
  DataType data_type() const noexcept { return kDataTypes[entry_->type]; }
  Access access() const noexcept { return static_cast<Access>(entry_->access); }
  Retention retention() const noexcept { return entry_->retention; }
  std::string_view name() const noexcept;
  std::string_view comment() const noexcept;
  // The stored value (never a read callback's).
  SubindexValue value() const;
  SubindexValue default_value() const;
  bool has_read_callback() const noexcept { return entry_->flags & detail::kHasReadCallback; }
  bool has_write_callback() const noexcept { return entry_->flags & detail::kHasWriteCallback; }

 private:
  friend class DictionaryObject;
  SubindexView(const DictionaryObject* object, const detail::SlotEntry* entry) noexcept
      : object_(object), entry_(entry) {}
  const DictionaryObject* object_ = nullptr;
  const detail::SlotEntry* entry_ = nullptr;
};

class DictionaryObject {
 public:
  DictionaryObject(std::string_view key, ObjectKind kind, std::string_view name,
                   std::string_view comment, std::shared_ptr<SharedServerContext> redis_context);
  DictionaryObject(DictionaryObject&& other) noexcept;
  DictionaryObject& operator=(DictionaryObject&& other) noexcept;
  DictionaryObject(const DictionaryObject&) = delete;
  DictionaryObject& operator=(const DictionaryObject&) = delete;
  ~DictionaryObject();

  common::Result<void, ObjectError> add_subindex(std::uint8_t s, std::unique_ptr<Subindex> sub);
  common::Result<void, ObjectError> remove_subindex(std::uint8_t s);
  void set_entry_count(std::uint8_t n);
  common::Result<SubindexValue, ObjectError> get_subindex_value(std::uint8_t s,
                                                                bool check_access) const;
  // Calls fn(const SubindexValue&) with the value a read gives, without copying a stored value.
  template <class F>
  common::Result<void, ObjectError> read_subindex_value(std::uint8_t s, bool check_access,
                                                        F&& fn) const {
    const detail::SlotEntry* e = find(s);
    if (!e || (e->flags & detail::kHasReadCallback)) {
      auto value = get_subindex_value(s, check_access);
      if (!value) return common::fail(value.error());
      fn(*value);
      return {};
    }
    if (check_access && e->access == static_cast<std::uint8_t>(Access::WriteOnly))
      return common::fail(ObjectError::SubindexIsWriteOnly);
    with_value(*e, fn);
    return {};
  }
  // Calls fn(const SubindexValue&) with the value subindex `s` stores (never a read callback's);
  // false when there is no such subindex.
  template <class F>
  bool with_stored_value(std::uint8_t s, F&& fn) const {
    const detail::SlotEntry* e = find(s);
    if (!e) return false;
    with_value(*e, fn);
    return true;
  }
  // Returns the replication flag: 0, or the subindex's retention code when a new value was
  // stored in a retained subindex.
  common::Result<std::uint8_t, ObjectError> set_subindex_value(std::uint8_t s, SubindexValue v,
                                                               bool check_access, bool mirror);

  // The write of a value that arrives as raw bytes (the coprocessor's frames): the bytes are read
  // by the variant the subindex holds (raw_value). No access check. The observers are notified,
  // never the mirror observer, so the value is not echoed back to where it came from. A refusing
  // write callback is logged and gives CallbackFailed. Returns the replication flag as
  // set_subindex_value does (0 for a value taken by a write callback).
  common::Result<std::uint8_t, ObjectError> set_subindex_raw(std::uint8_t s,
                                                             std::string_view bytes);

  // A stored number found in place, for callers that work on its bits: a subindex that holds a
  // Bool, an integer or a real and has no read callback (whose reads give what is stored). Valid
  // until the object changes: a write that ran a callback (set_number_bits on a slot with a write
  // callback, set_subindex_value, anything a callback does) may move or retype the entries, and
  // leaves the slot stale; take it anew then. Empty (false) for any other subindex; only a
  // non-empty slot may be read. Small enough to travel in registers.
  class NumberSlot {
   public:
    NumberSlot() = default;
    explicit operator bool() const noexcept { return entry_ != nullptr; }
    std::uint8_t subindex() const noexcept { return static_cast<std::uint8_t>(s_); }
    // As number_bits gives them.
    std::uint64_t bits() const noexcept { return entry().bits; }
    // The SubindexValue alternative.
    std::uint8_t type() const noexcept { return entry().type; }
    Access access() const noexcept { return static_cast<Access>(entry().access); }
    bool has_write_callback() const noexcept {
      return (entry().flags & detail::kHasWriteCallback) != 0;
    }

   private:
    friend class DictionaryObject;
    NumberSlot(detail::SlotEntry* entry, std::uint8_t s) noexcept : entry_(entry), s_(s) {}
    const detail::SlotEntry& entry() const noexcept {
      assert(entry_ && "an empty number slot has no entry");
      return *entry_;
    }
    detail::SlotEntry* entry_ = nullptr;
    // The subindex, held in a full word rather than a byte: the slot then fills its two registers
    // with no padding, and reading the subindex back needs no masking.
    std::size_t s_ = 0;
  };
  NumberSlot number_slot(std::uint8_t s) noexcept { return number_slot_at(find(s), s); }
  // The same with a slot of this object taken since it last changed: the subindex right after
  // the previous one is found as the next entry, without counting its rank.
  NumberSlot number_slot(std::uint8_t s, NumberSlot previous) noexcept {
    if (!previous || std::size_t{s} != previous.s_ + 1) return number_slot(s);
    const unsigned w = s >> 6;
    if (w >= table_->words || !((present()[w] >> (s & 63)) & 1)) return {};
    return number_slot_at(previous.entry_ + 1, s);
  }
  // set_subindex_value(slot's subindex, number_value(slot's type, bits), check_access, mirror)
  // for a slot taken since the object last changed, without a second lookup and without making a
  // value unless a write callback or an observer takes it. An empty slot fails with
  // SubindexDoesNotExist.
  common::Result<std::uint8_t, ObjectError> set_number_bits(NumberSlot slot, std::uint64_t bits,
                                                            bool check_access, bool mirror);

  // Observers: closed ones are pruned here (and only here); a channel observes an object once.
  // An object that is dropped, or that gains or loses a subindex, ends its observers
  // (ChangeObserver::end) and keeps none: what they observed is gone.
  void add_observer(ChangeObserver observer);

  // Installs a callback in subindex `s`. An installed one is replaced only with `overwrite`;
  // a refused callback is released at once.
  common::Result<void, ObjectError> set_read_callback(std::uint8_t s, ReadCallback callback,
                                                      bool overwrite);
  common::Result<void, ObjectError> set_write_callback(std::uint8_t s, WriteCallback callback,
                                                       bool overwrite);

  std::vector<SubindexDef> contents(bool check_access) const;
  IndexDescriptor describe(bool check_access, bool skip_entry_count) const;
  // The values of a whole-object read, as the coprocessor link's start-up snapshot takes them:
  // occupied slots in ascending order, no access check, the entry count of ARRAY and RECORD
  // objects left out; a read callback supplies the value where installed, and where it fails
  // (logged at WARN, as in the listings) the stored value stands in.
  std::vector<SubindexValuePair> all_values() const;
  AddIndexRequest header() const;         // views into this object
  AddSubindicesRequest aof_defs() const;  // key is a view into this object
  // Subindex 0 of an ARRAY or RECORD that no longer has the form the object created it with
  // (renamed, commented, made writable or retained): the change that gives it back its form once
  // the object's other subindices are added again, and the write of its value when it is retained
  // and differs from the count. Views into this object.
  struct EntryCountForm {
    ChangeSubindexRequest change;
    std::optional<SetSubindexRequest> write;
  };
  std::optional<EntryCountForm> entry_count_form() const;
  // Applies CHANGE_SUBINDEX to subindex `s`: each field the request carries replaces the
  // subindex's; a value replaces its type, default and value.
  common::Result<void, ObjectError> change_subindex(const ChangeSubindexRequest& change);
  // A copy under another key: same texts, kind and subindices (without callbacks), shared
  // server context, no observers.
  DictionaryObject copy_as(std::string_view new_key) const;

  std::string_view key() const noexcept;
  std::string_view name() const noexcept;
  std::string_view comment() const noexcept;
  void set_name(std::string_view name);
  void set_comment(std::string_view comment);
  ObjectKind kind() const noexcept;
  bool is_var() const noexcept { return kind_ == static_cast<std::uint8_t>(ObjectKindTag::Var); }
  std::uint8_t highest_subindex() const noexcept { return highest_subindex_; }
  SubindexView slot(std::uint8_t s) const noexcept { return {this, find(s)}; }

  std::vector<ChangeObserver>& observers() { return extras().observers; }
  std::optional<MirrorObserver>& mirror_observer() { return extras().mirror; }
  const std::shared_ptr<SharedServerContext>& redis_context() const noexcept {
    return redis_context_;
  }

 private:
  friend class SubindexView;
  struct Callbacks {
    std::uint8_t subindex = 0;
    ReadCallback read;
    WriteCallback write;
  };
  // What few objects have: observers and callbacks.
  struct Extras {
    std::vector<ChangeObserver> observers;
    std::optional<MirrorObserver> mirror;
    // By subindex; installing one never moves another, which may be running.
    std::map<std::uint8_t, Callbacks> callbacks;
  };
  // A record of the text area read in place.
  struct TextRecord {
    std::string_view key;  // the object's record only
    std::string_view name;
    std::string_view comment;
    const char* default_bytes = nullptr;
    std::size_t size = 0;  // bytes of the whole record
  };

  NumberSlot number_slot_at(detail::SlotEntry* e, std::uint8_t s) noexcept {
    if (!e || e->type == detail::kStringType || (e->flags & detail::kHasReadCallback)) return {};
    return NumberSlot(e, s);
  }
  const std::uint64_t* present() const noexcept {
    return reinterpret_cast<const std::uint64_t*>(table_ + 1);
  }
  const detail::SlotEntry* entries() const noexcept {
    return reinterpret_cast<const detail::SlotEntry*>(present() + table_->words);
  }
  detail::SlotEntry* entries() noexcept {
    return const_cast<detail::SlotEntry*>(std::as_const(*this).entries());
  }
  const char* text() const noexcept {
    return reinterpret_cast<const char*>(entries() + table_->count);
  }
  const detail::SlotEntry* find(std::uint8_t s) const noexcept {
    const unsigned w = s >> 6;
    if (!table_ || w >= table_->words) return nullptr;
    const std::uint64_t* bits = present();
    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
    if (!(bits[w] & bit)) return nullptr;
    unsigned rank = detail::bit_count(bits[w] & (bit - 1));
    for (unsigned i = 0; i < w; ++i) rank += detail::bit_count(bits[i]);
    return entries() + rank;
  }
  detail::SlotEntry* find(std::uint8_t s) noexcept {
    return const_cast<detail::SlotEntry*>(std::as_const(*this).find(s));
  }
  template <class F>
  static void with_value(const detail::SlotEntry& e, F& fn) {
    if (e.type == detail::kStringType) {
      fn(detail::string_value(e));
    } else {
      const SubindexValue value = detail::number_value(e.type, e.bits);
      fn(value);
    }
  }
  // Calls fn(s, entry) for every entry in ascending order of subindex.
  template <class F>
  void for_each_entry(F&& fn) const {
    if (!table_) return;
    const detail::SlotEntry* e = entries();
    for (unsigned w = 0; w < table_->words; ++w)
      for (std::uint64_t bits = present()[w]; bits != 0; bits &= bits - 1)
        fn(static_cast<std::uint8_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits))), *e++);
  }

  TextRecord record_of(std::uint32_t offset, std::uint8_t type) const noexcept;
  TextRecord object_record() const noexcept;
  std::string_view name_of(const detail::SlotEntry& e) const noexcept;
  std::string_view comment_of(const detail::SlotEntry& e) const noexcept;
  SubindexValue value_of(const detail::SlotEntry& e) const;
  SubindexValue default_of(const detail::SlotEntry& e) const;
  // Stores `v` (of the entry's type) as the entry's value.
  void store(detail::SlotEntry& e, SubindexValue&& v);
  void store(detail::SlotEntry& e, const SubindexValue& v);
  // Sends (s, value) to the mirror observer with `to_mirror`, and {key, s, value} to every
  // observer.
  void notify_written(std::uint8_t s, SubindexValue value, bool to_mirror) const;
  // Sends {key, s, value} to every observer; there is at least one.
  void notify_observers(std::uint8_t s, SubindexValue value) const;
  // Whether a write notifies anyone: its observers, or with `mirror` the mirror observer, which
  // `to_mirror` then tells.
  bool notifies(bool mirror, bool& to_mirror) const noexcept;
  // Stores a number given as its bits into the number entry `e` of subindex `s` unless it holds an
  // equal value, and notifies; returns the entry's retention flag, or 0 when nothing changed. Both
  // ways of writing a number without a write callback end here, after their access checks.
  std::uint8_t store_number(detail::SlotEntry& e, std::uint8_t s, std::uint64_t bits, bool mirror);
  // Gives the entry a value of another type.
  void retype(detail::SlotEntry& e, const SubindexValue& v);
  // Appends a record to the text area; returns its offset. Moves the block.
  std::uint32_t append_text(std::string_view record);
  // Counts `size` bytes of records as garbage and compacts the text area once garbage dominates.
  void drop_text(std::uint32_t size);
  void compact_text();
  // Replaces subindex `s`'s record (and leaves the entry count's form); with `value`, also its
  // value and type, which `default_value` has. Views into the text area are fine.
  void rewrite_record(std::uint8_t s, std::string_view name, std::string_view comment,
                      const SubindexValue& default_value, const SubindexValue* value);
  void rewrite_object_record(std::string_view key, std::string_view name, std::string_view comment);
  void release() noexcept;
  void end_observers() noexcept;
  const ServerMemory& memory() const noexcept;
  void* allocate(std::size_t size) const;
  void* reallocate(void* p, std::size_t size) const;
  void deallocate(void* p) const noexcept;
  SubindexValue* new_string_value(SubindexValue v) const;
  void delete_string_value(const detail::SlotEntry& e) const noexcept;

  Extras& extras();
  Callbacks* callbacks_of(std::uint8_t s) const noexcept;
  SubindexDef def_of(std::uint8_t s, const detail::SlotEntry& e, bool check_access) const;
  // The value a listing reports without access check: the read callback's, or the stored one
  // when there is none or it fails.
  SubindexValue listed_value(std::uint8_t s, const detail::SlotEntry& e) const;

  detail::SlotTable* table_ = nullptr;
  std::unique_ptr<Extras> extras_;
  std::shared_ptr<SharedServerContext> redis_context_;
  std::uint8_t kind_;
  std::uint8_t array_type_;
  std::uint8_t highest_subindex_ = 0;
};

inline std::string_view SubindexView::name() const noexcept {
  return object_->name_of(*entry_);
}
inline std::string_view SubindexView::comment() const noexcept {
  return object_->comment_of(*entry_);
}
inline SubindexValue SubindexView::value() const {
  return object_->value_of(*entry_);
}
inline SubindexValue SubindexView::default_value() const {
  return object_->default_of(*entry_);
}

}  // namespace odstore
