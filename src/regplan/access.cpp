#include "access.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/log/log.hpp"
#include "odstore/client/client.hpp"
#include "value_image.hpp"

namespace regplan {

using common::fail;
using common::Result;
using modbus::ExceptionCode;
using odstore::DictionaryObject;
using odstore::ObjectHandle;

namespace {

constexpr logging::Target kLog{"regplan::mappings"};

auto modbus_failure(ExceptionCode code) {
  return fail(MappingError::modbus(code));
}
auto device_failure() {
  return modbus_failure(ExceptionCode::ServerDeviceFailure);
}

// The numbers first..last (map numbers, from 1) of a request; refused when the address or the
// end lies past 65535, or the map does not cover the range.
struct Span {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
Result<Span, MappingError> check_range(const RangeMap& map, std::uint16_t address,
                                       std::uint16_t count, bool allow_gaps) {
  const Span span{std::uint32_t{address} + 1, std::uint32_t{address} + count};
  if (address == 0xFFFF || span.last > 0xFFFF || !map.covers(span.first, span.last, allow_gaps))
    return modbus_failure(ExceptionCode::IllegalDataAddress);
  return span;
}

// Reaches the objects of consecutive ranges under the registry's read lock, one object locked
// at a time: ranges of the same object share one lock, and the object is unlocked before the
// next one is locked.
class ObjectWalker {
 public:
  explicit ObjectWalker(const odstore::KeyRegistry& registry)
      : registry_(registry), registry_lock_(registry.lock) {}

  // The object under `key`, or null (logged) when the key has none: ServerDeviceFailure.
  DictionaryObject* open(const MappedRange& range) {
    if (handle_ && range.same_key_as_previous) [[likely]]
      return &*handle_->object;
    return open_next(range.value.key);
  }

  // The mapped subindex `s` of the object last opened when it holds a number that a read gives
  // as it is stored (with `check_access`, a read that a write-only subindex refuses); nothing for
  // anything else (a string, a read callback, a refused or absent subindex), which goes through
  // with_value. A subindex right after the one found before, in the object still held, is the
  // next entry.
  DictionaryObject::NumberSlot readable_number(std::uint8_t s, bool check_access) noexcept {
    last_ = handle_->object->number_slot(s, last_);
    if (check_access && last_ && last_.access() == odstore::Access::WriteOnly) return {};
    return last_;
  }
  // After anything that may have changed the object held (a write or a callback).
  void forget_number() noexcept { last_ = {}; }

 private:
  DictionaryObject* open_next(std::string_view key) {
    last_ = {};
    if (object_lock_.owns_lock()) object_lock_.unlock();
    handle_ = nullptr;
    ObjectHandle* handle = registry_.peek(key);
    if (!handle) {
      kLog.warn("Mapped key does not exist", logging::field("key", key));
      return nullptr;
    }
    object_lock_ = std::unique_lock(handle->mutex);
    if (!handle->object) {
      kLog.warn("Unexpected error - key does not exist", logging::field("key", key));
      return nullptr;
    }
    handle_ = handle;
    return &*handle->object;
  }

  const odstore::KeyRegistry& registry_;
  std::shared_lock<std::shared_mutex> registry_lock_;
  ObjectHandle* handle_ = nullptr;  // locked; the object of the range last opened
  std::unique_lock<std::mutex> object_lock_;
  // The slot readable_number last found in that object, unchanged since.
  DictionaryObject::NumberSlot last_;
};

void warn_subindex(std::string_view what, odstore::ObjectError error, const MappedSubindex& s) {
  std::string message(what);
  message += odstore::object_error_name(error);
  kLog.warn(message, logging::field("key", std::string_view(s.key)),
            logging::field("subindex", unsigned{s.subindex}));
}

// Calls fn(object, value) with the mapped subindex's value as a read gives it.
template <class F>
Result<void, MappingError> with_value(DictionaryObject& object, const MappedSubindex& s,
                                      bool check_access, F&& fn) {
  auto read = object.read_subindex_value(
      s.subindex, check_access, [&](const odstore::SubindexValue& value) { fn(object, value); });
  if (!read) {
    warn_subindex("Failed to access subindex - ", read.error(), s);
    return device_failure();
  }
  return {};
}

// Opens the object of `range` and hands it its mapped subindex: on_number(object, slot) for a
// stored number that a read gives as it is (for a write, only one without a write callback),
// which is then worked on in place; on_value(object, value) for anything else, with the value a
// read gives. Callbacks may run on the way to on_value: the walker forgets its slot first.
//
// Only a read for a Modbus reply is access-checked. The reads of a write (the check of every
// value's width, then the merge of the new registers or bits) are not: their values never leave
// the module, and the store checks the access itself, so a write-only subindex takes writes and
// a read-only one still refuses them.
enum class Use { Reply, WriteCheck, Write };
template <Use use, class OnNumber, class OnValue>
Result<void, MappingError> with_subindex(ObjectWalker& walker, const MappedRange& range,
                                         OnNumber&& on_number, OnValue&& on_value) {
  constexpr bool check_access = use == Use::Reply;
  DictionaryObject* object = walker.open(range);
  if (!object) return device_failure();
  const auto number = walker.readable_number(range.value.subindex, check_access);
  if (number && (use != Use::Write || !number.has_write_callback())) [[likely]]
    return on_number(*object, number);
  walker.forget_number();
  return with_value(*object, range.value, check_access, on_value);
}

// What differs between registers and coils.
struct RegisterUnits {
  static std::size_t bytes_for(std::uint32_t count) { return std::size_t{count} * 2; }
  static std::uint32_t capacity(const odstore::SubindexValue& v) { return register_capacity(v); }
  static void read(std::string_view image, std::uint32_t from, std::uint32_t n, std::uint8_t* out,
                   std::uint32_t at) {
    registers_from_image(image, from, n, out + std::size_t{at} * 2);
  }
  static bool merge(odstore::SubindexValue& value, std::uint32_t at, const std::uint8_t* data,
                    std::uint32_t from, std::uint32_t n) {
    return merge_registers(value, at, data + std::size_t{from} * 2, n);
  }
  static std::uint32_t capacity_of_type(std::uint8_t type) {
    return register_capacity_of_type(type);
  }
  static std::optional<std::uint64_t> merge(std::uint8_t type, std::uint64_t bits, std::uint32_t at,
                                            const std::uint8_t* data, std::uint32_t from,
                                            std::uint32_t n) {
    return merge_register_bits(type, bits, at, data + std::size_t{from} * 2, n);
  }
};
struct CoilUnits {
  static std::size_t bytes_for(std::uint32_t count) { return (std::size_t{count} + 7) / 8; }
  static std::uint32_t capacity(const odstore::SubindexValue& v) { return coil_capacity(v); }
  static void read(std::string_view image, std::uint32_t from, std::uint32_t n, std::uint8_t* out,
                   std::uint32_t at) {
    coils_from_image(image, from, n, out, at);
  }
  static bool merge(odstore::SubindexValue& value, std::uint32_t at, const std::uint8_t* data,
                    std::uint32_t from, std::uint32_t n) {
    return merge_coils(value, at, data, from, n);
  }
  static std::uint32_t capacity_of_type(std::uint8_t type) { return coil_capacity_of_type(type); }
  static std::optional<std::uint64_t> merge(std::uint8_t type, std::uint64_t bits, std::uint32_t at,
                                            const std::uint8_t* data, std::uint32_t from,
                                            std::uint32_t n) {
    return merge_coil_bits(type, bits, at, data, from, n);
  }
};

// The part of a range inside the request: numbers a..b.
struct Overlap {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
Overlap overlap_of(const MappedRange& range, const Span& span) {
  return {std::max<std::uint32_t>(range.first, span.first),
          std::min<std::uint32_t>(range.last, span.last)};
}

template <class Units>
Result<void, MappingError> read_units(const ModbusMapping& mapping, const RangeMap& map,
                                      std::uint16_t address, std::uint16_t count, bool allow_gaps,
                                      std::string& out) {
  auto span = check_range(map, address, count, allow_gaps);
  if (!span) return fail(span.error());
  const std::size_t base = out.size();
  out.resize(base + Units::bytes_for(count), '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(out.data() + base);

  ObjectWalker walker(*mapping.registry);
  const auto [begin, end] = map.overlapping(span->first, span->last);
  for (auto it = begin; it != end; ++it) {
    const MappedRange& range = *it;
    const auto [a, b] = overlap_of(range, *span);
    ImageScratch scratch;
    auto read = with_subindex<Use::Reply>(
        walker, range,
        [&](DictionaryObject&, DictionaryObject::NumberSlot number) -> Result<void, MappingError> {
          Units::read(number_image(number.type(), number.bits(), scratch), a - range.first,
                      b - a + 1, data, a - span->first);
          return {};
        },
        [&](DictionaryObject&, const auto& value) {
          Units::read(value_le_bytes(value, scratch), a - range.first, b - a + 1, data,
                      a - span->first);
        });
    if (!read) {
      out.resize(base);
      return read;
    }
  }
  return {};
}

template <class Units>
Result<void, MappingError> write_units(const ModbusMapping& mapping, const RangeMap& map,
                                       RedisModuleCtx* ctx, std::uint16_t address,
                                       std::uint16_t count, std::string_view data,
                                       bool allow_gaps) {
  if (data.size() != Units::bytes_for(count))
    return modbus_failure(ExceptionCode::IllegalDataValue);
  auto span = check_range(map, address, count, allow_gaps);
  if (!span) return fail(span.error());
  const auto [begin, end] = map.overlapping(span->first, span->last);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());

  // Every mapped subindex must be found, read and wide enough before anything is written.
  {
    bool wide_enough = true;
    ObjectWalker walker(*mapping.registry);
    for (auto it = begin; it != end; ++it) {
      const MappedRange& range = *it;
      const std::uint32_t reach = overlap_of(range, *span).b - range.first + 1;
      auto read = with_subindex<Use::WriteCheck>(
          walker, range,
          [&](DictionaryObject&,
              DictionaryObject::NumberSlot number) -> Result<void, MappingError> {
            wide_enough &= reach <= Units::capacity_of_type(number.type());
            return {};
          },
          [&](DictionaryObject&, const auto& value) {
            wide_enough &= reach <= Units::capacity(value);
          });
      if (!read) return read;
    }
    if (!wide_enough) return device_failure();
  }
  // The registry's lock was released: an object removed meanwhile fails here. Each value is
  // merged with the object's mutex held, so only the addressed bytes change even when another
  // writer changed the object in between.
  ObjectWalker walker(*mapping.registry);
  // Consecutive ranges of one object replicate as one SET_SUBINDICES: the same effect on
  // replicas and in the append-only file as one SET_SUBINDEX per value.
  odstore::client::ReplicationBatch replication(ctx, /*check_access=*/true);
  for (auto it = begin; it != end; ++it) {
    const MappedRange& range = *it;
    const auto [a, b] = overlap_of(range, *span);
    // A number without callbacks is merged, compared and stored as its bits; the rest the way
    // of any value.
    Result<void, MappingError> written;
    auto number_written = [&](DictionaryObject& object,
                              DictionaryObject::NumberSlot number) -> Result<void, MappingError> {
      replication.begin(object);
      const std::uint8_t type = number.type();
      const auto merged =
          Units::merge(type, number.bits(), a - range.first, bytes, a - span->first, b - a + 1);
      if (!merged) return device_failure();
      auto flag = object.set_number_bits(number, *merged, /*check_access=*/true, /*mirror=*/true);
      if (!flag) {
        warn_subindex("Failed to set subindex - ", flag.error(), range.value);
        return device_failure();
      }
      // No callback ran: the slot still holds what the object stored, which is what replicates.
      if (*flag != 0) replication.add_number(object, range.value.subindex, type, number.bits());
      return {};
    };
    auto read = with_subindex<Use::Write>(
        walker, range, number_written, [&](DictionaryObject& target, const auto& value) {
          replication.begin(target);
          odstore::SubindexValue merged = value;
          if (!Units::merge(merged, a - range.first, bytes, a - span->first, b - a + 1)) {
            written = device_failure();
            return;
          }
          auto flag = target.set_subindex_value(range.value.subindex, std::move(merged),
                                                /*check_access=*/true, /*mirror=*/true);
          if (!flag) {
            warn_subindex("Failed to set subindex - ", flag.error(), range.value);
            written = device_failure();
          } else if (*flag != 0) {
            replication.add(target, range.value.subindex);
          }
        });
    if (!read) return read;
    if (!written) return written;
  }
  return {};
}

}  // namespace

Result<void, MappingError> read_registers(const ModbusMapping& mapping, std::uint16_t address,
                                          std::uint16_t count, bool allow_gaps, std::string& out) {
  return read_units<RegisterUnits>(mapping, mapping.registers, address, count, allow_gaps, out);
}
Result<void, MappingError> read_coils(const ModbusMapping& mapping, std::uint16_t address,
                                      std::uint16_t count, bool allow_gaps, std::string& out) {
  return read_units<CoilUnits>(mapping, mapping.coils, address, count, allow_gaps, out);
}
Result<void, MappingError> write_registers(const ModbusMapping& mapping, RedisModuleCtx* ctx,
                                           std::uint16_t address, std::uint16_t count,
                                           std::string_view data, bool allow_gaps) {
  return write_units<RegisterUnits>(mapping, mapping.registers, ctx, address, count, data,
                                    allow_gaps);
}
Result<void, MappingError> write_coils(const ModbusMapping& mapping, RedisModuleCtx* ctx,
                                       std::uint16_t address, std::uint16_t count,
                                       std::string_view data, bool allow_gaps) {
  return write_units<CoilUnits>(mapping, mapping.coils, ctx, address, count, data, allow_gaps);
}

}  // namespace regplan
