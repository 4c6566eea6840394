// A dictionary object: key, two free texts, a kind and up to 256 typed subindices with values,
// defaults, access and retention classes and optional read and write callbacks; its change
// observers and mirror observer. Every operation here assumes the caller holds the object's
// mutex (ObjectHandle) and locks nothing itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "records.hpp"
#include "result.hpp"
#include "types.hpp"

struct RedisModuleCtx;

namespace odstore {

// Holder of the module-wide thread-safe server context bound to no client, shared by every
// object.
struct SharedServerContext {
  RedisModuleCtx* ctx = nullptr;
};

void encode(Encoder& e, const Notification& n);
bool decode(Decoder& d, Notification& n);

using ReadCallback = std::function<Result<SubindexValue, std::string>()>;
using WriteCallback = std::function<Result<void, std::string>(SubindexValue)>;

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
  // All fields but the callbacks.
  std::unique_ptr<Subindex> copy_without_callbacks() const;
};

// `bytes` read as a value of the variant of `like`: one byte for Bool (true unless 0), Int8 and
// Uint8; 2, 4 or 8 little-endian bytes for the wider integers and the reals (IEEE 754 bits); any
// length for String, each invalid UTF-8 sequence replaced by U+FFFD. Nothing when the length does
// not fit the variant.
std::optional<SubindexValue> raw_value(const SubindexValue& like, std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

class DictionaryObject {
 public:
  DictionaryObject(std::string key, ObjectKind kind, std::string name, std::string comment,
                   std::shared_ptr<SharedServerContext> redis_context);

  Result<void, ObjectError> add_subindex(std::uint8_t s, std::unique_ptr<Subindex> sub);
  Result<void, ObjectError> remove_subindex(std::uint8_t s);
  void set_entry_count(std::uint8_t n);
  Result<SubindexValue, ObjectError> get_subindex_value(std::uint8_t s, bool check_access) const;
  // Calls fn(const SubindexValue&) with the value a read gives, without copying a stored value.
  template <class F>
  Result<void, ObjectError> read_subindex_value(std::uint8_t s, bool check_access, F&& fn) const {
    const Subindex* sub = subindices_[s].get();
    if (!sub || sub->read_callback) {
      auto value = get_subindex_value(s, check_access);
      if (!value) return fail(value.error());
      fn(*value);
      return {};
    }
    if (check_access && sub->access == Access::WriteOnly)
      return fail(ObjectError::SubindexIsWriteOnly);
    fn(sub->value);
    return {};
  }
  // Returns the replication flag: 0, or the subindex's retention code when a new value was
  // stored in a retained subindex.
  Result<std::uint8_t, ObjectError> set_subindex_value(std::uint8_t s, SubindexValue v,
                                                       bool check_access, bool mirror);

  // The write of a value that arrives as raw bytes (the coprocessor's frames): the bytes are read
  // by the variant the subindex holds (raw_value). No access check. The observers are notified,
  // never the mirror observer, so the value is not echoed back to where it came from. A refusing
  // write callback is logged and gives CallbackFailed. Returns the replication flag as
  // set_subindex_value does (0 for a value taken by a write callback).
  Result<std::uint8_t, ObjectError> set_subindex_raw(std::uint8_t s, std::string_view bytes);

  // Observers: closed ones are pruned here (and only here); a channel observes an object once.
  void add_observer(ChangeObserver observer);

  // Installs a callback in subindex `s`. An installed one is replaced only with `overwrite`;
  // a refused callback is released at once.
  Result<void, ObjectError> set_read_callback(std::uint8_t s, ReadCallback callback,
                                              bool overwrite);
  Result<void, ObjectError> set_write_callback(std::uint8_t s, WriteCallback callback,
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
  Result<void, ObjectError> change_subindex(const ChangeSubindexRequest& change);
  // A copy under another key: same texts, kind and subindices (without callbacks), shared
  // server context, no observers.
  DictionaryObject copy_as(std::string new_key) const;

  const std::string& key() const noexcept { return key_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& comment() const noexcept { return comment_; }
  void set_name(std::string name) { name_ = std::move(name); }
  void set_comment(std::string comment) { comment_ = std::move(comment); }
  ObjectKind kind() const noexcept;
  bool is_var() const noexcept { return kind_ == static_cast<std::uint8_t>(ObjectKindTag::Var); }
  std::uint8_t highest_subindex() const noexcept { return highest_subindex_; }
  Subindex* slot(std::uint8_t s) noexcept { return subindices_[s].get(); }
  const Subindex* slot(std::uint8_t s) const noexcept { return subindices_[s].get(); }

  std::vector<ChangeObserver>& observers() noexcept { return observers_; }
  std::optional<ChangeObserver>& mirror_observer() noexcept { return mirror_observer_; }
  const std::shared_ptr<SharedServerContext>& redis_context() const noexcept {
    return redis_context_;
  }

 private:
  SubindexDef def_of(std::uint8_t s, const Subindex& sub, bool check_access) const;
  // The value a listing reports without access check: the read callback's, or the stored one
  // when there is none or it fails.
  SubindexValue listed_value(std::uint8_t s, const Subindex& sub) const;

  std::string key_;
  std::string name_;
  std::string comment_;
  std::vector<ChangeObserver> observers_;
  std::shared_ptr<SharedServerContext> redis_context_;
  std::optional<ChangeObserver> mirror_observer_;
  std::array<std::unique_ptr<Subindex>, 256> subindices_;
  std::uint8_t kind_;
  std::uint8_t array_type_;
  std::uint8_t highest_subindex_ = 0;
};

}  // namespace odstore
